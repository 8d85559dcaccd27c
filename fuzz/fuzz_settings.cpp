// A settings file image through the reader: kept aside when damaged, and
// every setting read back as the program reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "app/settings.h"
#include "fuzz/scratch.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Scratch scratch;
    scratch.clear();
    {
        std::ofstream f(scratch.path() / CFG_NAME, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    LoadedCfg got = load_cfg(scratch.path());
    // Read whole, or kept aside and said: never both, never neither.
    const bool kept = !std::filesystem::exists(scratch.path() / CFG_NAME);
    if (kept != !got.notes.empty() || !got.values.is_object()) std::abort();

    // A hand-edited file may hold anything: every accessor gives a value.
    const Settings s(std::move(got.values));
    for (const SettingRule& rule : Settings::rules()) {
        switch (rule.kind) {
            case SettingKind::text:
                (void)s.text(rule.key);
                break;
            case SettingKind::integer:
                (void)s.integer(rule.key);
                break;
            case SettingKind::number:
                (void)s.number(rule.key);
                break;
            case SettingKind::boolean:
                (void)s.boolean(rule.key);
                break;
            case SettingKind::pair:
                (void)s.pair(rule.key);
                break;
            case SettingKind::object:
                break;
        }
    }
    return 0;
}
