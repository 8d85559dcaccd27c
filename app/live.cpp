// The live receiver: finding the Perseus folder or the SoapySDR device,
// building and starting the live source from the settings, and the client
// commands that only a live source understands (rate, swap, gui).
#include <cmath>

#include <fmt/format.h>

#include "app/hub.h"
#include "sources/perseus_folder.h"
#include "web/protocol.h"

namespace varnel {

void Hub::start_live_source() {
    if (src_kind == SourceKind::soapy) return start_soapy_source();
    std::filesystem::path folder;
    double lo;
    long long rate;
    bool preamp, swap;
    std::optional<std::string> saved_folder;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        saved_folder = settings.text("cartella");
        lo = settings.number("lo");
        rate = settings.integer("campionamento");
        preamp = settings.boolean("preamp");
        swap = settings.boolean("inverti_iq");
    }
    // Looks at the disk: outside the lock.
    folder = find_perseus_folder(args.cartella, saved_folder, app_dir, program_roots());
    // Loading the library makes the folder the process's current directory,
    // after which a relative path would name another place; the settings
    // keep a path that holds from any directory.
    folder = std::filesystem::absolute(folder);
    log(fmt::format("Cartella del Perseus: {}", folder.string()));
    if (folder.string() != app_dir.string()) store("cartella", folder.string());

    auto iq = [this](IqBlock&& b) { on_iq(std::move(b)); };
    auto report = [this](const std::string& t) { on_status(t); };
    auto rate_cb = [this](double f, double c) { on_rate(f, c); };
    if (args.extio) {
        auto s = std::make_unique<PerseusExtIO>(folder, lo, iq, report, rate_cb);
        PerseusExtIO* p = s.get();
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            src.any = std::move(s);
        }
        p->start();
    } else {
        auto s =
            std::make_unique<PerseusDirect>(folder, lo, rate, iq, report, rate_cb, preamp, swap);
        PerseusDirect* p = s.get();
        {
            std::lock_guard<std::recursive_mutex> g(lock);
            src.any = std::move(s);
        }
        p->start();
    }
}

void Hub::start_soapy_source() {
    SoapyConfig cfg;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        cfg.args = args.soapy ? *args.soapy : settings.text("soapy").value_or("");
        cfg.lo_hz = given(args.centro) ? *args.centro * 1000.0 : settings.number("lo");
        cfg.rate_hz = settings.integer("campionamento");
        cfg.gain_db = settings.number("guadagno");
        cfg.antenna = settings.text("antenna").value_or("");
        cfg.swap_iq = settings.boolean("inverti_iq");
    }
    log(fmt::format("Ricevitore SoapySDR: {}", cfg.args.empty() ? "il primo trovato" : cfg.args));
    if (args.soapy) store("soapy", *args.soapy);
    auto s = std::make_unique<Soapy>(
        std::move(cfg), [this](IqBlock&& b) { on_iq(std::move(b)); },
        [this](const std::string& t) { on_status(t); },
        [this](double f, double c) { on_rate(f, c); });
    Soapy* p = s.get();
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        src.any = std::move(s);
    }
    p->start();
}

// The source is set once at start-up and never replaced, so the pointers
// taken under the lock stay valid after it.

void Hub::rate_command(long long hz) {
    PerseusDirect* d;
    Soapy* s;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        d = src.direct();
        s = src.soapy();
    }
    if (s) {
        store("campionamento", hz);
        s->set_rate(hz);
        return;
    }
    if (!d) return;
    // Kept even when the receiver ignores it (not a known rate, or the
    // current one): the next start falls back to 96000 for an unknown one.
    store("campionamento", hz);
    d->set_rate(hz);
}

void Hub::swap_command(bool on) {
    PerseusDirect* d;
    Soapy* s;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        d = src.direct();
        s = src.soapy();
    }
    if (!d && !s) return;
    store("inverti_iq", on);
    if (d) d->set_swap(on);
    if (s) s->set_swap(on);
}

void Hub::gui_command() {
    PerseusDirect* d;
    PerseusExtIO* e;
    Soapy* s;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        d = src.direct();
        e = src.extio();
        s = src.soapy();
    }
    if (d) d->show_gui();
    if (e) e->show_gui();
    if (s) s->show_gui();
}

}  // namespace varnel
