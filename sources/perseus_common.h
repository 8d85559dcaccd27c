#pragma once
// What the two live Perseus sources share: the receiver's constants and
// tables, the control frame, the FPGA key file, the search for the folder
// that holds the vendor's files, and the small thread tools of their device
// threads.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnel {

// Calling conventions of the vendor libraries: stdcall for their functions
// (and the USB library's data callback) on 32-bit Windows; elsewhere our
// stand-ins use the plain C convention.
#if defined(_WIN32) && !defined(_WIN64)
#define VARNEL_VENDOR_CALL __stdcall
#define VARNEL_C_CALL __cdecl
#else
#define VARNEL_VENDOR_CALL
#define VARNEL_C_CALL
#endif

// On the entry points the vendor libraries call from their own threads. Code
// built by other compilers may call with the stack aligned to 4 bytes only,
// while GCC's 32-bit code keeps 16-byte SSE values on the stack: the entry
// realigns it for everything it calls (the conversion, FFTW, the queue).
#if defined(__GNUC__) && defined(__i386__)
#define VARNEL_CALLBACK_ENTRY __attribute__((force_align_arg_pointer))
#else
#define VARNEL_CALLBACK_ENTRY
#endif

inline constexpr const char* PERSEUS_USB_DLL = "perseususb.dll";
inline constexpr const char* PERSEUS_EXTIO_DLL = "ExtIO_perseus.dll";

// The vendor's libraries exist only as 32-bit Windows libraries, so a 64-bit
// Windows process cannot load them. Elsewhere the libraries are our stand-ins,
// built for the host, and the check does not apply. The one place that says so.
bool vendor_library_needs_32bit_process();

// ---------------------------------------------------------------- the receiver

inline constexpr double ADC_CLK = 80'000'000.0;  // Hz: reference of the tuning word

// Bits of the control byte.
inline constexpr std::uint8_t FIFOEN = 1;    // data flow from the receiver on
inline constexpr std::uint8_t DITHER = 2;    // ADC dither on
inline constexpr std::uint8_t GAINHIGH = 4;  // preamplifier on

struct PerseusRate {
    long long nominal;      // Hz: the key of the table, what the page offers
    const char* bitstream;  // FPGA bitstream: this name plus ".sbs" in the folder
    double actual;          // Hz: what the bitstream really delivers, ADC_CLK / n
};

// Every actual rate is the ADC clock divided by a whole number.
inline constexpr std::array<PerseusRate, 5> RATES{{
    {48000, "perseus48k24v31", ADC_CLK / 1664},
    {96000, "perseus96k24v31", ADC_CLK / 832},
    {125000, "perseus125k24v21", ADC_CLK / 640},
    {192000, "perseus192k24v31", ADC_CLK / 416},
    {250000, "perseus250k24v21", ADC_CLK / 320},
}};

// Row of RATES for a nominal rate, or nullptr when it is not a key.
const PerseusRate* find_rate(long long nominal);

// Preselector filter (0-10) for a tuning frequency: the first row whose upper
// limit is strictly above the frequency, 10 above the last.
int preselector_for(long long hz);

// f / ADC_CLK * 2^32, to the nearest (halves to even), modulo 2^32.
std::uint32_t tuning_word(double hz);

// The 5-byte frame of Sio: the control byte, then the tuning word
// little-endian.
std::array<std::uint8_t, 5> control_frame(std::uint8_t ctl, double hz);

// Bytes of one asynchronous input buffer at an actual rate: about 30 ms, in
// whole multiples of 1024 IQ pairs of 6 bytes.
std::size_t input_buffer_bytes(double fs);

// ---------------------------------------------------------------- FPGA keys

// The 8-byte key each bitstream is loaded with comes with the bitstreams, in
// a text file beside them: one line per bitstream, its name (without ".sbs"),
// blanks, and 16 hexadecimal digits (first byte first). Blank lines and
// everything after a '#' are ignored.
inline constexpr const char* FPGA_KEYS_FILE = "perseus_keys.txt";
using FpgaKey = std::array<std::uint8_t, 8>;

// The key of one bitstream from the key file in `folder`; throws
// varnel::Error with an Italian message when the file is missing or holds no
// valid key for it.
FpgaKey read_fpga_key(const std::filesystem::path& folder, const std::string& bitstream);

// ---------------------------------------------------------------- ExtIO

struct ExtioType {
    int code;         // hardware type code reported by InitHW
    const char* fmt;  // sample format of its data blocks
    int pair_bytes;   // bytes of one IQ pair
};
inline constexpr std::array<ExtioType, 4> TYPES{{
    {3, "s16", 4},
    {5, "s24", 6},
    {6, "s32", 8},
    {7, "f32", 8},
}};
const ExtioType* find_type(int code);

// Rates an ExtIO library may run at, for snapping a measured rate (Hz).
inline constexpr std::array<double, 9> KNOWN_RATES{48077,  95238,  96154,   125000, 192308,
                                                   250000, 500000, 1000000, 2000000};

// The known rate nearest to a measured one (the lower on a tie), or 0 when
// the measure is 1000 samples/s or less, which is no stream at all.
double nearest_known_rate(double measured);

// Zero-terminated 8-bit text from a fixed buffer, as UTF-8 with every byte
// that is not part of a valid sequence dropped.
std::string text_from_buffer(const char* buf, std::size_t size);

// ---------------------------------------------------------------- folder

// Roots of installed programs to search, in order: the environment values of
// ProgramFiles(x86) and ProgramFiles when set, then, on Windows, the usual
// "C:\Program Files (x86)" and "C:\Program Files".
std::vector<std::filesystem::path> program_roots();

// Whether a folder holds both perseususb.dll and perseus96k24v31.sbs.
bool holds_perseus_files(const std::filesystem::path& folder);

// The folder of the Perseus files: the first candidate that holds them
// (explicit, the saved setting, the program's folder, then the folders of
// CW Skimmer, SkimSrv, the Perseus software and HDSDR under each root); when
// none does, explicit, else the setting, else the program's folder. Empty
// texts count as absent.
std::filesystem::path find_perseus_folder(const std::optional<std::string>& explicit_folder,
                                          const std::optional<std::string>& setting,
                                          const std::filesystem::path& program_dir,
                                          const std::vector<std::filesystem::path>& roots);

// ---------------------------------------------------------------- threads

// A one-shot event: set once, waited for with a time-out.
class Event {
  public:
    void set();
    bool is_set() const;
    // True when set within the time-out.
    bool wait_for(std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// What a device thread is asked to do: ("stop"), ("lo", Hz), ("rate", Hz),
// ("gui"), ("getlo").
struct DeviceCommand {
    std::string kind;
    long long value = 0;
};

// Unbounded thread-safe FIFO of device commands; push never waits.
class CommandQueue {
  public:
    void push(DeviceCommand c);
    std::optional<DeviceCommand> try_pop();
    std::optional<DeviceCommand> pop_for(std::chrono::milliseconds timeout);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<DeviceCommand> q_;
};

// The life of a live source's device thread: started once, its start
// sequence awaited with a time-out, a failure kept and told through the
// source's status, and its end signalled whichever way it comes.
class DeviceThread {
  public:
    using Report = std::function<void(const std::string&)>;

    // Joins the thread; the owner asks it to stop first (stop_and_join).
    ~DeviceThread();

    // Runs `start_sequence`, then `loop`, on a new thread, and waits until
    // the sequence calls ready() or fails, at most `timeout`. Throws
    // varnel::Error with the failure's message, or "Il Perseus non risponde"
    // when the time passes. Only the first call does anything.
    void start(std::function<void()> start_sequence, std::function<void()> loop,
               std::chrono::milliseconds timeout, Report report);
    // Called by the start sequence once the source is streaming.
    void ready() { ready_.set(); }
    // Message of the failure that ended the thread, if any.
    std::optional<std::string> error() const;
    // Waits until the thread has ended; true at once when it never ran.
    bool wait_closed(std::chrono::milliseconds timeout) const;
    // Calls `stop` (which queues the thread's stop) and joins the thread,
    // when it runs.
    void stop_and_join(const std::function<void()>& stop);

  private:
    void run(const std::function<void()>& start_sequence, const std::function<void()>& loop);
    // Nothing is stopped or closed here: the receiver stays as the failure
    // left it.
    void fail(const std::string& message);

    Report report_;
    Event ready_;
    Event closed_;  // set when the thread ends, whichever way
    mutable std::mutex error_m_;
    std::optional<std::string> error_;  // error_m_; written before ready_ is set
    bool started_ = false;              // caller of start()
    std::thread thread_;
};

}  // namespace varnel
