#include "app/hub.h"

#include <cstdio>
#include <iostream>
#include <typeinfo>

#ifdef __GNUG__
#include <cxxabi.h>
#endif

#include <fmt/format.h>

#include "app/bands.h"
#include "app/pile_message.h"
#include "dsp/fft.h"
#include "dsp/rounding.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "web/access.h"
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

const char* source_kind_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::file:
            return "file";
        case SourceKind::soapy:
            return "soapy";
        default:
            return "perseus";
    }
}

SourceKind choose_source(const Args& a, const Settings& settings) {
    if (a.file) return SourceKind::file;
    if (a.soapy) return SourceKind::soapy;
    if (a.cartella || a.extio) return SourceKind::perseus;
    return settings.text("soapy") && soapy_available() ? SourceKind::soapy : SourceKind::perseus;
}

Hub::Hub(Args a, std::filesystem::path app, std::filesystem::path res)
    : args(std::move(a)),
      app_dir(std::move(app)),
      res_dir(std::move(res)),
      logger(app_dir / LOG_NAME),
      settings_file(app_dir),
      settings(settings_file.load()),
      src_kind(choose_source(args, settings)) {
    for (const auto& note : settings_file.notes()) log(note);
}

Hub::~Hub() {
    rig.reset();  // its reports call into this Hub
    stop_threads();
    flush_settings();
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

void Hub::stop_threads() {
    stopping_ = true;
    if (dsp_.joinable()) dsp_.join();
    if (diag_.joinable()) diag_.join();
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

void Hub::on_rate(double fs_hz, double center_hz) {
    // A rate report is never lost: the Hub would go on with the old centre,
    // and the page's frequencies and the transceiver's TX would be wrong. It
    // replaces a report still at the tail of the queue (applying two reports
    // in a row leaves what the second alone leaves), and it may go past the
    // queue's bound, which only client commands must respect: reports come
    // from the source, at the pace its device retunes.
    auto is_rate = [](const HubCommand& q) { return std::holds_alternative<RateCmd>(q); };
    cmd_q.push_merged(
        RateCmd{fs_hz, center_hz}, is_rate, [&](const HubCommand& q) { return !is_rate(q); },
        false);
}

// ---------------------------------------------------------------- settings

void Hub::store(std::string_view key, Json value) {
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        settings.set(key, std::move(value));
    }
    settings_changed = true;
}

void Hub::flush_settings() {
    if (!settings_changed.exchange(false)) return;
    Settings::Snapshot copy;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        copy = settings.snapshot();
    }
    save(copy);
}

// Cleared before the copy is taken: a change made meanwhile sets the flag
// again and is settled next time.
void Hub::settle(bool now) {
    if (!settings_changed.load()) return;
    auto t = std::chrono::steady_clock::now();
    if (!now && t - settled_ < SETTLE_EVERY) return;
    settled_ = t;
    flush_settings();
    post_cfg();
}

// ---------------------------------------------------------------- start-up

void Hub::start_source() {
    if (!args.file) return start_live_source();
    double centre;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        centre = given(args.centro) ? *args.centro * 1000.0 : settings.number("file_center");
    }
    auto wav = std::make_unique<WavFile>(
        std::filesystem::path(*args.file), centre, [this](IqBlock&& b) { on_iq(std::move(b)); },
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
    hooks.on_command = [this](const Json& c, const std::string& peer) {
        return on_command(c, peer);
    };
    hooks.host_names = machine_host_names(platform::host_names());
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        for (auto& n : settings.texts("nomi_host")) hooks.host_names.push_back(std::move(n));
    }
    hooks.log = [this](const std::string& line) { log(line); };
    hooks.welcome_more = [this] { return welcome_more(); };
    hooks.res_path = [this](const std::string& name) { return res_dir / name; };
    // Made before posting starts, so that every message has its one route
    // through the server; it listens only once the source has been tried.
    server = std::make_unique<Server>(io, std::move(hooks));
    loop = &io;
    start_threads();
    log(fmt::format("{} {} · {} {} bit · {}", APP, VERSION, runtime_name(),
                    platform::pointer_bits(), fftw_version()));
    try {
        start_source();
    } catch (const std::exception& e) {
        on_status(fmt::format("Errore: {}", e.what()));
    }
    start_rig();

    server->listen(static_cast<std::uint16_t>(args.porta));

    std::string url = fmt::format("http://localhost:{}/", server->port());
    std::string line = fmt::format("{} {}: apri {}", APP, VERSION, url);
    if (auto ip = local_ip())
        line += fmt::format("  (dal tablet: http://{}:{}/)", *ip, server->port());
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
        for (int i = 0; i < 20 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void Hub::dsp_loop() {
    using clock = std::chrono::steady_clock;
    auto last_send = clock::now();
    auto last_pile = last_send;
    std::vector<WaterfallRow> pend_rows;
    std::vector<AudioBlock> pend_audio;
    std::vector<WordEvent> pend_words;
    std::vector<ListenEvent> pend_listen;
    std::vector<WordTraits> pend_traits;

    auto apply_queued = [&] {
        while (auto c = cmd_q.try_pop()) apply(*c);
        settle(false);
        if (reset_pending_) {
            pend_rows.clear();
            pend_audio.clear();
            pend_words.clear();
            pend_listen.clear();
            pend_traits.clear();
            pile.reset();
            pattern.reset();
            pattern_sent.reset();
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
                std::move(p.traits.begin(), p.traits.end(), std::back_inserter(pend_traits));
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
        }
        feed_pile(pend_words, pend_traits, pend_listen, now - last_pile >= PILE_EVERY, last_pile,
                  now);
        pend_words.clear();
        pend_listen.clear();
        pend_traits.clear();
    }
}

void Hub::feed_pile(const std::vector<WordEvent>& words, const std::vector<WordTraits>& traits,
                    const std::vector<ListenEvent>& listen, bool list_due,
                    std::chrono::steady_clock::time_point& last_list,
                    std::chrono::steady_clock::time_point now) {
    // Only this thread writes the engine and the frequencies, so it reads
    // them unlocked.
    pile.feed(words, traits, listen,
              {engine->t(), center.value_or(0.0), dx_abs.value_or(0.0), engine->up_lo,
               engine->up_hi, engine->binhz});
    const std::vector<CheckedMark> marks = pile.take_marks();
    for (const CheckedMark& m : marks) pattern.add(m);
    const std::optional<ListenPrediction>& next = pattern.judge(engine->t()).next;
    const bool next_changed = next != pattern_sent;
    if (marks.empty() && !next_changed && !list_due) return;
    const bool list_changed = pile.take_changed();
    if (marks.empty() && !next_changed && !list_changed) return;
    Json list = Json::array();
    for (const Caller& c : pile.callers()) list.push_back(caller_record(c));
    Json out = Json::array();
    for (const CheckedMark& m : marks) out.push_back(mark_record(m));
    Json next_json = next_record(next);
    pattern_sent = next;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        pile_callers = list;
        for (const Json& m : out) pile_marks.push(m);
        pile_next = next_json;
    }
    last_list = now;
    post_json(pile_message(std::move(list), std::move(out), std::move(next_json)));
}

void Hub::send_rows(std::vector<WaterfallRow>& rows) {
    std::string msg = rows_message(rows);
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        for (auto& r : rows) rows_hist.push(std::make_shared<const WaterfallRow>(std::move(r)));
    }
    post_bin(std::move(msg));
}

// The DSP thread alone writes fs, center, dx_abs and engine, so it reads
// them here without the lock and takes the lock to write them. Building an
// engine (planning its transforms) and writing the settings file are slow and
// run outside the lock; every change is made in one locked step, and the cfg
// message that follows shows it.
void Hub::apply(const HubCommand& c) {
    std::visit(
        [&](const auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, RateCmd>) {
                apply_rate(cmd);
                return;
            } else {
                // The value was checked where it came in; saving and the cfg
                // message follow in settle, once for a run of commands.
                std::lock_guard<std::recursive_mutex> g(lock);
                if constexpr (std::is_same_v<T, DxCmd>) {
                    dx_abs = cmd.hz;
                    if (engine) engine->set_dx(*dx_abs - center.value_or(0.0));
                    settings.set("dx", *dx_abs);
                } else if constexpr (std::is_same_v<T, BwCmd>) {
                    settings.set("filtro", cmd.hz);
                    if (engine) engine->set_bw(cmd.hz);
                } else if constexpr (std::is_same_v<T, SnrCmd>) {
                    settings.set("sensibilita", cmd.v);
                    if (engine) engine->min_snr = cmd.v;
                } else if constexpr (std::is_same_v<T, UpCmd>) {
                    const double lo = std::min(cmd.lo, cmd.hi), hi = std::max(cmd.lo, cmd.hi);
                    if (engine) {
                        engine->up_lo = lo * 1000.0;
                        engine->up_hi = hi * 1000.0;
                    }
                    settings.set("up", Json::array({lo, hi}));
                }
                settings_changed = true;
            }
        },
        c);
}

double Hub::first_dx(double center_hz) {
    double d;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        d = given(args.dx) ? *args.dx * 1000.0 : settings.number("dx");
    }
    return d != 0.0 ? d : center_hz;
}

std::unique_ptr<Engine> Hub::make_engine(double fs_hz, double dx_off_hz) {
    std::pair<double, double> up;
    double bw, snr;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        up = settings.pair("up");
        bw = settings.number("filtro");
        snr = settings.number("sensibilita");
    }
    auto e = std::make_unique<Engine>(fs_hz, dx_off_hz);
    e->up_lo = up.first * 1000.0;
    e->up_hi = up.second * 1000.0;
    e->set_bw(bw);
    e->min_snr = snr;
    return e;
}

void Hub::apply_rate(const RateCmd& c) {
    log(fmt::format("campionamento {:.0f} Hz, centro {:.0f} Hz", c.fs, c.center));
    if (!(c.fs > 0)) {
        on_status("Campionamento sconosciuto: attendo i dati…");
        return;
    }
    const double dx = dx_abs ? *dx_abs : first_dx(c.center);
    const bool changed = !fs || *fs != c.fs;
    // Every engine, the first included, is made outside the lock: planning
    // the transforms of a wide rate takes long, and meanwhile pages are
    // welcomed with the state before the change ("not ready" before the
    // first one); the cfg message posted below shows the change.
    std::unique_ptr<Engine> other;
    if (changed || !engine) other = make_engine(c.fs, dx - c.center);
    std::optional<Settings::Snapshot> copy;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        dx_abs = dx;
        fs = c.fs;
        center = c.center;
        // The new engine replaces the old one, which goes with the samples it
        // had buffered, and is destroyed after the lock is released.
        if (other)
            std::swap(engine, other);
        else
            engine->set_dx(dx - c.center);
        rows_hist.clear();
        words_hist.clear();
        listen_hist.clear();
        pile_callers = Json::array();
        pile_marks.clear();
        pile_next = nullptr;
        if (src_kind != SourceKind::file) {
            settings.set("lo", static_cast<long long>(c.center));
            copy = settings.snapshot();
        }
    }
    // Products gathered before the change belong to the stream whose
    // histories were just emptied (and, for a new engine, to another width).
    reset_pending_ = true;
    other.reset();
    if (copy) save(*copy);
    post_cfg();
}

std::vector<Json> Hub::welcome_more() {
    std::vector<Json> more;
    if (rig) more.push_back(rig_msg());
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        Json marks = Json::array();
        for (const Json& m : pile_marks.items()) marks.push_back(m);
        more.push_back(pile_message(pile_callers, std::move(marks), pile_next));
    }
    // A damaged or unreadable settings file is told to every page that
    // opens, not only on the console, where the operator may not look.
    for (const auto& note : settings_file.notes()) more.push_back(status_message(note));
    return more;
}

// ---------------------------------------------------------------- diagnostics

void Hub::diag_thread() {
    std::uint64_t last = 0;
    std::uint64_t last_dropped = 0;
    for (;;) {
        for (int i = 0; i < 60; ++i) {
            if (!running()) return;
            std::this_thread::sleep_for(DIAG_EVERY / 60);
        }
        refusal_log.flush();
        answer_log.flush();
        std::optional<std::uint64_t> n, overflows;
        bool has_engine;
        std::string st;
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            n = src.nsamp();
            if (auto* s = src.soapy()) overflows = s->overflows.load();
            has_engine = engine != nullptr;
            st = status;
        }
        if (!n) {
            // A recording has no sample counter, but its blocks are lost all
            // the same when the DSP thread falls behind: say so, never in silence.
            const std::uint64_t d = dropped.load();
            if (d != last_dropped) {
                std::string text =
                    fmt::format("Calcolo in ritardo: persi {} blocchi di IQ in 3 s · {} in tutto",
                                d - last_dropped, d);
                last_dropped = d;
                log(text);
                post_json(status_message(text));
            }
            continue;
        }
        double rate = static_cast<double>(*n - last) / 3.0;
        last = *n;
        std::size_t q = iq_q.size();
        std::string line = fmt::format("dati: {:.1f} k campioni/s · coda {} · persi {} · motore {}",
                                       rate / 1000.0, q, dropped.load(), has_engine ? "sì" : "no");
        // Samples the device itself lost: counted here rather than told once
        // per report.
        if (overflows) line += fmt::format(" · overflow {}", *overflows);
        const std::string no_data = src_kind == SourceKind::soapy ? "Nessun dato dal ricevitore"
                                                                  : "Nessun dato dal Perseus";
        if (rate == 0.0) line = no_data + " · " + line;
        log(line);
        std::string text = rate != 0.0 ? st : no_data;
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
    m["bw"] = e.row_bin_hz();
    m["f0"] = e.row_f0_hz();
    m["rowdt"] = Engine::ROW_DT;
    m["arate"] = e.arate;
    m["up"] = Json::array({e.up_lo / 1000.0, e.up_hi / 1000.0});
    m["src"] = source_kind_name(src_kind);
    m["status"] = status;
    m["version"] = VERSION;
    m["rate_sel"] = settings.integer("campionamento");
    m["swap"] = settings.boolean("inverti_iq");
    m["bands"] = bands_member(settings.values());
    auto b = current_band(dx_abs, center);
    m["band"] = b ? Json(*b) : Json(nullptr);
    m["bw_rx"] = settings.number("filtro");
    m["snr"] = settings.number("sensibilita");
    return m;
}

void Hub::post_cfg() {
    std::lock_guard<std::recursive_mutex> g(lock);
    post_json(cfg_msg());
}

// `server` is set before `loop`, so whoever sees the loop sees the server.
void Hub::post_json(const Json& obj) {
    asio::io_context* io = loop.load();
    if (!io && !post_tap) return;
    OutMessagePtr msg = text_out(obj);
    if (post_tap) post_tap(*msg);
    if (io) server->post(std::move(msg));
}

void Hub::post_bin(std::string bytes) {
    asio::io_context* io = loop.load();
    if (!io && !post_tap) return;
    OutMessagePtr msg = binary_out(std::move(bytes));
    if (post_tap) post_tap(*msg);
    if (io) server->post(std::move(msg));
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
