/*
 * Turns rates and frequencies into what the receiver is sent, finds the vendor's folder and the
 * FPGA key in it, cleans up what an ExtIO library reports, and runs the device thread. The lookups
 * and conversions keep no state between calls. The bitstream name in a rate's row is what the key
 * file is searched for, and control frames are built on the tuning word. For the thread, commands
 * cross through a locked queue, while two one-shot events tell the other side that it is ready or
 * has ended.
 */
#include "sources/perseus_common.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/error.h"

namespace varnel {

// The answer concerns the libraries, not the running process: a 32-bit Windows build gets true as
// well.
bool vendor_library_needs_32bit_process() {
#if defined(_WIN32) && !defined(VARNEL_VENDOR_LIBS_ANY_WIDTH)
    return true;
#else
    return false;
#endif
}

// ---------------------------------------------------------------- the receiver

const PerseusRate* find_rate(long long nominal) {
    for (const auto& r : RATES)
        if (r.nominal == nominal) return &r;
    return nullptr;
}

int preselector_for(long long hz) {
    // Upper limits (exclusive) of filters 0 to 9; filter 10 above them.
    static constexpr long long LIMITS[] = {1'700'000,  2'100'000, 3'000'000,  4'200'000,
                                           6'000'000,  8'400'000, 12'000'000, 17'000'000,
                                           24'000'000, 32'000'000};
    // Counts the limits passed. 1'699'999 gives 0, 1'700'000 already gives 1, and 32'000'000
    // passes all ten and gives 10.
    int filter = 0;
    for (long long limit : LIMITS) {
        if (hz < limit) return filter;
        ++filter;
    }
    return filter;
}

std::uint32_t tuning_word(double hz) {
    constexpr double TWO32 = 4294967296.0;
    // nearbyint rounds halves to even in the default rounding mode; fmod
    // keeps the modulo exact and defined for any frequency, negative or huge.
    double w = std::fmod(std::nearbyint(hz / ADC_CLK * TWO32), TWO32);
    // fmod keeps the sign of its first argument, and a negative double cannot be cast to unsigned.
    // -20 MHz gives -2^30 here and becomes 0xC0000000; +20 MHz is 0x40000000 without this step.
    if (w < 0) w += TWO32;
    return static_cast<std::uint32_t>(w);
}

std::array<std::uint8_t, 5> control_frame(std::uint8_t ctl, double hz) {
    const std::uint32_t w = tuning_word(hz);
    // The casts keep the low byte of each shift, so 20 MHz (0x40000000) is sent as ctl, 00, 00,
    // 00, 40.
    return {ctl, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
            static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
}

std::size_t input_buffer_bytes(double fs) {
    const double k = std::nearbyint(fs * 0.03 / 1024.0);
    // At 250000 samples/s, 7500 / 1024 = 7.3 rounds to 7 blocks, or 43008 bytes. The floor of one
    // block keeps a very low rate from giving a buffer of zero bytes.
    return 6144 * static_cast<std::size_t>(k < 1.0 ? 1.0 : k);
}

// ---------------------------------------------------------------- FPGA keys

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

FpgaKey read_fpga_key(const std::filesystem::path& folder, const std::string& bitstream) {
    // Binary mode may leave a carriage return at the end of a line; the >> extractions below skip
    // it as a blank, so it counts neither as a digit nor as extra text.
    std::ifstream f(folder / FPGA_KEYS_FILE, std::ios::binary);
    if (!f)
        throw Error(fmt::format("Manca il file delle chiavi FPGA {} nella cartella {}",
                                FPGA_KEYS_FILE, folder.string()));
    std::string line;
    while (std::getline(f, line)) {
        // Cut before splitting, so that a remark after the digits is not taken for a fourth field.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream in(line);
        std::string name, digits, extra;
        // The whole name must match, case included. The first matching line decides: it is
        // returned or rejected, and later duplicates are not read.
        if (!(in >> name) || name != bitstream) continue;
        in >> digits;
        FpgaKey key{};
        // The length is checked before the loop indexes the digits, and a further word on the line
        // makes the key invalid.
        bool ok = digits.size() == 16 && !(in >> extra);
        for (std::size_t i = 0; ok && i < key.size(); ++i) {
            const int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            // The first digit of a pair is the high half: "1F" gives 1 * 16 + 15 = 31.
            key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        if (!ok)
            throw Error(fmt::format(
                "Chiave FPGA non valida per {}.sbs nel file {}: servono 16 cifre esadecimali",
                bitstream, FPGA_KEYS_FILE));
        return key;
    }
    throw Error(fmt::format("Nessuna chiave FPGA per {}.sbs nel file {} della cartella {}",
                            bitstream, FPGA_KEYS_FILE, folder.string()));
}

// ---------------------------------------------------------------- ExtIO

const ExtioType* find_type(int code) {
    for (const auto& t : TYPES)
        if (t.code == code) return &t;
    // A null result means an unknown code; otherwise the pointer refers to the constant table and
    // stays valid for the whole run.
    return nullptr;
}

double nearest_known_rate(double measured) {
    // Written as a negation so that NaN, which fails every comparison, also returns 0.
    if (!(measured > 1000.0)) return 0.0;
    double best = KNOWN_RATES[0];
    // Strictly nearer only: on a tie the earlier, lower rate stays.
    for (double r : KNOWN_RATES)
        if (std::abs(r - measured) < std::abs(best - measured)) best = r;
    // For example, 96000 is 762 from 95238 but 154 from 96154, so 96154 is returned; 95696 lies
    // 458 from both and gives 95238.
    return best;
}

std::string text_from_buffer(const char* buf, std::size_t size) {
    // The size bounds the search, so a buffer filled to the end without a terminator is still read
    // within its limits.
    std::size_t n = 0;
    while (n < size && buf[n] != '\0') ++n;
    const auto* p = reinterpret_cast<const unsigned char*>(buf);
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        int len = 0;
        // `min` is the smallest code point that needs this length; a lower result is an overlong
        // form. E0 80 80 decodes to 0, below 0x800, and is refused.
        std::uint32_t cp = 0, min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 are left out because they could only begin overlong forms. C3 A8 gives 3 *
            // 64 + 0x28 = 0xE8.
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // A length of 0 marks a byte that cannot start a sequence; the second test refuses a
        // character cut off by the end of the text before its missing bytes are read.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char cc = p[i + k];
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(buf + i, len);
            i += len;
        } else {
            // Drop the one byte; the bytes after it are tried afresh, and a
            // stray continuation byte is dropped in turn.
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------- folder

std::vector<std::filesystem::path> program_roots() {
    std::vector<std::filesystem::path> roots;
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
        const char* v = std::getenv(var);
        // An empty value is skipped, as it would turn the candidate folders into relative paths.
        if (v && *v) roots.emplace_back(v);
    }
#ifdef _WIN32
    roots.emplace_back("C:\\Program Files (x86)");
    roots.emplace_back("C:\\Program Files");
#endif
    return roots;
}

bool holds_perseus_files(const std::filesystem::path& folder) {
    // With error codes, a folder that is missing or cannot be read counts as not holding the files
    // instead of throwing.
    std::error_code ec1, ec2;
    return std::filesystem::is_regular_file(folder / PERSEUS_USB_DLL, ec1) &&
           std::filesystem::is_regular_file(folder / "perseus96k24v31.sbs", ec2);
}

std::filesystem::path find_perseus_folder(const std::optional<std::string>& explicit_folder,
                                          const std::optional<std::string>& setting,
                                          const std::filesystem::path& program_dir,
                                          const std::vector<std::filesystem::path>& roots) {
    auto given = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    std::vector<std::filesystem::path> candidates;
    if (given(explicit_folder)) candidates.emplace_back(*explicit_folder);
    if (given(setting)) candidates.emplace_back(*setting);
    candidates.push_back(program_dir);
    // The folders of CW Skimmer, SkimSrv, the Perseus software and HDSDR.
    for (const auto& root : roots) {
        if (root.empty()) continue;
        candidates.push_back(root / "Afreet" / "CwSkimmer");
        candidates.push_back(root / "Afreet" / "SkimSrv");
        candidates.push_back(root / "Microtelecom" / "Perseus");
        candidates.push_back(root / "Perseus");
        candidates.push_back(root / "HDSDR");
    }
    // Order is priority, but only among folders with both files: an explicit folder lacking one
    // loses to a later complete candidate.
    for (const auto& c : candidates)
        if (holds_perseus_files(c)) return c;
    // From here on the result lacks at least one of the two files; it still gives later error
    // messages a folder to name.
    if (given(explicit_folder)) return *explicit_folder;
    if (given(setting)) return *setting;
    return program_dir;
}

// ---------------------------------------------------------------- threads

void Event::set() {
    {
        std::lock_guard<std::mutex> g(m_);
        set_ = true;
    }
    cv_.notify_all();
}

bool Event::is_set() const {
    std::lock_guard<std::mutex> g(m_);
    return set_;
}

bool Event::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] { return set_; });
}

void CommandQueue::push(DeviceCommand c) {
    {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(std::move(c));
    }
    // One command can serve only one waiter, so one is woken.
    cv_.notify_one();
}

std::optional<DeviceCommand> CommandQueue::try_pop() {
    std::lock_guard<std::mutex> g(m_);
    if (q_.empty()) return std::nullopt;
    DeviceCommand c = std::move(q_.front());
    q_.pop_front();
    return c;
}

std::optional<DeviceCommand> CommandQueue::pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m_);
    // False only if the queue is still empty when the time runs out; a command already waiting is
    // taken without delay.
    if (!cv_.wait_for(g, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    DeviceCommand c = std::move(q_.front());
    q_.pop_front();
    return c;
}

DeviceThread::~DeviceThread() {
    if (thread_.joinable()) thread_.join();
}

void DeviceThread::start(std::function<void()> start_sequence, std::function<void()> loop,
                         std::chrono::milliseconds timeout, Report report) {
    if (started_) return;
    // Never reset, so the object cannot be started again, even after a time-out or a failure.
    started_ = true;
    report_ = std::move(report);
    thread_ =
        std::thread([this, s = std::move(start_sequence), l = std::move(loop)] { run(s, l); });
    // Throwing here does not end the thread; it stays joinable and still has to be stopped.
    if (!ready_.wait_for(timeout)) throw Error("Il Perseus non risponde");
    // ready_ is set on failure too, so waking up alone does not mean success.
    if (auto e = error()) throw Error(*e);
}

void DeviceThread::run(const std::function<void()>& start_sequence,
                       const std::function<void()>& loop) {
    // Declared before the steps, so its destructor runs on every return, after fail() has
    // finished. A waiter on closed_ therefore finds the error already stored.
    struct Closed {
        Event& e;
        ~Closed() { e.set(); }
    } closed{closed_};
    // A failed start sequence returns before the loop is reached.
    for (const auto* step : {&start_sequence, &loop}) {
        try {
            (*step)();
        } catch (const std::exception& e) {
            fail(e.what());
            return;
        } catch (...) {
            fail("Errore sconosciuto del ricevitore");
            return;
        }
    }
}

void DeviceThread::fail(const std::string& message) {
    {
        std::lock_guard<std::mutex> g(error_m_);
        error_ = message;
    }
    // Reported before ready_ is set, so a start() still waiting throws only after the callback has
    // returned.
    report_(message);
    ready_.set();
}

std::optional<std::string> DeviceThread::error() const {
    std::lock_guard<std::mutex> g(error_m_);
    return error_;
}

bool DeviceThread::wait_closed(std::chrono::milliseconds timeout) const {
    // Without the first test, a thread that never ran would cost the caller the full time-out,
    // since nothing would set closed_.
    return !started_ || closed_.wait_for(timeout);
}

void DeviceThread::stop_and_join(const std::function<void()>& stop) {
    if (!thread_.joinable()) return;
    // Must come before the join, which has no time-out and waits until the loop returns.
    stop();
    thread_.join();
}

}  // namespace varnel
