#include "app/settings.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.h"
#include "sources/perseus_hw.h"
#include "sources/soapy.h"
#include "web/protocol.h"

namespace varnel {

namespace {

std::string utf8(const std::filesystem::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::tm local_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    return tm;
}

// How a settings file read.
struct Read {
    enum { absent, object, unusable, unreadable } kind = absent;
    Json values;
    std::string why;  // unusable, unreadable: the reason, in Italian
};

Read read_object(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) return {};
    if (std::filesystem::is_directory(st)) return {Read::unreadable, {}, "è una cartella"};
    const auto size = std::filesystem::file_size(p, ec);
    if (!ec && size > MAX_CFG_BYTES)
        return {Read::unusable, {}, fmt::format("{} byte, più di 1 MB", size)};
    errno = 0;
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        const int err = errno;
        return {Read::unreadable,
                {},
                err ? std::generic_category().message(err) : std::string("non si apre")};
    }
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        f.setstate(std::ios::badbit);
    }
    if (f.bad()) return {Read::unreadable, {}, "errore di lettura"};
    // nlohmann rejects invalid UTF-8 inside strings, as we want; a top level
    // other than an object is not usable as settings either.
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return {Read::unusable, {}, "non è JSON valido"};
    if (!j.is_object()) return {Read::unusable, {}, "non è un oggetto JSON"};
    return {Read::object, std::move(j), {}};
}

// A name beside `p` that says the file is damaged and when it was put aside;
// never one that exists already.
std::filesystem::path aside_name(const std::filesystem::path& p) {
    const std::tm tm = local_now();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string base = p.filename().string() + ".danneggiato-" + stamp;
    std::filesystem::path out = p.parent_path() / base;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(out, ec) && n < 1000; ++n)
        out = p.parent_path() / (base + "-" + std::to_string(n));
    return out;
}

}  // namespace

LoadedCfg load_cfg(const std::filesystem::path& dir) {
    LoadedCfg out;
    const auto main_file = dir / CFG_NAME;
    Read r = read_object(main_file);
    if (r.kind == Read::object) {
        out.values = std::move(r.values);
        return out;
    }
    if (r.kind == Read::unusable) {
        // Kept before anything can write over it: the user's band memories
        // and receiver folder may still be recovered from it by hand.
        const auto aside = aside_name(main_file);
        std::error_code ec;
        std::filesystem::rename(main_file, aside, ec);
        if (!ec) {
            out.notes.push_back(fmt::format(
                "Impostazioni danneggiate ({}): {} messo da parte come {}; riparto dalle "
                "impostazioni predefinite",
                r.why, utf8(main_file), utf8(aside)));
        } else {
            out.writable = false;
            out.notes.push_back(fmt::format(
                "Impostazioni danneggiate ({}): {} non si può mettere da parte ({}); riparto "
                "dalle impostazioni predefinite e non salvo le modifiche",
                r.why, utf8(main_file), ec.message()));
        }
    } else if (r.kind == Read::unreadable) {
        out.writable = false;
        out.notes.push_back(
            fmt::format("Impostazioni non leggibili ({}): {}; riparto dalle impostazioni "
                        "predefinite e non salvo le modifiche",
                        r.why, utf8(main_file)));
    }
    // The legacy file is only ever read, so a damaged one is simply passed over.
    Read old = read_object(dir / OLD_CFG_NAME);
    if (old.kind == Read::object) out.values = std::move(old.values);
    return out;
}

bool save_cfg(const std::filesystem::path& dir, const Json& cfg, std::string* why) {
    try {
        platform::replace_file_durably(dir / (std::string(CFG_NAME) + ".tmp"), dir / CFG_NAME,
                                       dump_pretty(cfg, platform::line_end()));
        return true;
    } catch (const std::system_error& e) {
        if (why) *why = e.code().message();
        return false;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

namespace {

// Frequencies the receiver can be tuned to or show: up to half its ADC clock.
constexpr double TOP_HZ = ADC_CLK / 2;

constexpr std::array<SettingRule, 17> RULES{{
    // Folder of the receiver's files; written by the live start-up.
    {"cartella", SettingKind::text, 0, 0, 0, 0, ""},
    // Centre to tune first; written at every rate report of a live source.
    {"lo", SettingKind::integer, 21025000, 0, 0, TOP_HZ, "Hz"},
    // Rate of the live receiver: for the direct source a key of its rate
    // table, for a SoapySDR device any rate up to the widest taken live (the
    // device's closest is used).
    {"campionamento", SettingKind::integer, 96000, 0, static_cast<double>(RATES.front().nominal),
     static_cast<double>(MAX_LIVE_RATE_HZ), "Hz"},
    {"preamp", SettingKind::boolean, 1, 0, 0, 1, ""},
    {"inverti_iq", SettingKind::boolean, 0, 0, 0, 1, ""},
    // Centre of a recording that stores none; 0 is unknown.
    {"file_center", SettingKind::number, 0, 0, 0, TOP_HZ, "Hz"},
    // DX at the first rate report; 0 (or absent) is the centre. A recording
    // that stores no centre is shown as offsets from 0, so its DX may lie
    // half the widest rate below it; the Hub holds a DX to the band actually
    // received once it is known.
    {"dx", SettingKind::number, 0, 0, -static_cast<double>(MAX_LIVE_RATE_HZ) / 2, TOP_HZ, "Hz"},
    // Width of the DX audio filter, kept as requested (the cfg's bw_rx shows
    // it); the engine applies it within its own limits (DxAudio::MIN_BW ...
    // MAX_BW). Only what no filter could mean is refused.
    {"filtro", SettingKind::number, 500, 0, 1, 100000, "Hz"},
    // Peak-to-noise magnitude ratio a bin must exceed to count as active:
    // below 1 every bin would, and far above the page's 2 to 12 only the
    // strongest signal still does.
    {"sensibilita", SettingKind::number, 5.0, 0, 1, 100, ""},
    // Listening window above the DX, lower edge first. A window past half the
    // widest rate lies outside every captured band.
    {"up", SettingKind::pair, 0.15, 10.0, 0, RATES.back().nominal / 2 / 1000.0, "kHz"},
    // SoapySDR device arguments of the last --soapy ("" is the first device
    // found); while present, a start without a recording or a Perseus option
    // opens that device.
    {"soapy", SettingKind::text, 0, 0, 0, 0, ""},
    // Fixed gain of a SoapySDR device without automatic gain; the device
    // clips it to its own range.
    {"guadagno", SettingKind::number, 20, 0, 0, 100, "dB"},
    // Antenna of a SoapySDR device that has several, by its SoapySDR name;
    // absent: the device's own choice.
    {"antenna", SettingKind::text, 0, 0, 0, 0, ""},
    // Band name to its memory: centre ("centro", Hz) and DX ("dx", Hz).
    {"memorie", SettingKind::object, 0, 0, 0, 0, ""},
    // Further names the page may be opened under (a reverse proxy, a name of
    // the home network), besides IP addresses, localhost and this machine's.
    {"nomi_host", SettingKind::texts, 0, 0, 0, 0, ""},
    // rigctld of the station transceiver, "host:port" (port 1 to 65535);
    // absent: no transceiver.
    {"rig", SettingKind::text, 0, 0, 0, 0, ""},
    // Whether the DX follows the transceiver's RX frequency.
    {"segui", SettingKind::boolean, 0, 0, 0, 1, ""},
}};

const Json* find(const Json& values, std::string_view key) {
    auto it = values.find(std::string(key));
    return it == values.end() ? nullptr : &*it;
}

}  // namespace

Settings::Settings(Json values) : values_(std::move(values)) {
    if (!values_.is_object()) values_ = Json::object();
}

const SettingRule& Settings::rule(std::string_view key) {
    for (const auto& s : RULES)
        if (s.key == key) return s;
    throw std::invalid_argument("no setting " + std::string(key));
}

std::span<const SettingRule> Settings::rules() {
    return RULES;
}

double Settings::number(std::string_view key) const {
    const double fallback = rule(key).fallback;
    const Json* v = find(values_, key);
    if (!v || v->is_null()) return fallback;
    try {
        const double d = take_float(*v);
        return std::isfinite(d) ? d : fallback;
    } catch (...) {
        return fallback;
    }
}

long long Settings::integer(std::string_view key) const {
    const auto fallback = static_cast<long long>(rule(key).fallback);
    const Json* v = find(values_, key);
    if (!v || v->is_null()) return fallback;
    try {
        return take_int(*v);
    } catch (...) {
        return fallback;
    }
}

bool Settings::boolean(std::string_view key) const {
    const Json* v = find(values_, key);
    if (!v) return rule(key).fallback != 0;
    return take_bool(*v);
}

std::optional<std::string> Settings::text(std::string_view key) const {
    rule(key);
    const Json* v = find(values_, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::vector<std::string> Settings::texts(std::string_view key) const {
    rule(key);
    std::vector<std::string> out;
    const Json* v = find(values_, key);
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::pair<double, double> Settings::pair(std::string_view key) const {
    const SettingRule& s = rule(key);
    const Json* v = find(values_, key);
    if (v && v->is_array() && v->size() == 2) {
        try {
            return {take_float((*v)[0]), take_float((*v)[1])};
        } catch (...) {
        }
    }
    return {s.fallback, s.fallback_hi};
}

void Settings::set(std::string_view key, Json value) {
    rule(key);
    values_[std::string(key)] = std::move(value);
    ++version_;
}

void Settings::set_memory(const std::string& band, Json record) {
    auto mem = values_.find("memorie");
    if (mem == values_.end() || !mem->is_object()) values_["memorie"] = Json::object();
    values_["memorie"][band] = std::move(record);
    ++version_;
}

Json SettingsFile::load() {
    lock_ = std::make_unique<platform::FileLock>(dir_ / LOCK_NAME);
    LoadedCfg got = load_cfg(dir_);
    notes_ = std::move(got.notes);
    if (lock_->state() == platform::FileLock::State::busy) {
        // Two programs saving into one folder would overwrite each other's
        // changes (and share the temporary file of a save).
        got.writable = false;
        notes_.push_back(
            fmt::format("La cartella {} è già in uso da un altro Varnel: non salvo le impostazioni",
                        utf8(dir_)));
    }
    std::lock_guard<std::mutex> g(m_);
    writable_ = got.writable;
    return std::move(got.values);
}

std::optional<std::string> SettingsFile::write(const Settings::Snapshot& s) {
    std::lock_guard<std::mutex> g(m_);
    if (!writable_ || s.version <= written_) return std::nullopt;
    std::string why;
    if (save_cfg(dir_, s.values, &why)) {
        written_ = s.version;
        failing_ = false;
        return std::nullopt;
    }
    if (failing_) return std::nullopt;
    failing_ = true;
    return fmt::format(
        "Impossibile salvare le impostazioni in {} ({}): le modifiche valgono fino "
        "alla chiusura",
        utf8(dir_ / CFG_NAME), why);
}

void Logger::log(const std::string& msg) {
    const std::tm tm = local_now();
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &tm);
    std::string line = stamp + msg;

    std::lock_guard<std::mutex> g(m_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    try {
        std::string eol = platform::line_end();
        std::string text;
        text.reserve(line.size() + 8);
        for (char c : line) {
            if (c == '\n')
                text += eol;
            else
                text += c;
        }
        text += eol;
        std::ofstream f(file_, std::ios::binary | std::ios::app);
        if (f) f.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (f) f.flush();
        if (!f) unwritable();
    } catch (...) {
        unwritable();
    }
}

void Logger::unwritable() {
    if (said_unwritable_) return;
    said_unwritable_ = true;
    const std::string why = "Impossibile scrivere il registro " + utf8(file_) +
                            ": le righe restano solo sulla console\n";
    std::fwrite(why.data(), 1, why.size(), stderr);
    std::fflush(stderr);
}

}  // namespace varnel
