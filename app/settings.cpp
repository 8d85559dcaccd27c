#include "app/settings.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "platform/platform.h"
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

double cfg_double(const Json& cfg, const char* key, double fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->is_null()) return fallback;
    try {
        double v = take_float(*it);
        return std::isfinite(v) ? v : fallback;
    } catch (...) {
        return fallback;
    }
}

long long cfg_int(const Json& cfg, const char* key, long long fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->is_null()) return fallback;
    try {
        return take_int(*it);
    } catch (...) {
        return fallback;
    }
}

bool cfg_bool(const Json& cfg, const char* key, bool fallback) {
    auto it = cfg.find(key);
    if (it == cfg.end()) return fallback;
    return take_bool(*it);
}

std::optional<std::string> cfg_text(const Json& cfg, const char* key) {
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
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
