#include "sources/wav_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "sources/convert.h"

namespace varnel {
namespace {

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Paths may hold any character; messages are UTF-8.
std::string utf8(const std::filesystem::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string system_message(int err) {
    if (err == 0) return "errore di accesso al file";
    return std::generic_category().message(err);
}

// A read that failed (not the end of the file), with the system's message.
struct ReadFailure : Error {
    using Error::Error;
};

std::ifstream open_binary(const std::filesystem::path& p, int& err) {
    errno = 0;
    std::ifstream f(p, std::ios::binary);
    err = f ? 0 : errno;
    return f;
}

// Reads up to n bytes at the absolute position pos; returns how many came.
// A read error (not the end of the file) throws with the system's message.
std::size_t read_at(std::ifstream& f, std::uint64_t pos, void* buf, std::size_t n) {
    f.clear();
    errno = 0;
    f.seekg(static_cast<std::streamoff>(pos));
    if (!f) return 0;
    f.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
    if (f.bad()) throw ReadFailure(system_message(errno));
    return static_cast<std::size_t>(f.gcount());
}

bool is_id(const std::uint8_t* h, const char (&id)[5]) {
    return std::memcmp(h, id, 4) == 0;
}

// Next chunk's position: body plus the pad byte that follows an odd body.
std::uint64_t after_chunk(std::uint64_t body, std::uint32_t size) {
    return body + size + (size & 1u);
}

std::optional<SampleFormat> format_of(unsigned tag, unsigned bits) {
    if (tag == 1 && bits == 16) return SampleFormat::s16;
    if (tag == 1 && bits == 24) return SampleFormat::s24;
    if (tag == 1 && bits == 32) return SampleFormat::s32;
    if (tag == 3 && bits == 32) return SampleFormat::f32;
    return std::nullopt;
}

constexpr unsigned TAG_EXTENSIBLE = 0xFFFE;

}  // namespace

WavFile::WavFile(std::filesystem::path path_, double center_hz, OnIq on_iq, OnStatus on_status,
                 bool loop_, double speed_)
    : path(std::move(path_)),
      center(center_hz),
      loop(loop_),
      speed(speed_),
      on_iq_(std::move(on_iq)),
      on_status_(std::move(on_status)) {
    // A zero, negative or infinite speed would never pace or never wake.
    if (!(std::isfinite(speed) && speed > 0.0)) throw Error("Velocità di riproduzione non valida");
    parse();
    const double found = auxi_center(path);
    if (found > 0.0) center = found;
}

WavFile::~WavFile() {
    stop();
    if (thread_.joinable()) {
        // Destroyed from its own callback: joining would deadlock.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void WavFile::parse() {
    try {
        parse_header();
    } catch (const ReadFailure& e) {
        throw Error(std::string(e.what()) + ": " + utf8(path));
    }
}

void WavFile::parse_header() {
    int err = 0;
    std::ifstream f = open_binary(path, err);
    if (!f) throw Error(system_message(err) + ": " + utf8(path));

    std::array<std::uint8_t, 12> head{};
    if (read_at(f, 0, head.data(), head.size()) < head.size() ||
        std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        throw Error("Il file non è un WAV");

    bool have_fmt = false;
    std::uint32_t rate = 0;
    std::uint32_t byte_rate = 0;
    unsigned align = 0;
    unsigned bits_read = 0;
    std::uint64_t pos = 12;
    for (;;) {
        std::array<std::uint8_t, 8> h{};
        if (read_at(f, pos, h.data(), h.size()) < h.size()) throw Error("WAV senza dati");
        const std::uint32_t size = le32(h.data() + 4);
        const std::uint64_t body = pos + 8;
        if (is_id(h.data(), "fmt ")) {
            if (size < 16) throw Error("WAV non valido: blocco fmt troppo corto");
            // Only the first 40 bytes matter; a huge declared size is skipped,
            // never read into memory.
            std::array<std::uint8_t, 40> b{};
            const std::size_t want = std::min<std::size_t>(size, b.size());
            if (read_at(f, body, b.data(), want) < want) throw Error("WAV senza dati");
            unsigned tag = le16(b.data());
            const unsigned channels = le16(b.data() + 2);
            const unsigned bits = le16(b.data() + 14);
            if (tag == TAG_EXTENSIBLE && size >= 40) tag = le16(b.data() + 24);
            if (channels != 2) throw Error("Serve un WAV IQ stereo (I e Q)");
            const std::optional<SampleFormat> code = format_of(tag, bits);
            if (!code)
                throw Error("Formato WAV non gestito (" + std::to_string(tag) + ", " +
                            std::to_string(bits) + " bit)");
            fmt = *code;
            rate = le32(b.data() + 4);
            byte_rate = le32(b.data() + 8);
            align = le16(b.data() + 12);
            bits_read = bits;
            have_fmt = true;
        } else if (is_id(h.data(), "data")) {
            if (!have_fmt) throw Error("WAV non valido: dati prima del blocco fmt");
            data_off = body;
            data_len = size;
            break;
        }
        pos = after_chunk(body, size);
    }

    if (rate == 0)
        throw Error("WAV non valido: frequenza di campionamento di " + std::to_string(rate) +
                    " Hz");
    if (rate < MIN_RATE_HZ || rate > MAX_RATE_HZ)
        throw Error("Frequenza di campionamento del WAV fuori portata: " + std::to_string(rate) +
                    " Hz (si riproducono da " + std::to_string(MIN_RATE_HZ) + " a " +
                    std::to_string(MAX_RATE_HZ) + " Hz)");
    // A header whose fields contradict each other is damaged: trusting any
    // one of them would play the samples at the wrong place or speed.
    const unsigned frame_bytes = 2u * static_cast<unsigned>(bytes_per_value(fmt));
    if (align != frame_bytes)
        throw Error("WAV non valido: allineamento dei blocchi di " + std::to_string(align) +
                    " byte invece di " + std::to_string(frame_bytes) + " (2 canali da " +
                    std::to_string(bits_read) + " bit)");
    if (static_cast<std::uint64_t>(byte_rate) != static_cast<std::uint64_t>(rate) * align)
        throw Error("WAV non valido: " + std::to_string(byte_rate) + " byte al secondo invece di " +
                    std::to_string(static_cast<std::uint64_t>(rate) * align) + " (" +
                    std::to_string(rate) + " Hz per " + std::to_string(align) + " byte)");
    fs = static_cast<int>(rate);
    bpf = static_cast<int>(align);
    duration = static_cast<double>(data_len) / bpf / fs;

    // Playback must have at least one IQ pair to hand over, or every pass
    // would end at once and the loop would restart without pause.
    f.clear();
    f.seekg(0, std::ios::end);
    const auto end = static_cast<std::int64_t>(f.tellg());
    const std::uint64_t in_file =
        end > 0 && static_cast<std::uint64_t>(end) > data_off ? end - data_off : 0;
    const std::uint64_t usable = std::min(data_len, in_file);
    const std::uint64_t one_pair = 2u * static_cast<unsigned>(bytes_per_value(fmt));
    if (usable < std::max<std::uint64_t>(one_pair, static_cast<std::uint64_t>(bpf)))
        throw Error("WAV senza campioni");
}

double auxi_center(const std::filesystem::path& path) {
    try {
        int err = 0;
        std::ifstream f = open_binary(path, err);
        if (!f) return 0.0;
        std::uint64_t pos = 12;
        for (;;) {
            std::array<std::uint8_t, 8> h{};
            if (read_at(f, pos, h.data(), h.size()) < h.size()) return 0.0;
            const std::uint32_t size = le32(h.data() + 4);
            const std::uint64_t body = pos + 8;
            if (is_id(h.data(), "auxi")) {
                // HDSDR and SpectraVue write two 16-byte time stamps (start,
                // stop), then the centre frequency and the A/D rate as 32-bit
                // words; the 40-byte minimum covers both words.
                if (size < 40) return 0.0;
                std::array<std::uint8_t, 4> c{};
                if (read_at(f, body + 32, c.data(), c.size()) < c.size()) return 0.0;
                return static_cast<double>(le32(c.data()));
            }
            pos = after_chunk(body, size);
        }
    } catch (const std::exception&) {
        return 0.0;
    }
}

void WavFile::start() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void WavFile::stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_.store(true);
    }
    stop_cv_.notify_all();
}

void WavFile::set_lo(long long) {
    on_status_("In riproduzione la frequenza centrale non si cambia");
}

void WavFile::run() {
    // Nothing may escape a thread: it would end the program.
    try {
        play();
    } catch (const std::exception& e) {
        try {
            on_status_(std::string("Errore nella riproduzione: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

void WavFile::play() {
    int err = 0;
    std::ifstream f = open_binary(path, err);
    if (!f) {
        on_status_("Registrazione non leggibile: " + system_message(err));
        return;
    }
    const std::size_t block_bytes = static_cast<std::size_t>(BLOCK_FRAMES) * bpf;
    std::vector<std::uint8_t> buf(block_bytes);

    std::optional<std::chrono::steady_clock::time_point> last_note;
    while (!stopping()) {
        std::uint64_t left = data_len;
        std::uint64_t pos = data_off;
        std::uint64_t sent = 0;
        // Each pass has its own time base: a pass is paced from its start.
        const auto t0 = std::chrono::steady_clock::now();
        while (left > 0 && !stopping()) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, left));
            std::size_t got = 0;
            try {
                got = read_at(f, pos, buf.data(), want);
            } catch (const ReadFailure&) {
                on_status_("Errore di lettura della registrazione: riproduzione interrotta");
                return;
            }
            if (got == 0) break;  // the file is shorter than its header says
            pos += got;
            left -= got;
            IqBlock block = to_complex(std::span<const std::uint8_t>(buf.data(), got), fmt);
            sent += block.size();
            on_iq_(std::move(block));
            // Sleep until the samples handed over so far are due; when behind,
            // go on at once without skipping anything.
            // (Capped so that a tiny speed cannot overflow the clock.)
            const double due_s = std::min(static_cast<double>(sent) / fs / speed, 1e9);
            const auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(due_s));
            std::unique_lock<std::mutex> lock(stop_mutex_);
            stop_cv_.wait_until(lock, due, [this] { return stopping(); });
        }
        // Checked before the loop flag: a stopped source says nothing.
        if (stopping()) return;
        if (sent == 0) {
            // The data vanished since the header was read (file truncated).
            on_status_("Errore di lettura della registrazione: riproduzione interrotta");
            return;
        }
        if (!loop) {
            on_status_("Fine della registrazione");
            return;
        }
        {
            const auto pass_end =
                t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(MIN_PASS_S));
            std::unique_lock<std::mutex> lock(stop_mutex_);
            stop_cv_.wait_until(lock, pass_end, [this] { return stopping(); });
        }
        if (stopping()) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last_note || now - *last_note >= std::chrono::duration<double>(restart_note_every_s)) {
            last_note = now;
            on_status_("Registrazione: ricomincio da capo");
        }
    }
}

}  // namespace varnel
