#include "app/settings.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "dsp/audio.h"
#include "platform/platform.h"
#include "sources/perseus_hw.h"
#include "web/protocol.h"

namespace varnel {

namespace {

std::optional<Json> read_object(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    // nlohmann rejects invalid UTF-8 inside strings, as we want; a top level
    // other than an object is not usable as settings either.
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

Json load_cfg(const std::filesystem::path& dir) {
    for (const char* name : {CFG_NAME, OLD_CFG_NAME}) {
        if (auto j = read_object(dir / name)) return *j;
    }
    return Json::object();
}

bool save_cfg(const std::filesystem::path& dir, const Json& cfg) {
    try {
        auto target = dir / CFG_NAME;
        auto tmp = dir / (std::string(CFG_NAME) + ".tmp");
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            if (!f) return false;
            f << dump_pretty(cfg, platform::line_end());
            f.flush();
            if (!f) {
                f.close();
                std::error_code ec;
                std::filesystem::remove(tmp, ec);
                return false;
            }
        }
        std::error_code ec;
        std::filesystem::rename(tmp, target, ec);
        if (ec) {
            std::filesystem::remove(tmp, ec);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// Frequencies the receiver can be tuned to or show: up to half its ADC clock.
constexpr double TOP_HZ = ADC_CLK / 2;

constexpr std::array<SettingSpec, 13> SPECS{{
    // Folder of the receiver's files; written by the live start-up.
    {"cartella", SettingKind::text, 0, 0, 0, 0, ""},
    // Centre to tune first; written at every rate report of a live source.
    {"lo", SettingKind::integer, 21025000, 0, 0, TOP_HZ, "Hz"},
    // Nominal rate of the direct source: a key of the rate table.
    {"campionamento", SettingKind::integer, 96000, 0, static_cast<double>(RATES.front().nominal),
     static_cast<double>(RATES.back().nominal), "Hz"},
    {"preamp", SettingKind::boolean, 1, 0, 0, 1, ""},
    {"inverti_iq", SettingKind::boolean, 0, 0, 0, 1, ""},
    // Centre of a recording that stores none; 0 is unknown.
    {"file_center", SettingKind::number, 0, 0, 0, TOP_HZ, "Hz"},
    // DX at the first rate report; 0 (or absent) is the centre.
    {"dx", SettingKind::number, 0, 0, 0, TOP_HZ, "Hz"},
    // Width of the DX audio filter, as requested; the engine applies it
    // within these limits.
    {"filtro", SettingKind::number, 500, 0, DxAudio::MIN_BW, DxAudio::MAX_BW, "Hz"},
    // Peak-to-noise magnitude ratio a bin must exceed to count as active:
    // below 1 every bin would, and far above the page's 2 to 12 only the
    // strongest signal still does.
    {"sensibilita", SettingKind::number, 5.0, 0, 1, 100, ""},
    // Listening window above the DX, lower edge first. A window past half the
    // widest rate lies outside every captured band.
    {"up", SettingKind::pair, 0.15, 10.0, 0, RATES.back().nominal / 2 / 1000.0, "kHz"},
    // Band name to its memory: centre ("centro", Hz) and DX ("dx", Hz).
    {"memorie", SettingKind::object, 0, 0, 0, 0, ""},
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

const SettingSpec& Settings::spec(std::string_view key) {
    for (const auto& s : SPECS)
        if (s.key == key) return s;
    throw std::invalid_argument("no setting " + std::string(key));
}

std::span<const SettingSpec> Settings::specs() {
    return SPECS;
}

double Settings::number(std::string_view key) const {
    const double fallback = spec(key).fallback;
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
    const auto fallback = static_cast<long long>(spec(key).fallback);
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
    if (!v) return spec(key).fallback != 0;
    return take_bool(*v);
}

std::optional<std::string> Settings::text(std::string_view key) const {
    spec(key);
    const Json* v = find(values_, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::pair<double, double> Settings::pair(std::string_view key) const {
    const SettingSpec& s = spec(key);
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
    spec(key);
    values_[std::string(key)] = std::move(value);
    ++version_;
}

void Settings::set_memory(const std::string& band, Json record) {
    auto mem = values_.find("memorie");
    if (mem == values_.end() || !mem->is_object()) values_["memorie"] = Json::object();
    values_["memorie"][band] = std::move(record);
    ++version_;
}

void SettingsFile::write(const Settings::Snapshot& s) {
    std::lock_guard<std::mutex> g(m_);
    if (s.version <= written_) return;
    if (save_cfg(dir_, s.values)) written_ = s.version;
}

void Logger::log(const std::string& msg) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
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
    } catch (...) {
    }
}

}  // namespace varnel
