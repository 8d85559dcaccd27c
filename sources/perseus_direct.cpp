/*
 * Runs a Perseus receiver on a device thread that owns the vendor library's handle and function
 * table. The start sequence loads the library, opens and configures the receiver, tunes it and
 * starts streaming; the command loop then takes queued requests until a stop arrives. Sample
 * buffers come in on the library's thread, are converted to complex blocks and go to the data
 * handler. The two threads meet in atomics: the buffer size must be set before streaming starts,
 * and the counters tell the loop whether any data came.
 */
#include "sources/perseus_direct.h"

#include <fmt/format.h>

#include "platform/error.h"
#include "sources/convert.h"

namespace varnel {

namespace {

using namespace std::chrono_literals;

// Also sets how often the loop wakes without a command, so the no-data check runs at most about a
// quarter of a second late.
constexpr auto COMMAND_WAIT = 250ms;
constexpr auto NO_DATA_AFTER = 4s;

using DataCallback = void(VARNEL_VENDOR_CALL*)(std::uint8_t* buffer, void* user);

// Looks up an export the source cannot work without. arg_bytes is the total size of the arguments
// at 4 bytes each, so StartAsyncInput with its three passes 12.
template <class F>
F required(const platform::Library& lib, const char* name, int arg_bytes) {
    return required_export<F>(lib, PERSEUS_USB_DLL, name, arg_bytes);
}

}  // namespace

IqBlock perseus_block(std::span<const std::uint8_t> raw, bool swap) {
    IqBlock block = to_complex(raw, SampleFormat::s24);
    // The pair is built from both old values before the assignment, so no temporary is needed:
    // 0.25 - 0.5j becomes -0.5 + 0.25j.
    if (swap)
        for (auto& s : block) s = {s.imag(), s.real()};
    return block;
}

// The library's calls, as the vendor exports them.
struct PerseusDirect::Api {
    int(VARNEL_VENDOR_CALL* GetDLLVersion)() = nullptr;  // optional export
    int(VARNEL_VENDOR_CALL* Open)() = nullptr;
    int(VARNEL_VENDOR_CALL* FirmwareDownload)(const char* file) = nullptr;
    int(VARNEL_VENDOR_CALL* FpgaConfig)(const char* name, const std::uint8_t* key) = nullptr;
    int(VARNEL_VENDOR_CALL* SetAttenuator)(int step) = nullptr;
    int(VARNEL_VENDOR_CALL* SetPreselector)(int filter) = nullptr;
    int(VARNEL_VENDOR_CALL* Sio)(const std::uint8_t* frame, int length) = nullptr;
    int(VARNEL_VENDOR_CALL* StartAsyncInput)(int size, DataCallback cb, void* user) = nullptr;
    int(VARNEL_VENDOR_CALL* StopAsyncInput)() = nullptr;
    int(VARNEL_VENDOR_CALL* Close)() = nullptr;

    explicit Api(const platform::Library& lib) {
        // Looked up directly rather than through required, since a null pointer is acceptable
        // here: start_sequence tests it and shows "?" as the version.
        GetDLLVersion = reinterpret_cast<decltype(GetDLLVersion)>(lib.symbol("GetDLLVersion", 0));
        Open = required<decltype(Open)>(lib, "Open", 0);
        FirmwareDownload = required<decltype(FirmwareDownload)>(lib, "FirmwareDownload", 4);
        FpgaConfig = required<decltype(FpgaConfig)>(lib, "FpgaConfig", 8);
        SetAttenuator = required<decltype(SetAttenuator)>(lib, "SetAttenuator", 4);
        SetPreselector = required<decltype(SetPreselector)>(lib, "SetPreselector", 4);
        Sio = required<decltype(Sio)>(lib, "Sio", 8);
        StartAsyncInput = required<decltype(StartAsyncInput)>(lib, "StartAsyncInput", 12);
        StopAsyncInput = required<decltype(StopAsyncInput)>(lib, "StopAsyncInput", 0);
        Close = required<decltype(Close)>(lib, "Close", 0);
    }
};

// The preamp choice goes into ctl once, here. The later steps change only FIFOEN, so DITHER and
// GAINHIGH stay as set across retunes and rate changes.
PerseusDirect::PerseusDirect(std::filesystem::path folder_, double lo_hz, long long rate,
                             OnIq on_iq, OnStatus on_status, OnRate on_rate, bool preamp, bool swap)
    // The device thread makes the folder the process's current directory, so
    // a relative folder would no longer name the same place afterwards.
    : folder(std::filesystem::absolute(folder_)),
      lo(static_cast<long long>(lo_hz)),
      rate_key(find_rate(rate) ? rate : 96000),
      ctl(static_cast<std::uint8_t>(DITHER | (preamp ? GAINHIGH : 0))),
      swap_iq(swap),
      center(lo_hz),
      on_iq_(std::move(on_iq)),
      on_status_(std::move(on_status)),
      on_rate_(std::move(on_rate)) {}

PerseusDirect::~PerseusDirect() {
    device.stop_and_join([this] { stop(); });
}

void PerseusDirect::start() {
    device.start([this] { start_sequence(); }, [this] { command_loop(); }, on_status_);
}

void PerseusDirect::set_swap(bool on) {
    swap_iq = on;
}

void PerseusDirect::show_gui() {
    on_status_("Con il driver diretto non c'è la finestra del Perseus: usa i comandi della pagina");
}

// ---------------------------------------------------------------- device thread

void PerseusDirect::start_sequence() {
    lib_ = load_vendor_library(
        folder, PERSEUS_USB_DLL,
        {{PERSEUS_USB_DLL, " (è nella cartella di CW Skimmer o del software Perseus)"}});
    api_ = std::make_unique<Api>(*lib_);

    const std::string version = api_->GetDLLVersion ? std::to_string(api_->GetDLLVersion()) : "?";
    // Zero means failure for Open and StartAsyncInput, but success for FirmwareDownload and
    // FpgaConfig.
    if (api_->Open() == 0)
        throw Error(
            "Perseus non trovato (Open). È acceso e collegato? CW Skimmer o un altro programma "
            "lo stanno usando?");
    // No file named: the library loads the firmware it carries.
    const int r = api_->FirmwareDownload(nullptr);
    on_status_(fmt::format("perseususb.dll versione {} · firmware -> {} (0 = ok)", version, r));

    // Must precede start_stream, which derives the buffer size from fs.
    fs = configure(rate_key);
    api_->SetAttenuator(0);
    const int fid = tune(static_cast<double>(lo.load()));
    // Announced before streaming starts, so the rate and centre are known by the time the first
    // block arrives.
    on_rate_(fs, center);
    start_stream();
    on_status_(fmt::format("Perseus attivo · {:.1f} kHz · centro {:.3f} · preselettore {}",
                           fs / 1000.0, center / 1000.0, fid));
    t0_ = std::chrono::steady_clock::now();
    device.ready();
}

// Loads the bitstream for a nominal rate and returns the rate it really runs at, which callers
// store in fs. Throws if the file is absent or the library refuses it.
double PerseusDirect::configure(long long rate) {
    const PerseusRate* row = find_rate(rate);
    if (!row) row = find_rate(96000);
    const std::string name = row->bitstream;
    std::error_code ec;
    // With ec the check does not throw: a file system error counts as a missing file and gives the
    // same message.
    if (!std::filesystem::exists(folder / (name + ".sbs"), ec))
        throw Error(fmt::format("Manca il file {}.sbs nella cartella {}", name, folder.string()));
    const FpgaKey key = read_fpga_key(folder, name);
    const int r = api_->FpgaConfig(name.c_str(), key.data());
    on_status_(fmt::format("FPGA {}.sbs -> {} (0 = ok)", name, r));
    if (r != 0)
        throw Error(fmt::format("Configurazione FPGA fallita ({}.sbs, codice {})", name, r));
    return row->actual;
}

// Drops any fraction of a hertz and reports the centre from the stored value, so 7050000.7 is sent
// and shown as 7050000. lo must be stored first, because send_sio reads it from there.
int PerseusDirect::tune(double hz) {
    lo = static_cast<long long>(hz);
    const int filter = preselector_for(lo);
    api_->SetPreselector(filter);
    send_sio();
    center = static_cast<double>(lo.load());
    return filter;
}

// The frame always carries the current control byte, so a retune while
// streaming keeps FIFOEN set.
void PerseusDirect::send_sio() {
    const auto frame = control_frame(ctl, static_cast<double>(lo.load()));
    api_->Sio(frame.data(), static_cast<int>(frame.size()));
}

// Starts input with FIFOEN clear and sets it only once the library has accepted the request.
// bufsize comes first because the callback, which is given no length, may run as soon as
// StartAsyncInput is called.
void PerseusDirect::start_stream() {
    bufsize = input_buffer_bytes(fs);
    ctl = static_cast<std::uint8_t>(ctl & ~FIFOEN);
    send_sio();
    // The library hands this pointer back with each buffer, so the object must outlive the stream.
    const int ok = api_->StartAsyncInput(static_cast<int>(bufsize.load()), &data_callback, this);
    on_status_(fmt::format("StartAsyncInput({}) -> {} (1 = ok)", bufsize.load(), ok));
    if (ok == 0) throw Error("Avvio dello streaming fallito (StartAsyncInput)");
    ctl = static_cast<std::uint8_t>(ctl | FIFOEN);
    send_sio();
}

// Reverses start_stream: FIFOEN is cleared before the input is stopped.
void PerseusDirect::stop_stream() {
    ctl = static_cast<std::uint8_t>(ctl & ~FIFOEN);
    send_sio();
    api_->StopAsyncInput();
}

void PerseusDirect::command_loop() {
    bool told_no_data = false;
    for (;;) {
        auto c = cmd_.pop_for(COMMAND_WAIT);
        // nsamp is never reset, so once any buffer has arrived this message can no longer appear,
        // even after a rate change.
        if (!told_no_data && nsamp.load() == 0 &&
            std::chrono::steady_clock::now() - t0_ > NO_DATA_AFTER) {
            told_no_data = true;
            on_status_("Ancora nessun dato dal Perseus dopo 4 s");
        }
        if (!c) continue;
        // Commands queued after a stop are not carried out, as the loop returns here.
        if (std::holds_alternative<device::Stop>(*c)) {
            stop_stream();
            api_->Close();
            return;
        } else if (const auto* t = std::get_if<device::Tune>(&*c)) {
            const int fid = tune(static_cast<double>(t->hz));
            on_rate_(fs, center);
            on_status_(fmt::format("Centro {:.3f} kHz · preselettore {}", center / 1000.0, fid));
        } else if (const auto* r = std::get_if<device::SetRate>(&*c)) {
            // An unknown rate, or the one already in use, leaves the stream running without a gap.
            if (!find_rate(r->nominal) || r->nominal == rate_key) continue;
            // The stream must be down before the bitstream and bufsize change, or a callback could
            // read a buffer with the wrong length. The tuning is then sent again with FIFOEN still
            // clear, and the new rate is announced before blocks at that rate arrive.
            stop_stream();
            rate_key = r->nominal;
            fs = configure(r->nominal);
            tune(static_cast<double>(lo.load()));
            on_rate_(fs, center);
            start_stream();
            on_status_(fmt::format("Campionamento {:.1f} kHz", fs / 1000.0));
        }
    }
}

// ---------------------------------------------------------------- callback

void VARNEL_VENDOR_CALL PerseusDirect::data_callback(std::uint8_t* buffer, void* user) noexcept {
    if (user) static_cast<PerseusDirect*>(user)->on_buffer(buffer);
}

// On the library's thread: one conversion (which is the copy out of the
// library's buffer), the optional swap and a hand-over that never waits.
void PerseusDirect::on_buffer(const std::uint8_t* buffer) noexcept {
    const std::size_t n = bufsize.load(std::memory_order_relaxed);
    if (!buffer || n == 0) return;
    // This function is noexcept, so an exception escaping from the conversion or a handler would
    // end the process.
    guard_data_callback(on_status_, [&] {
        nsamp.fetch_add(n / 6);
        // fetch_add returns the count before the addition, so only the first buffer sees 0 and is
        // announced.
        if (nblocks.fetch_add(1) == 0)
            on_status_(fmt::format("Primo blocco dal Perseus: {} campioni", n / 6));
        on_iq_(perseus_block(std::span<const std::uint8_t>(buffer, n),
                             swap_iq.load(std::memory_order_relaxed)));
    });
}

}  // namespace varnel
