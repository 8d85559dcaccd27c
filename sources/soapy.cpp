// The SoapySDR source on the real SoapySDR library.
#include "sources/soapy.h"

#include <fmt/format.h>
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Types.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

namespace varnel {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One IQ block is about this long: small enough for a quick waterfall, large
// enough that the Hub's queue of 400 blocks holds 4 s at any rate.
constexpr double BLOCK_S = 0.01;
// Floor for low rates: 10 ms at 48 kHz would be only 480 pairs.
constexpr std::size_t MIN_BLOCK = 1024;
// Microseconds. It also bounds how long a queued command waits behind a read that brings no data,
// about 0.1 s.
constexpr long READ_TIMEOUT_US = 100000;

// The library's own log lines go to the console only from warnings up: an
// overflow is an "O" on the console otherwise, once per block.
void quiet_library() {
    // A local static is initialised once even when several threads arrive together, so the level
    // is set a single time.
    static const bool once = [] {
        SoapySDR::setLogLevel(SOAPY_SDR_WARNING);
        return true;
    }();
    (void)once;
}

std::string label_of(const SoapySDR::Kwargs& k) {
    // An empty label counts as none, and the driver name is tried next.
    for (const char* key : {"label", "driver"}) {
        auto it = k.find(key);
        if (it != k.end() && !it->second.empty()) return it->second;
    }
    return SoapySDR::KwargsToString(k);
}

// The --soapy value that names this device: its driver and serial, when it
// has both.
std::string args_of(const SoapySDR::Kwargs& k) {
    const auto d = k.find("driver"), s = k.find("serial");
    if (d != k.end() && s != k.end()) return "driver=" + d->second + ",serial=" + s->second;
    return SoapySDR::KwargsToString(k);
}

std::vector<RateRange> rate_ranges(SoapySDR::Device& d) {
    std::vector<RateRange> out;
    for (const auto& r : d.getSampleRateRange(SOAPY_SDR_RX, 0))
        out.push_back({r.minimum(), r.maximum(), r.step()});
    // Used when no range is declared: each listed rate becomes a range of zero width, which
    // closest_rate() can only clamp to that very value.
    if (out.empty())
        for (double v : d.listSampleRates(SOAPY_SDR_RX, 0)) out.push_back({v, v, 0});
    return out;
}

std::string rates_text(const std::vector<RateRange>& ranges) {
    std::string s;
    for (const auto& r : ranges) {
        if (!s.empty()) s += ", ";
        s += r.min == r.max ? fmt::format("{:g} kHz", r.min / 1000.0)
                            : fmt::format("{:g}-{:g} kHz", r.min / 1000.0, r.max / 1000.0);
    }
    return s.empty() ? "nessuno dichiarato" : s;
}

// An open device, released however its owner leaves.
struct DeviceDeleter {
    // An exception leaving a noexcept function would end the program, so a failing release is
    // swallowed.
    void operator()(SoapySDR::Device* d) const noexcept {
        try {
            SoapySDR::Device::unmake(d);
        } catch (...) {
        }
    }
};
using DevicePtr = std::unique_ptr<SoapySDR::Device, DeviceDeleter>;

// The open stream, deactivated and closed however its owner leaves.
struct OpenStream {
    SoapySDR::Device& dev;
    SoapySDR::Stream* stream = nullptr;
    bool active = false;
    // Deactivates before closing, and does only what was reached: a stream that was set up but
    // never activated is just closed.
    ~OpenStream() {
        try {
            if (active) dev.deactivateStream(stream);
            if (stream) dev.closeStream(stream);
        } catch (...) {
        }
    }
};

}  // namespace

bool soapy_available() {
    return true;
}

std::string soapy_device_list() {
    quiet_library();
    SoapySDR::KwargsList found;
    try {
        found = SoapySDR::Device::enumerate(SoapySDR::Kwargs{});
    } catch (const std::exception& e) {
        return fmt::format("Ricerca dei ricevitori SoapySDR fallita: {}\n", e.what());
    }
    if (found.empty()) return "Nessun ricevitore SoapySDR trovato\n";
    std::string out;
    for (const auto& k : found) {
        out += fmt::format("{}  (--soapy \"{}\")\n", label_of(k), args_of(k));
        try {
            // The device is opened only to read its rates and released before the next one is
            // tried. A failure stays within its own entry, so the rest of the list still comes
            // out.
            DevicePtr d(SoapySDR::Device::make(k));
            out += fmt::format("    campionamento: {}\n", rates_text(rate_ranges(*d)));
        } catch (const std::exception& e) {
            out += fmt::format("    non si apre: {}\n", e.what());
        }
    }
    return out;
}

// ---------------------------------------------------------------- device thread

namespace {

// What ends one life of the device: stopped ends the thread, lost leads to a wait and another try.
enum class Outcome { stopped, lost };

// A device whose rate lies beyond what the program can take: the engine and
// the pages would not keep up (a stream of hundreds of MHz would fill the
// memory before anything is shown).
struct TooFast : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// Body of the device thread: one_try() finds, opens and streams until it returns an outcome,
// wait_retry() fills the pause between tries, and the loop at the end alternates them until a stop
// arrives.
void Soapy::run() noexcept {
    // Declared first, so it is destroyed last: closed_ is set on every way out, after one_try()
    // has released the stream and the device. wait_closed() relies on that order.
    struct Closed {
        Event& e;
        ~Closed() { e.set(); }
    } closed{closed_};
    quiet_library();
    const auto retry_s = std::chrono::duration<double>(config.retry).count();

    // Waits for the next try, applying commands meanwhile; false on a stop.
    auto wait_retry = [&]() -> bool {
        // A fixed deadline: commands that arrive during the wait do not lengthen it.
        const auto until = clock::now() + config.retry;
        while (clock::now() < until) {
            auto c = cmd_.pop_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(clock::duration(0), until - clock::now())));
            if (!c) continue;
            if (std::holds_alternative<device::Stop>(*c)) return false;
            // There is no open device to command here, so the values are only stored; the next
            // one_try() starts from them.
            if (auto* t = std::get_if<device::Tune>(&*c)) lo = t->hz;
            if (auto* r = std::get_if<device::SetRate>(&*c)) rate_wanted = r->nominal;
        }
        return true;
    };

    // One life of the device, from finding it to losing it or a stop.
    auto one_try = [&]() -> Outcome {
        // Empty arguments put no condition on the search, and the first device found is the one
        // opened.
        const SoapySDR::Kwargs want = SoapySDR::KwargsFromString(config.args);
        SoapySDR::KwargsList found;
        try {
            found = SoapySDR::Device::enumerate(want);
        } catch (const std::exception& e) {
            fail_once(fmt::format("Ricerca dei ricevitori SoapySDR fallita: {}", e.what()));
            return Outcome::lost;
        }
        if (found.empty()) {
            fail_once(config.args.empty()
                          ? std::string("Nessun ricevitore SoapySDR trovato: è collegato? Il suo "
                                        "modulo SoapySDR è installato? (SoapySDRUtil --find)")
                          : fmt::format("Ricevitore SoapySDR «{}» non trovato: è collegato? "
                                        "(SoapySDRUtil --find)",
                                        config.args));
            return Outcome::lost;
        }
        const std::string label = label_of(found.front());
        DevicePtr dev;
        try {
            dev.reset(SoapySDR::Device::make(found.front()));
        } catch (const std::exception& e) {
            fail_once(fmt::format("Il ricevitore SoapySDR {} non si apre: {}", label, e.what()));
            return Outcome::lost;
        }
        if (!dev) {
            fail_once(fmt::format("Il ricevitore SoapySDR {} non si apre", label));
            return Outcome::lost;
        }
        SoapySDR::Device& d = *dev;
        // Shared by reference with set_rate(), so it must be filled before the first call; while
        // empty, closest_rate() would return the wanted rate unchanged.
        std::vector<RateRange> ranges;
        auto set_rate = [&](long long wanted) {
            const double r = closest_rate(static_cast<double>(wanted), ranges);
            d.setSampleRate(SOAPY_SDR_RX, 0, r);
            // The rate is read back because the device may settle on another one than it was asked
            // for. A reading of zero or less is not usable, and the requested value stands in.
            const double got = d.getSampleRate(SOAPY_SDR_RX, 0);
            fs = got > 0 ? got : r;
            // Written as a negation so that a NaN is refused too. Exactly MAX_LIVE_RATE_HZ still
            // passes.
            if (!(fs <= static_cast<double>(MAX_LIVE_RATE_HZ)))
                throw TooFast(fmt::format(
                    "Il ricevitore SoapySDR {} campiona a {:g} kHz, oltre i {} kHz che Varnel "
                    "elabora: non lo uso",
                    label, fs / 1000.0, MAX_LIVE_RATE_HZ / 1000));
            // Differences below 1 Hz are rounding and not worth a message.
            if (std::abs(fs - static_cast<double>(wanted)) >= 1.0)
                on_status_(fmt::format(
                    "Il ricevitore non offre {:g} kHz: campiono a {:g} kHz (offre {})",
                    static_cast<double>(wanted) / 1000.0, fs / 1000.0, rates_text(ranges)));
        };
        auto tune = [&](long long hz) {
            // Stored before the device is touched: if it refuses, the next opening tries this
            // frequency again. center changes only once the call has succeeded.
            lo = hz;
            d.setFrequency(SOAPY_SDR_RX, 0, static_cast<double>(hz));
            center = static_cast<double>(hz);
        };

        // Declared after dev and therefore destroyed before it: the stream is closed while the
        // device still exists.
        OpenStream st{d};
        std::size_t block = MIN_BLOCK;
        auto start_stream = [&] {
            // Follows the actual rate: 2 MHz gives 20000 pairs, 48 kHz gives 480 and is raised to
            // 1024.
            block = std::max(MIN_BLOCK, static_cast<std::size_t>(std::lround(fs * BLOCK_S)));
            // The stream is set up once and kept across rate changes; only its activation is
            // repeated.
            if (!st.stream) st.stream = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CF32);
            const int r = d.activateStream(st.stream);
            if (r != 0) throw std::runtime_error(SoapySDR::errToStr(r));
            // Set only after success, so that the destructor of st does not deactivate a stream
            // that never started.
            st.active = true;
        };
        try {
            ranges = rate_ranges(d);
            set_rate(rate_wanted);
            tune(lo);
            if (d.hasGainMode(SOAPY_SDR_RX, 0)) {
                d.setGainMode(SOAPY_SDR_RX, 0, true);
            } else {
                const auto g = d.getGainRange(SOAPY_SDR_RX, 0);
                const double hi = g.maximum() > g.minimum() ? g.maximum() : config.gain_db;
                // The configured gain is held within the device's range: 50 dB in a range of 0 to
                // 40 becomes 40.
                d.setGain(SOAPY_SDR_RX, 0, std::clamp(config.gain_db, g.minimum(), hi));
            }
            const auto antennas = d.listAntennas(SOAPY_SDR_RX, 0);
            // With a single antenna there is nothing to choose, so the setting is passed over
            // without a message.
            if (!config.antenna.empty() && antennas.size() > 1) {
                if (std::find(antennas.begin(), antennas.end(), config.antenna) != antennas.end()) {
                    d.setAntenna(SOAPY_SDR_RX, 0, config.antenna);
                } else {
                    std::string all;
                    for (const auto& a : antennas) all += (all.empty() ? "" : ", ") + a;
                    on_status_(
                        fmt::format("Antenna «{}» sconosciuta al ricevitore: uso la sua "
                                    "(offre {})",
                                    config.antenna, all));
                }
            }
            start_stream();
        } catch (const TooFast& e) {
            // Caught ahead of std::exception, its base, so that its text is told as it is and not
            // as a failed start. The outcome is still lost: a lower rate chosen during the wait
            // gets its try.
            fail_once(e.what());
            return Outcome::lost;
        } catch (const std::exception& e) {
            fail_once(
                fmt::format("Avvio dello streaming SoapySDR fallito ({}): {}", label, e.what()));
            return Outcome::lost;
        }
        // Told before any block goes out, so the receiver of the samples knows their rate and
        // centre first.
        on_rate_(fs, center);
        on_status_(fmt::format("SoapySDR attivo · {} · {:.1f} kHz · centro {:.3f}", label,
                               fs / 1000.0, center / 1000.0));

        IqBlock buf(block);
        std::size_t filled = 0;
        auto last_data = clock::now();
        bool flowing = false;
        for (;;) {
            // Commands are drained between reads, on the same thread, so no device call ever
            // overlaps a read.
            while (auto c = cmd_.try_pop()) {
                if (std::holds_alternative<device::Stop>(*c)) return Outcome::stopped;
                try {
                    if (const auto* t = std::get_if<device::Tune>(&*c)) {
                        tune(t->hz);
                        on_rate_(fs, center);
                        on_status_(fmt::format("Centro {:.3f} kHz", center / 1000.0));
                    } else if (const auto* r = std::get_if<device::SetRate>(&*c)) {
                        // Compared with the rate last asked for, not the actual one: repeating a
                        // request must not interrupt the stream. The continue goes on to the next
                        // command.
                        if (r->nominal == rate_wanted) continue;
                        // Kept before the device is touched, so that a reopening after a refusal
                        // uses the new rate.
                        rate_wanted = r->nominal;
                        d.deactivateStream(st.stream);
                        // Cleared at once: if set_rate() throws, the destructor of st must not
                        // deactivate the stream a second time.
                        st.active = false;
                        set_rate(r->nominal);
                        start_stream();
                        // The block length may have changed, and samples taken at the old rate
                        // must not share a block with new ones. The stall clock restarts as well,
                        // so the time spent switching is not counted as silence.
                        buf.assign(block, {});
                        filled = 0;
                        last_data = clock::now();
                        on_rate_(fs, center);
                        on_status_(fmt::format("Campionamento {:.1f} kHz", fs / 1000.0));
                    }
                } catch (const TooFast& e) {
                    fail_once(e.what());
                    return Outcome::lost;
                } catch (const std::exception& e) {
                    fail_once(
                        fmt::format("Il ricevitore SoapySDR {} rifiuta il comando ({}): "
                                    "lo riapro",
                                    label, e.what()));
                    return Outcome::lost;
                }
            }

            int flags = 0;
            long long time_ns = 0;
            // One pointer for the one channel, just past the pairs already collected.
            void* bufs[] = {buf.data() + filled};
            int r;
            try {
                // Asks only for what the block still lacks, so a read cannot run past the buffer.
                // With a block of 20000 and reads of 8192, the third asks for 3616.
                r = d.readStream(st.stream, bufs, block - filled, flags, time_ns, READ_TIMEOUT_US);
            } catch (const std::exception& e) {
                fail_once(
                    fmt::format("Ricevitore SoapySDR {} scollegato o in errore ({}): "
                                "riprovo ogni {:g} s",
                                label, e.what(), retry_s));
                return Outcome::lost;
            }
            if (r > 0) {
                filled += static_cast<std::size_t>(r);
                last_data = clock::now();
                if (!flowing) {
                    flowing = true;
                    // Streaming again: a later failure, even the same one,
                    // is news.
                    last_failure_.clear();
                }
                if (filled == block) {
                    nsamp.fetch_add(block);
                    nblocks.fetch_add(1);
                    // A copy goes out and is handed over by move, so buf keeps its size and is
                    // filled again from the start.
                    IqBlock out(buf.begin(), buf.end());
                    // Read once per block, so a change never splits one. Relaxed order is enough,
                    // as the flag guards no other data.
                    if (swap_iq.load(std::memory_order_relaxed))
                        for (auto& s : out) s = {s.imag(), s.real()};
                    on_iq_(std::move(out));
                    filled = 0;
                }
            } else if (r == SOAPY_SDR_OVERFLOW) {
                // Samples were lost inside the device or its driver: counted
                // for the diagnostics, the stream goes on.
                overflows.fetch_add(1);
            } else if (r == SOAPY_SDR_TIMEOUT || r == 0) {
                // A read without data is normal in itself; only silence longer than stall_after
                // counts as a loss. With the default 4 s that is about 40 timed-out reads in a
                // row.
                if (clock::now() - last_data > config.stall_after) {
                    fail_once(fmt::format(
                        "Il ricevitore SoapySDR {} non manda dati da {:g} s: "
                        "lo riapro",
                        label, std::chrono::duration<double>(config.stall_after).count()));
                    return Outcome::lost;
                }
            } else {
                fail_once(
                    fmt::format("Ricevitore SoapySDR {} scollegato o in errore ({}): "
                                "riprovo ogni {:g} s",
                                label, SoapySDR::errToStr(r), retry_s));
                return Outcome::lost;
            }
        }
    };

    try {
        for (;;) {
            const Outcome o = one_try();
            // By now one_try() has closed the device, so 0 again means that none is open.
            fs = 0.0;
            if (o == Outcome::stopped) return;
            ++reopens;
            if (!wait_retry()) return;
        }
    } catch (const std::exception& e) {
        // Reached by what one_try() does not catch itself, such as an exception from on_iq_. The
        // thread then ends without another try.
        on_status_(fmt::format("Errore del ricevitore SoapySDR: {}", e.what()));
    } catch (...) {
        on_status_("Errore sconosciuto del ricevitore SoapySDR");
    }
}

}  // namespace varnel
