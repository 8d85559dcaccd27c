// varnel-bench-program: the whole program measured from outside, as an
// operator runs it. Writes a recording of a busy simulated band, plays it
// with the real `varnel` (a copy in a temporary program folder, started with
// --no-browser on a free loopback port), connects pages (WebSocket clients
// that read everything they are sent) and reports:
//
//  - whether the program keeps real time without dropping an IQ block. The
//    first page keeps every waterfall row. Afterwards the same recording,
//    repeated as often as the program played it, goes through an Engine in
//    this process, and every row must come out the same: a row depends only
//    on the samples of its frames, not on how they were split into blocks,
//    and a dropped block would shift every later frame. Besides, each row's
//    lag behind the wall clock shows the backlog of the DSP thread.
//  - the program's CPU time per second of playback (two cores give 2.0);
//  - its resident memory: VmRSS at the end and VmHWM, the peak, read from
//    /proc. With --late-pages, all pages but the first connect at once when
//    the given time has passed, so each is sent the full histories.
//
// Prints, after progress lines on the error stream:
//   program: fs=RATE source=file|soapy pages=N run_s=S stations=K load_before=L load_after=L
//   rows: received=R checked=C differing=D missing=M
//   words: received=W marks=K
//   realtime: fs=RATE dropped_blocks=none|yes max_lag_s=X lag_growth_s=G cpu_per_s=C
//   memory: fs=RATE pages=N vmrss_mb=A vmhwm_mb=B [vmrss_before_late_pages_mb=C]
// and with --sample S, a line every S seconds while it runs and a summary:
//   sample: t_s=T vmrss_mb=A cpu_per_s=C
//   soak: samples=N vmrss_min_mb=A vmrss_max_mb=B vmrss_last_minus_second_mb=G cpu_per_s_max=C
// POSIX only (posix_spawn, /proc). Not part of the default test run: its
// figures depend on the machine and on what else runs on it.
//
// Real time at the highest rate, one page:
//   varnel-bench-program --rate 2000000 --seconds 60
// The same through a live receiver: the recording played in a loop, in real
// time, by the simulated SoapySDR device varnelsim, read by the SoapySDR
// source (a block lost anywhere between the device and the engine shows as
// differing rows, as with a recording):
//   varnel-bench-program --rate 2000000 --seconds 60 --soapy
// Memory at 250 kHz with full histories (30 s of rows, some 3000 words from
// 120 stations) and ten pages, nine of them connecting at once at 35 s:
//   varnel-bench-program --rate 250000 --stations 120 --recording 20 --seconds 60
//                        --pages 10 --late-pages 35
// Soak: ten minutes at 250 kHz with three pages, sampled every 30 s:
//   varnel-bench-program --rate 250000 --seconds 600 --pages 3 --sample 30
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "dsp/engine.h"
#include "sim/band.h"
#include "sim/wav_writer.h"
#include "sources/convert.h"
#include "sources/wav_file.h"
#include "web/asio.h"
#include "web/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using varnel::cf;

constexpr double NOISE_DBFS_HZ = -105.0;
constexpr double CENTRE_HZ = 14025000.0;
constexpr int CALLERS = 25;  // in the DX's listening window

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- recording

varnel::sim::CwStationConfig station(std::vector<std::string> messages, double off_hz, double wpm,
                                     double snr_db, double start_s, double gap_s) {
    return varnel::sim::keyed_station(std::move(messages), off_hz, wpm, snr_db, start_s, gap_s,
                                      NOISE_DBFS_HZ);
}

// A DX working split 5 % of the rate above the centre, CALLERS callers in its
// listening window and the other stations anywhere in the band, each keying
// call signs and reports over and over: `stations` keyed signals in all.
void write_band(const fs::path& path, double fs_hz, int stations, double seconds) {
    static const char* calls[] = {"DL1ABC", "K3LR",  "JA1XYZ", "OH2BH", "G4ABC",  "9A1AA",
                                  "S51ABC", "W1AW",  "EA8DX",  "VK2AB", "ZL1XX",  "PY2AA",
                                  "UA3ZZ",  "I2XYZ", "F5ABC",  "ON4UN", "SP9XYZ", "HA8AB"};
    static const char* texts[] = {"CQ TEST", "5NN TU", "R5NN", "599", "QRZ UP", "TU", "CQ CQ"};
    varnel::sim::Band band(fs_hz, NOISE_DBFS_HZ, 1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> wpm(22.0, 38.0), snr(12.0, 35.0), start(0.0, 1.0),
        gap(0.2, 0.8), anywhere(-0.45 * fs_hz, 0.45 * fs_hz), jitter(-100.0, 100.0);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(calls)) - 1);
    const double dx = 0.05 * fs_hz;
    band.add(station({"CQ UP", "W1AW 5NN", "TU UP", "DL1ABC 5NN TU"}, dx, 28, 25, 0.2, 1.5));
    const int callers = std::min(CALLERS, stations - 1);
    for (int i = 0; i < callers; ++i)
        band.add(station({calls[pick(rng)]}, dx + 500.0 + 380.0 * i + jitter(rng), wpm(rng),
                         snr(rng), start(rng), gap(rng)));
    for (int i = callers + 1; i < stations; ++i)
        band.add(station({calls[pick(rng)], texts[i % std::size(texts)], calls[pick(rng)]},
                         anywhere(rng), wpm(rng), snr(rng), start(rng), gap(rng)));
    varnel::sim::WavWriter writer(path.string(), varnel::sim::SampleFormat::s16,
                                  static_cast<std::uint32_t>(fs_hz),
                                  static_cast<std::uint32_t>(CENTRE_HZ));
    std::vector<cf> buf(1 << 16);
    const auto total = static_cast<std::uint64_t>(seconds * fs_hz);
    for (std::uint64_t done = 0; done < total;) {
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, total - done)));
        band.generate(buf);
        writer.write(buf);
        done += buf.size();
    }
    writer.close();
}

// ---------------------------------------------------------------- the program

struct ProcStatus {
    double vmrss_mb = 0.0, vmhwm_mb = 0.0;
};

ProcStatus proc_status(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    ProcStatus s;
    std::string key;
    while (f >> key) {
        double kb = 0.0;
        if (key == "VmRSS:" && f >> kb) s.vmrss_mb = kb / 1024.0;
        if (key == "VmHWM:" && f >> kb) s.vmhwm_mb = kb / 1024.0;
    }
    return s;
}

// User plus system CPU seconds of the process, all its threads.
double proc_cpu_s(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0.0, stime = 0.0;
    // Fields after the name: state is 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one;
    f >> one;
    return one;
}

std::uint16_t free_port() {
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

class Program {
  public:
    Program(const fs::path& exe, const fs::path& res, const fs::path& dir,
            const std::vector<std::string>& args)
        : dir_(dir) {
        fs::create_directories(dir);
        const fs::path copy = dir / exe.filename();
        fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
        if (fs::is_directory(res))
            fs::copy(res, dir / "res",
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all{copy.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, copy.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
    }
    ~Program() { stop(); }

    pid_t pid() const { return pid_; }

    bool wait_for_output(const std::string& text, double timeout_s) {
        const auto t0 = Clock::now();
        while (seconds_since(t0) < timeout_s) {
            std::ifstream f(dir_ / "stdout.txt");
            std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (all.find(text) != std::string::npos) return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // As at the console: Ctrl+C, then a kill if it does not end.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGINT);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------- pages

// One rows message as the first page received it.
struct RowsMsg {
    double recv_s;  // since the program was started
    double t;       // stream time of its first row
    std::uint32_t count, width;
    std::string levels;
};

class Page {
  public:
    Page(std::uint16_t port, bool keep_rows, Clock::time_point t0)
        : keep_rows_(keep_rows), t0_(t0), thread_([this, port] { run(port); }) {}
    ~Page() {
        stop();
        finish();
    }

    // The reader ends when the connection does: call stop(), end the
    // program, then finish(). The fields below are the reader's until then.
    void stop() { stop_ = true; }
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

    std::vector<RowsMsg> rows;  // the first page's rows messages
    std::size_t words = 0, marks = 0, bytes = 0;
    std::string error;

  private:
    void run(std::uint16_t port) {
        try {
            boost::asio::io_context io;
            tcp::resolver resolver(io);
            auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
            boost::asio::connect(ws->next_layer(),
                                 resolver.resolve("127.0.0.1", std::to_string(port)));
            ws->read_message_max(64u << 20);
            ws->handshake("127.0.0.1", "/ws");
            boost::beast::flat_buffer buf;
            while (!stop_) {
                ws->read(buf);
                const auto data = buf.cdata();
                const auto* p = static_cast<const unsigned char*>(data.data());
                const std::size_t n = data.size();
                bytes += n;
                if (ws->got_binary() && n >= 17 && p[0] == 1 && keep_rows_) {
                    RowsMsg r;
                    r.recv_s = seconds_since(t0_);
                    std::memcpy(&r.t, p + 1, 8);
                    std::memcpy(&r.count, p + 9, 4);
                    std::memcpy(&r.width, p + 13, 4);
                    r.levels.assign(reinterpret_cast<const char*>(p + 17), n - 17);
                    rows.push_back(std::move(r));
                } else if (!ws->got_binary()) {
                    const auto j = varnel::Json::parse(
                        std::string_view(static_cast<const char*>(data.data()), n), nullptr, false);
                    if (j.is_object() && j.value("type", "") == "ev") {
                        words += j["words"].size();
                        marks += j["listen"].size();
                    }
                }
                buf.consume(n);
            }
        } catch (const std::exception& e) {
            if (!stop_) error = e.what();
        }
    }

    bool keep_rows_;
    Clock::time_point t0_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------- checking

// The rows an Engine makes of the recording played at least `passes_needed`
// times over, as the program plays it: the same samples in the same order.
std::vector<std::vector<std::uint8_t>> expected_rows(const fs::path& rec, double passes_needed) {
    std::vector<std::vector<std::uint8_t>> out;
    varnel::WavFile wav(
        rec, 0.0, [](varnel::IqBlock&&) {}, [](const std::string&) {});
    varnel::Engine engine(wav.fs);
    std::ifstream f(rec, std::ios::binary);
    std::vector<char> raw(static_cast<std::size_t>(varnel::WavFile::BLOCK_FRAMES) * wav.bpf * 16);
    const int passes = static_cast<int>(std::ceil(passes_needed)) + 1;
    for (int p = 0; p < passes; ++p) {
        f.clear();
        f.seekg(static_cast<std::streamoff>(wav.data_off));
        std::uint64_t left = wav.data_len;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), left));
            f.read(raw.data(), static_cast<std::streamsize>(want));
            const auto got = static_cast<std::size_t>(f.gcount());
            if (got == 0) break;
            left -= got;
            const varnel::IqBlock iq =
                varnel::to_complex(std::span<const std::uint8_t>(
                                       reinterpret_cast<const std::uint8_t*>(raw.data()), got),
                                   wav.fmt);
            engine.feed(iq);
            for (auto& r : engine.take().rows) out.push_back(std::move(r.levels));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The whole program playing a busy band, with pages connected",
                 "varnel-bench-program"};
    std::string exe = VARNEL_EXE, res = VARNEL_RES_DIR, work;
    double rate = 2000000.0, run_s = 60.0, rec_s = 10.0, late = 0.0, stagger = 0.0, every = 0.0;
    int pages = 1, stations = 40;
    bool keep = false, soapy = false;
    app.add_option("--varnel", exe, "the varnel executable")->capture_default_str();
    app.add_option("--res", res, "its resource folder (index.html, logo.png)")
        ->capture_default_str();
    app.add_option("--rate", rate, "sample rate of the recording, Hz")->capture_default_str();
    app.add_option("--seconds", run_s, "how long the program plays, s")->capture_default_str();
    app.add_option("--recording", rec_s, "length of the recording, s (played in a loop)")
        ->capture_default_str();
    app.add_option("--stations", stations, "keyed signals in the band")->capture_default_str();
    app.add_option("--pages", pages, "pages connected")->capture_default_str();
    app.add_option("--late-pages", late,
                   "connect all pages but the first this many seconds after the start, at once")
        ->capture_default_str();
    app.add_option(
           "--stagger", stagger,
           "with --late-pages: one late page every this many seconds instead of all at once")
        ->capture_default_str();
    app.add_option("--sample", every,
                   "print the program's VmRSS and CPU time per second every this many seconds")
        ->capture_default_str();
    app.add_option("--dir", work, "work folder (default: a new one under the temporary folder)");
    app.add_flag("--soapy", soapy,
                 "play the recording through the simulated SoapySDR device (varnelsim) as a "
                 "live receiver");
    app.add_flag("--keep", keep, "keep the work folder (recording, program folder and its log)");
    CLI11_PARSE(app, argc, argv);

    const fs::path dir = work.empty()
                             ? fs::temp_directory_path() / fmt::format("varnel-bench-{}", getpid())
                             : fs::path(work);
    fs::create_directories(dir);
    const fs::path rec = dir / fmt::format("band-{:.0f}-{}-{:.0f}s.wav", rate, stations, rec_s);
    if (!fs::exists(rec)) {
        std::fprintf(stderr, "writing %s\n", rec.c_str());
        write_band(rec, rate, stations, rec_s);
    }

    const std::string load_before = load_average();
    const std::uint16_t port = free_port();
    const auto t0 = Clock::now();
    std::vector<std::string> source{rec.string()};
    if (soapy) {
#ifdef VARNEL_SOAPY_MODULE_DIR
        // Our module only, none of the machine's.
        setenv("SOAPY_SDR_PLUGIN_PATH", VARNEL_SOAPY_MODULE_DIR, 1);
        setenv("SOAPY_SDR_ROOT", (dir / "soapy-root").c_str(), 1);
        source = {"--soapy", "driver=varnelsim,file=" + rec.string()};
#else
        std::fprintf(stderr, "built without SoapySDR: no --soapy\n");
        return 2;
#endif
    }
    source.insert(source.end(), {"--no-browser", "--porta", std::to_string(port)});
    Program prog(exe, res, dir / "program", source);
    if (!prog.wait_for_output(fmt::format(":{}/", port), 30.0)) {
        std::fprintf(stderr, "the program did not start; see %s\n", (dir / "program").c_str());
        return 1;
    }
    const double cpu0 = proc_cpu_s(prog.pid());
    const double cpu_t0 = seconds_since(t0);

    std::vector<std::unique_ptr<Page>> open;
    open.push_back(std::make_unique<Page>(port, true, t0));
    if (late <= 0.0)
        for (int i = 1; i < pages; ++i) open.push_back(std::make_unique<Page>(port, false, t0));
    double peak_rss = 0.0, rss_before_late = 0.0;
    // Soak samples: resident memory and the CPU time spent over each interval.
    std::vector<std::pair<double, double>> soak;  // (VmRSS MB, CPU-s per s)
    double next_sample = every, cpu_prev = cpu0, t_prev = cpu_t0;
    while (seconds_since(t0) < run_s) {
        if (every > 0.0 && seconds_since(t0) >= next_sample) {
            const double cpu = proc_cpu_s(prog.pid()), t = seconds_since(t0);
            const double rss = proc_status(prog.pid()).vmrss_mb;
            soak.emplace_back(rss, (cpu - cpu_prev) / (t - t_prev));
            std::printf("sample: t_s=%.0f vmrss_mb=%.1f cpu_per_s=%.3f\n", t, rss,
                        soak.back().second);
            std::fflush(stdout);
            cpu_prev = cpu, t_prev = t, next_sample += every;
        }
        const int due = late <= 0.0 || seconds_since(t0) < late ? 1
                        : stagger <= 0.0
                            ? pages
                            : 2 + static_cast<int>((seconds_since(t0) - late) / stagger);
        if (static_cast<int>(open.size()) < std::min(due, pages)) {
            if (open.size() == 1) rss_before_late = proc_status(prog.pid()).vmrss_mb;
            std::fprintf(stderr, "%.1f s: connecting %d more pages (VmRSS %.1f MB)\n",
                         seconds_since(t0), std::min(due, pages) - static_cast<int>(open.size()),
                         proc_status(prog.pid()).vmrss_mb);
            while (static_cast<int>(open.size()) < std::min(due, pages))
                open.push_back(std::make_unique<Page>(port, false, t0));
        }
        peak_rss = std::max(peak_rss, proc_status(prog.pid()).vmrss_mb);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double cpu1 = proc_cpu_s(prog.pid());
    const double cpu_t1 = seconds_since(t0);
    const ProcStatus mem = proc_status(prog.pid());
    const std::string load_after = load_average();
    for (auto& p : open) p->stop();
    prog.stop();
    for (std::size_t i = 0; i < open.size(); ++i) {
        open[i]->finish();
        if (!open[i]->error.empty())
            std::fprintf(stderr, "page %zu: %s\n", i, open[i]->error.c_str());
    }
    const std::vector<RowsMsg> msgs = std::move(open.front()->rows);
    const std::size_t words = open.front()->words, marks = open.front()->marks;
    open.clear();

    // Rows by their index in the stream: row r is made of frames 4r ... 4r + 3
    // and stamped with the last one's window centre, ((4r + 3) hop + nfft/2)/fs
    // (at these rates hop/fs is exactly 1/400 s); the rows of one message follow
    // each other.
    const varnel::Engine shape(rate);
    std::map<long, const std::string*> got;
    std::map<long, std::size_t> offset;
    double lag_min = 1e9, lag_max = -1e9, early_sum = 0.0, late_sum = 0.0;
    int early_n = 0, late_n = 0;
    for (const RowsMsg& m : msgs) {
        if (m.width == 0 || m.levels.size() != std::size_t{m.count} * m.width) continue;
        const double frames = (m.t * rate - shape.nfft / 2.0) / shape.hop;
        const long r0 = std::lround((frames - 3.0) / 4.0);
        for (std::uint32_t j = 0; j < m.count; ++j) {
            got[r0 + j] = &m.levels;
            offset[r0 + j] = std::size_t{j} * m.width;
        }
        // Live messages only: those sent with the history a page gets at
        // once are old by nature.
        if (m.recv_s < 3.0) continue;
        const double lag = m.recv_s - (m.t + (m.count - 1) * 0.01);
        lag_min = std::min(lag_min, lag);
        lag_max = std::max(lag_max, lag);
        if (m.recv_s < 8.0) early_sum += lag, ++early_n;
        if (m.recv_s > run_s - 5.0) late_sum += lag, ++late_n;
    }
    std::size_t checked = 0, differing = 0, missing = 0;
    long first_bad = -1;
    if (!got.empty()) {
        const long last = got.rbegin()->first;
        const double samples = (4.0 * (last + 1) + 1.0) * shape.hop + shape.nfft;
        std::fprintf(stderr, "checking %zu rows\n", got.size());
        const auto expected = expected_rows(rec, samples / (rec_s * rate));
        for (long r = got.begin()->first; r <= last; ++r)
            if (!got.count(r)) ++missing;
        for (const auto& [r, levels] : got) {
            if (r < 0 || static_cast<std::size_t>(r) >= expected.size()) continue;
            const auto& e = expected[static_cast<std::size_t>(r)];
            ++checked;
            if (levels->compare(offset[r], e.size(),
                                std::string(reinterpret_cast<const char*>(e.data()), e.size())) !=
                0) {
                ++differing;
                if (first_bad < 0) first_bad = r;
            }
        }
    }
    if (!keep) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    const double cpu_per_s = (cpu1 - cpu0) / (cpu_t1 - cpu_t0);
    std::printf(
        "program: fs=%.0f source=%s pages=%d run_s=%.0f stations=%d load_before=%s "
        "load_after=%s\n",
        rate, soapy ? "soapy" : "file", pages, run_s, stations, load_before.c_str(),
        load_after.c_str());
    std::printf("rows: received=%zu checked=%zu differing=%zu missing=%zu", got.size(), checked,
                differing, missing);
    if (first_bad >= 0) std::printf(" first_difference_row=%ld", first_bad);
    std::printf("\n");
    std::printf("words: received=%zu marks=%zu\n", words, marks);
    const char* dropped = checked == 0                     ? "unknown"
                          : differing == 0 && missing == 0 ? "none"
                                                           : "yes";
    std::printf(
        "realtime: fs=%.0f dropped_blocks=%s max_lag_s=%.3f min_lag_s=%.3f lag_growth_s=%.3f "
        "cpu_per_s=%.3f\n",
        rate, dropped, lag_max, lag_min,
        early_n && late_n ? late_sum / late_n - early_sum / early_n : 0.0, cpu_per_s);
    std::printf("memory: fs=%.0f pages=%d vmrss_mb=%.1f vmhwm_mb=%.1f", rate, pages, mem.vmrss_mb,
                mem.vmhwm_mb);
    if (rss_before_late > 0.0) std::printf(" vmrss_before_late_pages_mb=%.1f", rss_before_late);
    std::printf("\n");
    if (soak.size() >= 3) {
        // Growth is judged after the first sample: the histories fill during the
        // first half minute and the resident set follows them.
        double lo = 1e9, hi = 0.0, cpu_hi = 0.0;
        for (std::size_t i = 1; i < soak.size(); ++i) {
            lo = std::min(lo, soak[i].first);
            hi = std::max(hi, soak[i].first);
            cpu_hi = std::max(cpu_hi, soak[i].second);
        }
        std::printf(
            "soak: samples=%zu vmrss_min_mb=%.1f vmrss_max_mb=%.1f vmrss_last_minus_second_mb=%.1f "
            "cpu_per_s_max=%.3f\n",
            soak.size(), lo, hi, soak.back().first - soak[1].first, cpu_hi);
    }
    return 0;
}
