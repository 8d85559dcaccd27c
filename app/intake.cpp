/*
 * Turns one client message into a typed command, a refusal or an ignored result. check_command
 * finds the command name, then a Reader fetches the fields and tests numbers against the range the
 * settings rules give. A field that fails leaves a Refusal in the Reader, which is returned in
 * place of the command. Nothing here carries a command out or keeps state between calls.
 */
#include "app/intake.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "app/settings.h"
#include "platform/error.h"
#include "web/protocol.h"

namespace varnel {

namespace {

// The value as JSON text, cut at a character boundary: a refusal must stay
// one short line however long the value was.
std::string shown(const Json& v) {
    std::string text;
    if (v.is_string()) {
        // Dumping a megabyte only to keep forty characters of it is waste.
        const auto& s = v.get_ref<const std::string&>();
        // A UTF-8 character takes at most four bytes, so this prefix still holds enough characters
        // for a long string to pass the limit below and get its ellipsis.
        text = dump_wire(Json(s.substr(0, SHOWN_VALUE * 4)));
    } else {
        text = dump_wire(v);
    }
    if (text.size() <= SHOWN_VALUE) return text;
    // dump_wire writes ASCII only, so any byte is a boundary.
    return text.substr(0, SHOWN_VALUE) + "…";
}

// A range bound as a person writes it: 40000000, 0.15, 125.
std::string bound(double v) {
    // 125.0 passes the floor test and prints as 125; 0.15 fails it and prints in the shortest form
    // that reads back the same.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
    return fmt::format("{}", v);
}

// Holds references to the message and the name, so it must not outlive either. A getter that
// returns nothing has always filled refusal first.
struct Reader {
    const Json& msg;
    const std::string& cmd;
    std::optional<Refusal> refusal;

    // Only the second text carries the offending value. A later call overwrites an earlier
    // refusal.
    void refuse(const std::string& why, const std::string& value) {
        refusal = Refusal{fmt::format("Comando {} rifiutato: {}", cmd, why),
                          fmt::format("comando {} rifiutato: {} · valore {}", cmd, why, value)};
    }

    const Json* field(const char* name) {
        auto it = msg.find(name);
        if (it == msg.end()) {
            refusal = Refusal{fmt::format("Comando {} rifiutato: manca il campo {}", cmd, name),
                              fmt::format("comando {} rifiutato: manca il campo {}", cmd, name)};
            return nullptr;
        }
        return &*it;
    }

    // name is the message field quoted in the refusal, key the setting whose rule applies: bw
    // sends hz but is held to the rule of filtro.
    bool in_range(const char* name, const Json& v, double x, std::string_view key) {
        const SettingRule& s = Settings::rule(key);
        if (s.allows(x)) return true;
        std::string unit = s.unit.empty() ? "" : " " + std::string(s.unit);
        refuse(
            fmt::format("{} fuori dall'intervallo {}…{}{}", name, bound(s.min), bound(s.max), unit),
            shown(v));
        return false;
    }

    // A number or a string holding a decimal number (the page sends numbers;
    // other clients may quote them), finite and inside the setting's range.
    std::optional<double> number(const char* name, std::string_view key) {
        const Json* v = field(name);
        if (!v) return std::nullopt;
        // NAN stands for failure, so a wrong type, a throw from take_float and an infinite result
        // all end in the one isfinite test.
        double x = NAN;
        if (v->is_number() || v->is_string()) {
            try {
                x = take_float(*v);
            } catch (const Error&) {
            }
        }
        if (!std::isfinite(x)) {
            refuse(fmt::format("{} non è un numero", name), shown(*v));
            return std::nullopt;
        }
        if (!in_range(name, *v, x, key)) return std::nullopt;
        return x;
    }

    // As number(), the fraction dropped toward zero.
    std::optional<long long> integer(const char* name, std::string_view key) {
        const Json* v = field(name);
        if (!v) return std::nullopt;
        std::optional<long long> n;
        if (v->is_number() || v->is_string()) {
            try {
                n = take_int(*v);
            } catch (const Error&) {
            }
        }
        if (!n) {
            refuse(fmt::format("{} non è un numero intero", name), shown(*v));
            return std::nullopt;
        }
        // The range is tested after the fraction is gone, so the value checked is the one the
        // command will carry.
        if (!in_range(name, *v, static_cast<double>(*n), key)) return std::nullopt;
        return n;
    }
};

}  // namespace

Intake check_command(const Json& msg) {
    if (!msg.is_object()) {
        std::string why = "il messaggio non è un oggetto JSON";
        return Refusal{"Comando rifiutato: " + why,
                       fmt::format("comando rifiutato: {} · valore {}", why, shown(msg))};
    }
    auto name = command_name(msg);
    if (!name) return Ignored{};
    const std::string& cmd = *name;
    Reader r{msg, cmd, std::nullopt};
    // Tests refusal before using the command, so the zeros that value_or puts in for a failed
    // field never leave this function.
    auto done = [&](auto command) -> Intake {
        if (r.refusal) return *r.refusal;
        return ClientCommand{std::move(command)};
    };

    if (cmd == "dx") {
        auto hz = r.number("hz", "dx");
        return done(DxCmd{hz.value_or(0)});
    }
    if (cmd == "bw") {
        auto hz = r.number("hz", "filtro");
        return done(BwCmd{hz.value_or(0)});
    }
    if (cmd == "snr") {
        auto v = r.number("v", "sensibilita");
        return done(SnrCmd{v.value_or(0)});
    }
    if (cmd == "up") {
        auto lo = r.number("lo", "up");
        std::optional<double> hi;
        // Read only when lo passed; otherwise a bad hi would replace the refusal about lo.
        if (!r.refusal) hi = r.number("hi", "up");
        return done(UpCmd{lo.value_or(0), hi.value_or(0)});
    }
    if (cmd == "lo") {
        auto hz = r.integer("hz", "lo");
        return done(LoCmd{hz.value_or(0)});
    }
    if (cmd == "rate") {
        auto hz = r.integer("hz", "campionamento");
        return done(SampleRateCmd{hz.value_or(0)});
    }
    if (cmd == "band") {
        const Json* v = r.field("band");
        // A null pointer means field() has set refusal, so the dereference holds.
        if (!v) return *r.refusal;
        // Band names are short strings; the page may also send the number.
        if (!(v->is_string() || v->is_number()) ||
            (v->is_string() && v->get_ref<const std::string&>().size() > MAX_BAND_NAME)) {
            r.refuse("band non è il nome di una banda", shown(*v));
            return *r.refusal;
        }
        return done(BandCmd{take_text(*v)});
    }
    if (cmd == "swap") {
        const Json* v = r.field("on");
        if (!v) return *r.refusal;
        // An explicit null is accepted while an absent field is refused; a string such as "true"
        // is refused too.
        if (!(v->is_boolean() || v->is_number() || v->is_null())) {
            r.refuse("on non è vero o falso", shown(*v));
            return *r.refusal;
        }
        return done(SwapCmd{take_bool(*v)});
    }
    if (cmd == "save") return ClientCommand{SaveCmd{}};
    if (cmd == "gui") return ClientCommand{GuiCmd{}};
    // A name not matched above, tx and segui included, gets no refusal.
    return Ignored{};
}

}  // namespace varnel
