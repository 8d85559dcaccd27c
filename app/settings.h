#pragma once
// The settings (varnel.json, with halvick.json read as a fallback) and the
// log (varnel.log), both in the program folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "web/json.h"

namespace varnel {

inline constexpr const char* CFG_NAME = "varnel.json";
inline constexpr const char* OLD_CFG_NAME = "halvick.json";
inline constexpr const char* LOG_NAME = "varnel.log";
// Held by the program that saves the settings of a folder: a second program
// started on the same folder finds it taken and saves nothing.
inline constexpr const char* LOCK_NAME = "varnel.lock";

// How a setting is kept in the file.
enum class SettingKind { text, integer, number, boolean, pair, object, texts };

// One settings key: its kind, the value that applies while it is absent (or
// unusable) and the range of values the engine, the receiver and the bands
// can use. A pair's range holds for each of its two numbers; text, texts and
// object keys have none. The range is what a command may be checked against; reading
// the file does not enforce it.
struct SettingRule {
    std::string_view key;
    SettingKind kind;
    double fallback;     // number, integer, boolean (0 or 1); a pair's first number
    double fallback_hi;  // a pair's second number
    double min, max;
    std::string_view unit;

    bool allows(double v) const { return v >= min && v <= max; }
};

// Largest settings file read: a real one holds a few kilobytes, and a huge
// one would be read at every start and rewritten whole at every change.
inline constexpr std::uintmax_t MAX_CFG_BYTES = 1 << 20;

// What reading the settings found.
struct LoadedCfg {
    // The first of varnel.json and halvick.json that reads as a JSON
    // object; an empty object when neither does.
    Json values = Json::object();
    // Lines for the console and the log about what was found and done.
    std::vector<std::string> notes;
    // False when varnel.json must not be written: it is a folder, or a file
    // that could neither be read nor be put aside.
    bool writable = true;
};

// Reads the settings of `dir`. A varnel.json that is not a JSON object (or
// is larger than MAX_CFG_BYTES) is kept: renamed beside itself to
// "varnel.json.danneggiato-YYYYMMDD-HHMMSS" before anything can write over
// it, and a note names both files.
LoadedCfg load_cfg(const std::filesystem::path& dir);

// Writes the whole settings object to varnel.json in `dir`, through a
// temporary file synced to the disk before it replaces the file, so a failed
// write or a power cut never leaves a truncated file. Returns whether the
// file was written; on failure `why` (when given) receives the reason.
bool save_cfg(const std::filesystem::path& dir, const Json& cfg, std::string* why = nullptr);

// The settings object: every key with its default and range, the values as
// the program reads them, and the changes. Not synchronised: the Hub guards
// it with its lock.
class Settings {
  public:
    Settings() = default;
    // Values as read from the file (keys in the file's order).
    explicit Settings(Json values);

    // The key's entry of the table; throws std::invalid_argument for a key
    // that is not a setting.
    static const SettingRule& rule(std::string_view key);
    // Every setting, in the order of the table.
    static std::span<const SettingRule> rules();

    // Values as the program reads them: numbers, true/false and numeric
    // strings count as numbers (a hand-edited file may hold any of them);
    // anything else, and an absent key, gives the key's default.
    double number(std::string_view key) const;
    long long integer(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    // The strings of a list of texts; other elements, or a value that is no
    // list, count as absent.
    std::vector<std::string> texts(std::string_view key) const;
    // Both numbers of a pair, or the default pair unless both can be taken.
    std::pair<double, double> pair(std::string_view key) const;

    // Changes a key (new keys go last, a key written again keeps its place).
    void set(std::string_view key, Json value);
    // Stores one band's memory under "memorie", creating it when absent.
    void set_memory(const std::string& band, Json record);

    const Json& values() const { return values_; }

    // What a save writes: the whole object, numbered by the changes so far,
    // so that a later save is never overwritten by an earlier one.
    struct Snapshot {
        std::uint64_t version = 0;
        Json values;
    };
    Snapshot snapshot() const { return {version_, values_}; }

  private:
    Json values_ = Json::object();
    std::uint64_t version_ = 0;  // counts the changes
};

// The settings file of one folder. Saves may come from several threads
// outside the lock that guards the settings: they never overlap, and one
// that would replace a later snapshot already written is skipped.
class SettingsFile {
  public:
    explicit SettingsFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // Takes the folder's lock file, then reads the settings once, before
    // any save (see load_cfg); the notes stay for the caller to log. When
    // another program holds the folder, a note says so and nothing is saved.
    Json load();
    const std::vector<std::string>& notes() const { return notes_; }
    // Writes the snapshot. A failure returns its Italian text, once: later
    // failures say nothing until a save succeeds again (the next save writes
    // it all). Nothing is written when the file must not be.
    std::optional<std::string> write(const Settings::Snapshot& s);

  private:
    std::filesystem::path dir_;
    std::vector<std::string> notes_;            // written by load() only
    std::unique_ptr<platform::FileLock> lock_;  // taken by load(), held for life
    std::mutex m_;
    bool writable_ = true;       // m_
    bool failing_ = false;       // m_: the last save failed and was reported
    std::uint64_t written_ = 0;  // m_: version of the last snapshot written
};

// Appends one entry per call to the log file and prints it on the console.
class Logger {
  public:
    explicit Logger(std::filesystem::path file) : file_(std::move(file)) {}
    // "%H:%M:%S message"; line breaks inside the message become the
    // platform's line ends in the file. A file that cannot be written is
    // said once on stderr; the console still gets every line.
    void log(const std::string& msg);
    const std::filesystem::path& path() const { return file_; }

  private:
    void unwritable();  // under m_

    std::filesystem::path file_;
    std::mutex m_;                  // serialises entries from every thread
    bool said_unwritable_ = false;  // m_
};

}  // namespace varnel
