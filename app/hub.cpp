#include "app/hub.h"

#include <fftw3.h>

#include <cstdio>
#include <iostream>
#include <typeinfo>

#ifdef __GNUG__
#include <cxxabi.h>
#endif

#include <fmt/format.h>

#include "app/bands.h"
#include "dsp/rounding.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "web/protocol.h"

namespace varnel {

namespace {

std::string type_name(const std::type_info& ti) {
#ifdef __GNUG__
    int status = 0;
    char* s = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
    if (status == 0 && s) {
        std::string out(s);
        std::free(s);
        return out;
    }
#endif
    return ti.name();
}

std::string runtime_name() {
#if defined(__clang__)
    return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    return fmt::format("MSVC {}", _MSC_VER);
#else
    return "C++";
#endif
}

}  // namespace

Hub::Hub(Args a, std::filesystem::path app, std::filesystem::path res)
    : args(std::move(a)),
      app_dir(std::move(app)),
      res_dir(std::move(res)),
      logger(app_dir / LOG_NAME),
      cfg(load_cfg(app_dir)),
      src_kind(args.file ? "file" : "perseus") {}

Hub::~Hub() {
    stopping_ = true;
    if (dsp_.joinable()) dsp_.join();
    if (diag_.joinable()) diag_.join();
    // A live source's device thread reports through this Hub while it
    // stops: it is ended here, while every member is still alive.
    Source gone;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        src.stop();
        gone.any = std::move(src.any);
        src.any = std::monostate{};
    }
}

// ---------------------------------------------------------------- callbacks

void Hub::on_iq(IqBlock&& block) {
    if (!iq_q.try_push(std::move(block))) dropped.fetch_add(1, std::memory_order_relaxed);
}

void Hub::on_status(const std::string& text) {
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        status = text;
    }
    log(text);
    post_json(status_message(text));
}

void Hub::on_rate(double fs_hz, double center_hz) { cmd_q.try_push(RateCmd{fs_hz, center_hz}); }

// ---------------------------------------------------------------- settings

void Hub::save() { save_cfg(app_dir, cfg); }

double Hub::setting_filtro() {
    std::lock_guard<std::recursive_mutex> g(lock);
    return cfg_double(cfg, "filtro", 500.0);
}

double Hub::setting_sensibilita() {
    std::lock_guard<std::recursive_mutex> g(lock);
    return cfg_double(cfg, "sensibilita", 5.0);
}

std::pair<double, double> Hub::setting_up() {
    std::lock_guard<std::recursive_mutex> g(lock);
    std::pair<double, double> up{0.15, 10.0};
    auto it = cfg.find("up");
    if (it != cfg.end() && it->is_array() && it->size() == 2) {
        try {
            up = {take_float((*it)[0]), take_float((*it)[1])};
        } catch (...) {
            up = {0.15, 10.0};
        }
    }
    return up;
}

// ---------------------------------------------------------------- start-up

void Hub::start_source() {
    if (!args.file) return start_live_source();
    double centre = given(args.centro) ? *args.centro * 1000.0
                                       : cfg_double(cfg, "file_center", 0.0);
    auto wav = std::make_unique<WavFile>(
        std::filesystem::path(*args.file), centre,
        [this](IqBlock&& b) { on_iq(std::move(b)); },
        [this](const std::string& t) { on_status(t); });
    WavFile* w = wav.get();
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        src.any = std::move(wav);
    }
    if (!given(args.centro) && w->center == 0.0) {
        on_status(
            "Frequenza centrale sconosciuta: usa --centro (kHz). Mostro gli scostamenti dal "
            "centro.");
    }
    // Queued before playback starts, so the engine exists for the first block.
    on_rate(w->fs, w->center);
    w->start();
    on_status(fmt::format("Riproduzione: {} · {:.1f} kHz · {:.0f} s",
                          std::filesystem::path(*args.file).filename().string(), w->fs / 1000.0,
                          w->duration));
}

void Hub::start_threads() {
    if (dsp_.joinable()) return;
    dsp_ = std::thread([this] { dsp_thread(); });
    diag_ = std::thread([this] { diag_thread(); });
}

asio::awaitable<void> Hub::main() {
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    loop = &io;
    start_threads();
    log(fmt::format("{} {} · {} {} bit · {}", APP, VERSION, runtime_name(),
                    platform::pointer_bits(), fftwf_version));
    try {
        start_source();
    } catch (const std::exception& e) {
        on_status(fmt::format("Errore: {}", e.what()));
    }

    ServerHooks hooks;
    hooks.welcome_cfg = [this] { return cfg_msg(); };
    hooks.copy_rows = [this] {
        std::lock_guard<std::recursive_mutex> g(lock);
        return rows_hist.copy();
    };
    hooks.copy_events = [this] {
        std::lock_guard<std::recursive_mutex> g(lock);
        return std::make_pair(words_hist.copy(), listen_hist.copy());
    };
    hooks.on_command = [this](const Json& c) { on_command(c); };
    hooks.res_path = [this](const std::string& name) { return res_dir / name; };
    server = std::make_unique<Server>(io, std::move(hooks));
    server->listen(static_cast<std::uint16_t>(args.porta));

    std::string url = fmt::format("http://localhost:{}/", server->port());
    std::string line = fmt::format("{} {}: apri {}", APP, VERSION, url);
    if (auto ip = local_ip()) line += fmt::format("  (dal tablet: http://{}:{}/)", *ip, server->port());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (!args.no_browser) platform::open_browser(url);

    asio::steady_timer forever(io, asio::steady_timer::time_point::max());
    for (;;) co_await forever.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------- DSP thread

void Hub::dsp_thread() {
    while (running()) {
        try {
            dsp_loop();
        } catch (const std::exception& e) {
            log(fmt::format("ERRORE nel calcolo:\n{}: {}", type_name(typeid(e)), e.what()));
            post_json(status_message("Errore nel calcolo: vedi varnel.log"));
        } catch (...) {
            log("ERRORE nel calcolo:\neccezione sconosciuta");
            post_json(status_message("Errore nel calcolo: vedi varnel.log"));
        }
        for (int i = 0; i < 20 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void Hub::dsp_loop() {
    using clock = std::chrono::steady_clock;
    auto last_send = clock::now();
    std::vector<WaterfallRow> pend_rows;
    std::vector<AudioBlock> pend_audio;
    std::vector<WordEvent> pend_words;
    std::vector<ListenEvent> pend_listen;

    auto apply_queued = [&] {
        while (auto c = cmd_q.try_pop()) apply(*c);
        if (reset_pending_) {
            pend_rows.clear();
            pend_audio.clear();
            pend_words.clear();
            pend_listen.clear();
            reset_pending_ = false;
        }
    };

    while (running()) {
        apply_queued();

        if (auto first = iq_q.pop_for(IQ_WAIT)) {
            // A recording queues its rate just before its first block, maybe
            // while this thread already waits for IQ: the rate goes first, so
            // that no block is discarded for want of an engine.
            if (!engine) apply_queued();
            // Only this thread replaces the engine, so it may read it unlocked.
            if (engine) {
                joined_.assign(first->begin(), first->end());
                for (std::size_t n = 1; n < MAX_BATCH_BLOCKS; ++n) {
                    auto more = iq_q.try_pop();
                    if (!more) break;
                    joined_.insert(joined_.end(), more->begin(), more->end());
                }
                if (before_feed) before_feed(joined_.size());
                engine->feed(joined_);
                Products p = engine->take();
                std::move(p.rows.begin(), p.rows.end(), std::back_inserter(pend_rows));
                std::move(p.audio.begin(), p.audio.end(), std::back_inserter(pend_audio));
                std::move(p.words.begin(), p.words.end(), std::back_inserter(pend_words));
                std::move(p.listen.begin(), p.listen.end(), std::back_inserter(pend_listen));
            }
        }

        auto now = clock::now();
        if (now - last_send < FLUSH_EVERY || !engine) continue;
        last_send = now;
        if (!pend_rows.empty()) {
            send_rows(pend_rows);
            pend_rows.clear();
        }
        if (!pend_audio.empty()) {
            post_bin(audio_message(pend_audio));
            pend_audio.clear();
        }
        if (!pend_words.empty() || !pend_listen.empty()) {
            std::lock_guard<std::recursive_mutex> g(lock);
            double c = center.value_or(0.0);
            for (auto& w : pend_words) {
                w.fa = round_decimals(c + w.f, 1);
                words_hist.push(w);
            }
            for (auto& l : pend_listen) {
                l.fa = round_decimals(c + l.f, 1);
                listen_hist.push(l);
            }
            post_json(ev_message(pend_words, pend_listen));
            pend_words.clear();
            pend_listen.clear();
        }
    }
}

void Hub::send_rows(std::vector<WaterfallRow>& rows) {
    std::string msg = rows_message(rows);
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        for (auto& r : rows) rows_hist.push(std::make_shared<const WaterfallRow>(std::move(r)));
    }
    post_bin(std::move(msg));
}

void Hub::apply(const HubCommand& c) {
    std::lock_guard<std::recursive_mutex> g(lock);
    std::visit(
        [&](const auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, RateCmd>) {
                apply_rate(cmd);
            } else if constexpr (std::is_same_v<T, DxCmd>) {
                dx_abs = cmd.hz;
                if (engine) engine->set_dx(*dx_abs - center.value_or(0.0));
                cfg["dx"] = *dx_abs;
                save();
                post_json(cfg_msg());
            } else if constexpr (std::is_same_v<T, BwCmd>) {
                cfg["filtro"] = cmd.hz;
                save();
                if (engine) engine->set_bw(cmd.hz);
                post_json(cfg_msg());
            } else if constexpr (std::is_same_v<T, SnrCmd>) {
                cfg["sensibilita"] = cmd.v;
                save();
                if (engine) engine->min_snr = cmd.v;
                post_json(cfg_msg());
            } else if constexpr (std::is_same_v<T, UpCmd>) {
                double a = take_float(cmd.lo), b = take_float(cmd.hi);
                double lo = std::min(a, b), hi = std::max(a, b);
                if (engine) {
                    engine->up_lo = lo * 1000.0;
                    engine->up_hi = hi * 1000.0;
                }
                cfg["up"] = Json::array({lo, hi});
                save();
                post_json(cfg_msg());
            }
        },
        c);
}

void Hub::apply_rate(const RateCmd& c) {
    log(fmt::format("campionamento {:.0f} Hz, centro {:.0f} Hz", c.fs, c.center));
    if (!(c.fs > 0)) {
        on_status("Campionamento sconosciuto: attendo i dati…");
        return;
    }
    if (!dx_abs) {
        double d = given(args.dx) ? *args.dx * 1000.0 : cfg_double(cfg, "dx", 0.0);
        dx_abs = d != 0.0 ? d : c.center;
    }
    bool changed = !fs || *fs != c.fs;
    fs = c.fs;
    center = c.center;
    if (changed || !engine) {
        auto e = std::make_unique<Engine>(c.fs, *dx_abs - c.center);
        auto [lo, hi] = setting_up();
        e->up_lo = lo * 1000.0;
        e->up_hi = hi * 1000.0;
        e->set_bw(setting_filtro());
        e->min_snr = setting_sensibilita();
        engine = std::move(e);
    } else {
        engine->set_dx(*dx_abs - c.center);
    }
    rows_hist.clear();
    words_hist.clear();
    listen_hist.clear();
    // Products gathered before the change belong to the stream whose
    // histories were just emptied (and, for a new engine, to another width).
    reset_pending_ = true;
    if (src_kind == "perseus") {
        cfg["lo"] = static_cast<long long>(c.center);
        save();
    }
    post_json(cfg_msg());
}

// ---------------------------------------------------------------- diagnostics

void Hub::diag_thread() {
    std::uint64_t last = 0;
    for (;;) {
        for (int i = 0; i < 60; ++i) {
            if (!running()) return;
            std::this_thread::sleep_for(DIAG_EVERY / 60);
        }
        std::optional<std::uint64_t> n;
        bool has_engine;
        std::string st;
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            n = src.nsamp();
            has_engine = engine != nullptr;
            st = status;
        }
        if (!n) continue;
        double rate = static_cast<double>(*n - last) / 3.0;
        last = *n;
        std::size_t q = iq_q.size();
        std::string line = fmt::format("dati: {:.1f} k campioni/s · coda {} · persi {} · motore {}",
                                       rate / 1000.0, q, dropped.load(), has_engine ? "sì" : "no");
        if (rate == 0.0) line = "Nessun dato dal Perseus · " + line;
        log(line);
        std::string text = rate != 0.0 ? st : std::string("Nessun dato dal Perseus");
        post_json(status_message(fmt::format("{} · {:.0f} k/s", text, rate / 1000.0)));
    }
}

// ---------------------------------------------------------------- messages

Json Hub::cfg_msg() {
    std::lock_guard<std::recursive_mutex> g(lock);
    Json m = Json::object();
    m["type"] = "cfg";
    if (!engine) {
        m["ready"] = false;
        m["status"] = status;
        return m;
    }
    const Engine& e = *engine;
    m["ready"] = true;
    m["fs"] = e.fs;
    m["center"] = center.value_or(0.0);
    m["dx"] = dx_abs.value_or(0.0);
    m["nbins"] = e.nbins_out;
    m["bw"] = e.binhz * e.pool;
    m["f0"] = (-e.nfft / 2.0 + (e.pool - 1) / 2.0) * e.binhz;
    m["rowdt"] = 0.01;
    m["arate"] = e.arate;
    m["up"] = Json::array({e.up_lo / 1000.0, e.up_hi / 1000.0});
    m["src"] = src_kind;
    m["status"] = status;
    m["version"] = VERSION;
    m["rate_sel"] = cfg_int(cfg, "campionamento", 96000);
    m["swap"] = cfg_bool(cfg, "inverti_iq", false);
    m["bands"] = bands_member(cfg);
    auto b = current_band(dx_abs, center);
    m["band"] = b ? Json(*b) : Json(nullptr);
    m["bw_rx"] = cfg_double(cfg, "filtro", 500.0);
    m["snr"] = cfg_double(cfg, "sensibilita", 5.0);
    return m;
}

void Hub::post_json(const Json& obj) {
    asio::io_context* io = loop.load();
    if (!io && !post_tap) return;
    auto msg = std::make_shared<OutMessage>(OutMessage{false, dump_wire(obj)});
    if (post_tap) post_tap(*msg);
    if (io) asio::post(*io, [this, msg] { broadcast(msg); });
}

void Hub::post_bin(std::string bytes) {
    asio::io_context* io = loop.load();
    if (!io && !post_tap) return;
    auto msg = std::make_shared<OutMessage>(OutMessage{true, std::move(bytes)});
    if (post_tap) post_tap(*msg);
    if (io) asio::post(*io, [this, msg] { broadcast(msg); });
}

void Hub::broadcast(OutMessagePtr msg) {
    if (server) server->broadcast(std::move(msg));
}

// ---------------------------------------------------------------- helpers

std::optional<std::string> local_ip() {
    try {
        asio::io_context io;
        asio::ip::udp::socket s(io);
        s.connect(asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.1"), 9));
        return s.local_endpoint().address().to_string();
    } catch (...) {
        return std::nullopt;
    }
}

std::filesystem::path resource_dir(const std::filesystem::path& app_dir) {
    std::error_code ec;
    auto res = app_dir / "res";
    if (std::filesystem::is_directory(res, ec)) return res;
    return app_dir;
}

}  // namespace varnel
