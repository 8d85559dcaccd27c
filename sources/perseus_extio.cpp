#include "sources/perseus_extio.h"

#include <span>

#include <fmt/format.h>

#include "platform/error.h"
#include "sources/convert.h"

namespace varnel {

namespace {

using namespace std::chrono_literals;

constexpr auto LOOP_WAIT = 20ms;
constexpr auto MEASURE_FOR = 1500ms;
constexpr auto NO_DATA_AFTER = 4s;
constexpr auto RESTART_PAUSE = 300ms;
constexpr std::size_t TEXT_BUFFER = 64;  // bytes of InitHW's name and model buffers

constexpr int NOTICE_RATE = 100;    // the library's sampling rate changed
constexpr int NOTICE_CENTER = 101;  // the library's centre frequency changed

using DataCallback = void(VARNEL_C_CALL*)(int count, int status, float iq_offset, void* data);

template <class F>
F required(const platform::Library& lib, const char* name, int arg_bytes) {
    return required_export<F>(lib, PERSEUS_EXTIO_DLL, name, arg_bytes);
}

// The ExtIO callback carries no user pointer, and the library keeps a single
// callback for the whole process: the source it reaches is registered here.
// in_flight lets a source that goes away wait for a call already under way.
std::atomic<PerseusExtIO*> g_target{nullptr};
std::atomic<int> g_in_flight{0};

const ExtioType* default_type() {
    return find_type(5);
}

}  // namespace

// The library's calls as the ExtIO convention declares them.
struct PerseusExtIO::Api {
    void(VARNEL_VENDOR_CALL* SetCallback)(DataCallback cb) = nullptr;
    bool(VARNEL_VENDOR_CALL* InitHW)(char* name, char* model, int* type) = nullptr;
    bool(VARNEL_VENDOR_CALL* OpenHW)() = nullptr;
    long(VARNEL_VENDOR_CALL* GetHWSR)() = nullptr;
    int(VARNEL_VENDOR_CALL* StartHW)(long lo) = nullptr;
    long(VARNEL_VENDOR_CALL* GetHWLO)() = nullptr;
    int(VARNEL_VENDOR_CALL* SetHWLO)(long lo) = nullptr;
    void(VARNEL_VENDOR_CALL* StopHW)() = nullptr;
    void(VARNEL_VENDOR_CALL* CloseHW)() = nullptr;
    void(VARNEL_VENDOR_CALL* ShowGUI)() = nullptr;

    explicit Api(const platform::Library& lib) {
        SetCallback = required<decltype(SetCallback)>(lib, "SetCallback", 4);
        InitHW = required<decltype(InitHW)>(lib, "InitHW", 12);
        OpenHW = required<decltype(OpenHW)>(lib, "OpenHW", 0);
        GetHWSR = required<decltype(GetHWSR)>(lib, "GetHWSR", 0);
        StartHW = required<decltype(StartHW)>(lib, "StartHW", 4);
        GetHWLO = required<decltype(GetHWLO)>(lib, "GetHWLO", 0);
        SetHWLO = required<decltype(SetHWLO)>(lib, "SetHWLO", 4);
        StopHW = required<decltype(StopHW)>(lib, "StopHW", 0);
        CloseHW = required<decltype(CloseHW)>(lib, "CloseHW", 0);
        ShowGUI = required<decltype(ShowGUI)>(lib, "ShowGUI", 0);
    }
};

PerseusExtIO::PerseusExtIO(std::filesystem::path folder_, double lo_hz, OnIq on_iq,
                           OnStatus on_status, OnRate on_rate)
    // The device thread makes the folder the process's current directory, so
    // a relative folder would no longer name the same place afterwards.
    : folder(std::filesystem::absolute(folder_)),
      lo(static_cast<long long>(lo_hz)),
      center(lo_hz),
      fmt_box(default_type()),
      on_iq_(std::move(on_iq)),
      on_status_(std::move(on_status)),
      on_rate_(std::move(on_rate)) {}

PerseusExtIO::~PerseusExtIO() {
    device.stop_and_join([this] { stop(); });
    PerseusExtIO* self = this;
    g_target.compare_exchange_strong(self, nullptr);
    while (g_in_flight.load() != 0) std::this_thread::yield();
}

void PerseusExtIO::start() {
    device.start([this] { start_sequence(); }, [this] { message_loop(); }, on_status_);
}

// ---------------------------------------------------------------- device thread

void PerseusExtIO::start_sequence() {
    lib_ = load_vendor_library(
        folder, PERSEUS_EXTIO_DLL,
        {{PERSEUS_EXTIO_DLL}, {PERSEUS_USB_DLL, " (copiala dalla cartella del software Perseus)"}});
    api_ = std::make_unique<Api>(*lib_);

    char name[TEXT_BUFFER] = {};
    char model[TEXT_BUFFER] = {};
    int type = 0;
    fmt_box = default_type();
    // Registered before InitHW, so blocks and notices that come during the
    // initialisation already reach this source.
    g_target = this;
    api_->SetCallback(&data_callback);
    if (!api_->InitHW(name, model, &type))
        throw Error(
            "Perseus non trovato (InitHW). È acceso e collegato? Un altro programma lo sta "
            "usando?");
    const ExtioType* t = find_type(type);
    if (!t) throw Error(fmt::format("Formato campioni ExtIO non gestito: {}", type));
    fmt_box = t;
    if (!api_->OpenHW()) throw Error("Apertura del Perseus fallita (OpenHW)");

    const std::string name_text = text_from_buffer(name, TEXT_BUFFER);
    const std::string model_text = text_from_buffer(model, TEXT_BUFFER);
    const double sr0 = static_cast<double>(api_->GetHWSR());
    on_status_(fmt::format("Perseus: {} {}, formato {}, campionamento dichiarato {:.0f} Hz",
                           name_text, model_text, format_name(t->fmt), sr0));
    const int nb = api_->StartHW(static_cast<long>(lo.load()));
    on_status_(fmt::format("StartHW({}) -> {} campioni per blocco", lo.load(), nb));
    if (nb <= 0) throw Error("Avvio del Perseus fallito (StartHW)");

    const long hwlo = api_->GetHWLO();
    center = hwlo != 0 ? static_cast<double>(hwlo) : static_cast<double>(lo.load());
    const long sr = api_->GetHWSR();
    fs = sr > 0 ? static_cast<double>(sr) : sr0;
    if (!(fs > 0.0)) measure_rate();
    on_rate_(fs, center);
    on_status_(fmt::format("Perseus attivo: {} · {:.1f} kHz · centro {:.3f}",
                           model_text.empty() ? std::string("Perseus") : model_text, fs / 1000.0,
                           center / 1000.0));
    t_start_ = std::chrono::steady_clock::now();
    device.ready();
}

void PerseusExtIO::measure_rate() {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const std::uint64_t first = nsamp.load();
    // Blocks arrive whole, so counting the samples of a fixed time span is
    // off by up to a block: with blocks of a few thousand pairs that is more
    // than half the distance between 95238 and 96154. The samples that came
    // between the first and the last block of the span, over the time between
    // their arrivals, have no such error.
    std::optional<Arrival> a, b;
    // The library may deliver through this thread's messages or alertable
    // waits, so both keep going while the samples are counted.
    while (clock::now() - t0 < MEASURE_FOR) {
        platform::dispatch_pending_messages();
        platform::alertable_sleep(10ms);
        if (auto cur = latest_arrival(); cur && cur->nsamp > first) {
            if (!a) a = cur;
            b = cur;
        }
    }
    const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
    double measured = static_cast<double>(nsamp.load() - first) / seconds;
    if (a && b && b->nsamp > a->nsamp && b->ns > a->ns)
        measured =
            static_cast<double>(b->nsamp - a->nsamp) / (static_cast<double>(b->ns - a->ns) * 1e-9);
    fs = nearest_known_rate(measured);
    on_status_(fmt::format(
        "Campionamento non dichiarato dal driver: misurati {:.0f} campioni/s -> {:.0f} Hz",
        measured, fs.load()));
    if (!(fs > 0.0))
        throw Error(
            "Il Perseus non manda dati (0 campioni/s). Controlla che nessun altro programma lo "
            "stia usando.");
}

std::optional<PerseusExtIO::Arrival> PerseusExtIO::latest_arrival() const {
    for (;;) {
        const std::uint64_t s1 = arrival_seq_.load();
        if (s1 == 0) return std::nullopt;
        if (s1 % 2 != 0) {
            std::this_thread::yield();
            continue;
        }
        const Arrival a{arrival_nsamp_.load(), arrival_ns_.load()};
        if (arrival_seq_.load() == s1) return a;
    }
}

void PerseusExtIO::message_loop() {
    bool restarted = false;
    for (;;) {
        // Waits up to 20 ms for a window message or an alertable call, then
        // dispatches every pending message, so the settings window stays alive.
        platform::pump_messages(LOOP_WAIT);
        if (!restarted && nsamp.load() == 0 &&
            std::chrono::steady_clock::now() - t_start_ > NO_DATA_AFTER) {
            restarted = true;
            on_status_("Nessun dato dopo 4 s: riavvio lo streaming (StopHW/StartHW)");
            api_->StopHW();
            platform::alertable_sleep(RESTART_PAUSE);
            const int r = api_->StartHW(static_cast<long>(lo.load()));
            on_status_(fmt::format("StartHW di nuovo -> {}", r));
        }
        auto c = cmd_.try_pop();
        if (!c) continue;
        if (std::holds_alternative<device::Stop>(*c)) {
            api_->StopHW();
            api_->CloseHW();
            return;
        } else if (const auto* t = std::get_if<device::Tune>(&*c)) {
            api_->SetHWLO(static_cast<long>(t->hz));
            const long v = api_->GetHWLO();
            center = v != 0 ? static_cast<double>(v) : static_cast<double>(t->hz);
            lo = static_cast<long long>(center.load());
            on_rate_(fs, center);
        } else if (std::holds_alternative<device::CenterNotice>(*c)) {
            // 0 means the library cannot tell: the centre stays what it was
            // rather than becoming 0 Hz, which would misplace every frequency
            // and be saved as the tuning for the next start.
            const long v = api_->GetHWLO();
            if (v != 0) center = static_cast<double>(v);
            on_rate_(fs, center);
        } else if (std::holds_alternative<device::RateNotice>(*c)) {
            const long v = api_->GetHWSR();
            if (v > 0) fs = static_cast<double>(v);
            on_rate_(fs, center);
            on_status_(fmt::format("Campionamento: {:.1f} kHz", fs / 1000.0));
        } else if (std::holds_alternative<device::ShowGui>(*c)) {
            api_->ShowGUI();
        }
    }
}

// ---------------------------------------------------------------- callback

void VARNEL_C_CALL PerseusExtIO::data_callback(int count, int status, float, void* data) noexcept {
    g_in_flight.fetch_add(1);
    if (PerseusExtIO* p = g_target.load()) p->on_data(count, status, data);
    g_in_flight.fetch_sub(1);
}

// On whichever thread the library calls from (possibly the device thread
// inside a dispatch): count, convert, hand over, and turn notices into
// commands; never a library call, never a wait.
void PerseusExtIO::on_data(int count, int status, const void* data) noexcept {
    guard_data_callback(on_status_, [&] {
        if (count > 0 && data) {
            const ExtioType* t = fmt_box.load();
            const std::size_t bytes = static_cast<std::size_t>(count) * t->pair_bytes;
            const std::uint64_t total = nsamp.fetch_add(static_cast<std::uint64_t>(count)) +
                                        static_cast<std::uint64_t>(count);
            arrival_seq_.fetch_add(1);
            arrival_nsamp_.store(total);
            arrival_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
            arrival_seq_.fetch_add(1);
            if (nblocks.fetch_add(1) == 0)
                on_status_(fmt::format("Primo blocco dal Perseus: {} campioni", count));
            on_iq_(to_complex(
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), bytes),
                t->fmt));
        } else if (count < 0) {
            on_status_(fmt::format("Messaggio dal driver: stato {}", status));
            if (status == NOTICE_RATE)
                cmd_.try_push(device::RateNotice{});
            else if (status == NOTICE_CENTER)
                cmd_.try_push(device::CenterNotice{});
        }
    });
}

}  // namespace varnel
