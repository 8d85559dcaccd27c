#pragma once
// The settings file (varnel.json, with halvick.json read as a fallback) and
// the log (varnel.log), both in the program folder.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "web/json.h"

namespace varnel {

inline constexpr const char* CFG_NAME = "varnel.json";
inline constexpr const char* OLD_CFG_NAME = "halvick.json";
inline constexpr const char* LOG_NAME = "varnel.log";

// The first of varnel.json and halvick.json in `dir` that reads as a JSON
// object; an empty object when neither does.
Json load_cfg(const std::filesystem::path& dir);

// Writes the whole settings object to varnel.json in `dir`, through a
// temporary file that replaces it, so a failed write never leaves a truncated
// file. Failures are ignored; returns whether the file was written.
bool save_cfg(const std::filesystem::path& dir, const Json& cfg);

// Settings values as the program reads them: numbers, true/false and
// numeric strings count as numbers (a hand-edited file may hold any of
// them); anything else, and an absent key, gives the default.
double cfg_double(const Json& cfg, const char* key, double fallback);
long long cfg_int(const Json& cfg, const char* key, long long fallback);
bool cfg_bool(const Json& cfg, const char* key, bool fallback);
std::optional<std::string> cfg_text(const Json& cfg, const char* key);

// Appends one entry per call to the log file and prints it on the console.
class Logger {
public:
    explicit Logger(std::filesystem::path file) : file_(std::move(file)) {}
    // "%H:%M:%S message"; line breaks inside the message become the
    // platform's line ends in the file. Failures to write the file are ignored.
    void log(const std::string& msg);
    const std::filesystem::path& path() const { return file_; }

private:
    std::filesystem::path file_;
    std::mutex m_;  // serialises entries from every thread
};

}  // namespace varnel
