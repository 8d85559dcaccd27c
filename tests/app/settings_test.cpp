/*
 * Checks how settings are read from a folder, kept when damaged, looked up with defaults and
 * ranges, and written back, and how the log file is filled. load_cfg gives the values together
 * with notes for the user; SettingsFile does the same for a running program and also takes the
 * writes. Changes go into a Settings, whose snapshot() is the copy handed to SettingsFile::write,
 * so the file can be written without holding the lock that guards the settings. Most tests work on
 * real files in a temporary folder, and block a save by putting a directory where varnel.json.tmp
 * should go.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

using namespace varnel;
namespace fs = std::filesystem;

// The legacy file counts when the main one is absent, does not parse or is not an object; with
// neither usable the result is an empty object, not an error.
TEST(Settings, FallsBackAsTheFilesAllow) {
    struct Case {
        const char* name;
        // Null and empty differ: null writes no file at all, while an empty text would make an
        // empty file, which counts as damaged.
        const char* varnel;   // nullptr: no file
        const char* halvick;  // nullptr: no file
        const char* expected;
    };
    const Case cases[] = {
        {"no file", nullptr, nullptr, "{}"},
        {"only the legacy file", nullptr, R"({"dx": 7005000.0})", R"({"dx": 7005000.0})"},
        {"broken file, valid legacy", "{\"dx\": ", R"({"filtro": 300})", R"({"filtro": 300})"},
        {"invalid UTF-8", "{\"a\": \"\xff\"}", nullptr, "{}"},
        {"not an object", "[1, 2]", R"({"snr": 1})", R"({"snr": 1})"},
        {"main file wins", R"({"lo": 7025000})", R"({"lo": 1})", R"({"lo": 7025000})"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no file from the case before can serve as a
        // fallback.
        test::TempDir t("varnel-settings");
        if (c.varnel) t.write(CFG_NAME, c.varnel);
        if (c.halvick) t.write(OLD_CFG_NAME, c.halvick);
        // Comparing the dumped text checks number types as well as values: 7005000.0 must not come
        // back as 7005000.
        EXPECT_EQ(dump_wire(load_cfg(t.path()).values), c.expected) << c.name;
    }
}

// The files a user or a crash may leave: each is kept aside under a name that
// says so, with its bytes, before anything is written, and a note names both.
TEST(Settings, DamagedFileIsKeptAsideBeforeAnySave) {
    // Cutting the last 9 bytes in the first case below removes the three closing braces and six
    // digits of 7005000. The file then ends at "dx": 7 with three objects still open, as after a
    // write that stopped halfway.
    const std::string memories = R"({"cartella": "/opt/perseus", "lo": 7025000, "memorie": {"40": )"
                                 R"({"centro": 7025000, "dx": 7005000}}})";
    struct Case {
        const char* name;
        // A std::string and not a C string, because the case of 64 NUL bytes would otherwise have
        // length zero and repeat the empty one.
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {"truncated", memories.substr(0, memories.size() - 9), "non è JSON valido"},
        {"trailing comma", R"({"lo": 7025000, "dx": 7005000,})", "non è JSON valido"},
        {"comment", "{\"lo\": 7025000 // centro\n}", "non è JSON valido"},
        {"Latin-1 byte in a text", "{\"cartella\": \"C:\\\\Citt\xe0\"}", "non è JSON valido"},
        {"empty", "", "non è JSON valido"},
        {"NUL bytes", std::string(64, '\0'), "non è JSON valido"},
        {"array", "[7025000, 7005000]", "non è un oggetto JSON"},
        {"number", "42", "non è un oggetto JSON"},
        {"over 1 MB", "{\"nota\": \"" + std::string(MAX_CFG_BYTES, 'x') + "\"}", "più di 1 MB"},
    };
    // regex_match must cover the whole name, so a copy with anything after the last six digits
    // would not be counted. That fits here because each case has its own folder and makes the
    // first copy in it.
    const std::regex aside_name(R"(varnel\.json\.danneggiato-\d{8}-\d{6})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir t("varnel-settings");
        const auto file = t.write(CFG_NAME, c.bytes);
        const LoadedCfg got = load_cfg(t.path());
        EXPECT_EQ(dump_wire(got.values), "{}");
        // Damage alone does not stop later saves: the bytes are already under another name, so a
        // new file can take the old place.
        EXPECT_TRUE(got.writable);
        EXPECT_FALSE(fs::exists(file)) << "the damaged file stayed in place";
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(t.path()))
            if (std::regex_match(e.path().filename().string(), aside_name))
                kept.push_back(e.path());
        // Must stop the test here if it fails, as kept[0] is read in the lines below.
        ASSERT_EQ(kept.size(), 1u) << "one copy kept aside";
        EXPECT_EQ(test::read_file(kept[0]), c.bytes) << "the copy holds every byte";
        ASSERT_EQ(got.notes.size(), 1u);
        const std::string& note = got.notes[0];
        // One note has to carry three things: the reason, the path the file had and the path of
        // the copy, so that the user can find the old settings.
        EXPECT_NE(note.find(c.why), std::string::npos) << note;
        EXPECT_NE(note.find(file.string()), std::string::npos) << note;
        EXPECT_NE(note.find(kept[0].string()), std::string::npos) << note;

        // The first change then writes a new file and leaves the copy alone.
        SettingsFile sf(t.path());
        // This second load finds no varnel.json, since load_cfg has moved it, and so starts from
        // no values. The file written next therefore holds dx alone; defaults are not written out.
        Settings s(sf.load());
        s.set("dx", 14025000.0);
        // write() returns a text to report, if there is one, and not a success flag: false here
        // means nothing to report. The file's content on the next line proves the save.
        EXPECT_FALSE(sf.write(s.snapshot()));
        EXPECT_EQ(test::read_file(file), test::with_line_ends("{\n \"dx\": 14025000.0\n}"));
        EXPECT_EQ(test::read_file(kept[0]), c.bytes);
    }
}

// A second damaged file in the same second gets a name of its own.
TEST(Settings, KeptAsideNeverReplacesAnEarlierCopy) {
    test::TempDir t("varnel-settings");
    // Two rounds this close normally fall in the same second, so both copies would want the same
    // name. The second write finds the place free because the first load has moved the file away.
    for (const char* bytes : {"{uno", "{due"}) {
        t.write(CFG_NAME, bytes);
        load_cfg(t.path());
    }
    std::set<std::string> copies;
    // Reads whatever is in the folder, under any name. The set compares contents, so losing either
    // copy, or leaving a file with other content, shows as a difference.
    for (const auto& e : fs::directory_iterator(t.path())) copies.insert(test::read_file(e.path()));
    EXPECT_EQ(copies, (std::set<std::string>{"{uno", "{due"}));
}

// Exactly 1 MB is still a settings file.
TEST(Settings, OneMegabyteIsRead) {
    test::TempDir t("varnel-settings");
    // The text around the x's takes 12 bytes, 10 before them and 2 after, hence the 12 taken off.
    // The "over 1 MB" case above leaves them on and so passes the limit by exactly 12.
    const std::string text = "{\"nota\": \"" + std::string(MAX_CFG_BYTES - 12, 'x') + "\"}";
    // Guards the sum above: if the key were renamed without changing the 12, the test would no
    // longer stand on the limit.
    ASSERT_EQ(text.size(), MAX_CFG_BYTES);
    t.write(CFG_NAME, text);
    const LoadedCfg got = load_cfg(t.path());
    EXPECT_TRUE(got.notes.empty());
    EXPECT_EQ(got.values["nota"].get<std::string>().size(), MAX_CFG_BYTES - 12);
}

// varnel.json that is a folder: defaults, a note, and never a write there.
TEST(Settings, FolderInPlaceOfTheFileIsNeverWritten) {
    // Unlike a damaged file, the folder is left where it is and not moved aside, so the save has
    // no place to go.
    test::TempDir t("varnel-settings");
    fs::create_directory(t.path() / CFG_NAME);
    t.write(OLD_CFG_NAME, R"({"filtro": 300})");
    SettingsFile sf(t.path());
    Settings s(sf.load());
    EXPECT_EQ(dump_wire(s.values()), R"({"filtro": 300})") << "the legacy file still counts";
    ASSERT_EQ(sf.notes().size(), 1u);
    EXPECT_NE(sf.notes()[0].find("è una cartella"), std::string::npos) << sf.notes()[0];
    EXPECT_NE(sf.notes()[0].find((t.path() / CFG_NAME).string()), std::string::npos);
    s.set("dx", 7005000.0);
    // Here an empty result does not mean saved: the write is skipped, and the two checks after it
    // show that neither the folder nor a temporary file was touched.
    EXPECT_FALSE(sf.write(s.snapshot())) << "nothing to report again: the start said it";
    EXPECT_TRUE(fs::is_directory(t.path() / CFG_NAME));
    EXPECT_TRUE(fs::is_empty(t.path() / CFG_NAME));
    EXPECT_FALSE(fs::exists(t.path() / "varnel.json.tmp"));
}

// A save that fails is said once, until one succeeds again.
TEST(SettingsFile, SaveFailureIsReportedOncePerRun) {
    // Follows the report through a whole run: failure, two silent repeats, success, and a new
    // failure.
    test::TempDir t("varnel-settings");
    SettingsFile sf(t.path());
    Settings s(sf.load());
    const auto block = t.path() / "varnel.json.tmp";  // fails every write, also for root
    fs::create_directory(block);
    std::vector<std::optional<std::string>> said;
    // A different value each time, so that each write has something new to save and the silence of
    // the second and third cannot come from having nothing to do.
    for (double dx : {1.0, 2.0, 3.0}) {
        s.set("dx", dx);
        said.push_back(sf.write(s.snapshot()));
    }
    ASSERT_TRUE(said[0].has_value());
    EXPECT_NE(
        said[0]->find("Impossibile salvare le impostazioni in " + (t.path() / CFG_NAME).string()),
        std::string::npos)
        << *said[0];
    // Empty although the save failed again. Code calling write() cannot read an empty result as
    // proof that the settings are on disk.
    EXPECT_FALSE(said[1]);
    EXPECT_FALSE(said[2]);
    // Works because the directory is empty; from here the temporary file can be created again.
    fs::remove(block);
    s.set("dx", 4.0);
    // The same empty result as in the silent failures, so the file is read back below to tell the
    // two apart.
    EXPECT_FALSE(sf.write(s.snapshot()));
    EXPECT_EQ(load_cfg(t.path()).values["dx"], 4.0);
    fs::create_directory(block);
    s.set("dx", 5.0);
    EXPECT_TRUE(sf.write(s.snapshot())) << "a new failure after a success is said again";
}

// The main file is broken, so the values come from the legacy one, while the save still goes to
// the main name. The user's old settings move over with the first change.
TEST(Settings, FirstSaveWritesTheLegacySettingsToTheNewFileOnly) {
    test::TempDir t("varnel-settings");
    const std::string legacy = "{\"dx\": 7005000.0, \"filtro\": 300}";
    t.write(OLD_CFG_NAME, legacy);
    t.write(CFG_NAME, "{broken");
    Json cfg = load_cfg(t.path()).values;
    cfg["sensibilita"] = 4.5;
    // save_cfg returns true when the file was written, the reverse of SettingsFile::write, where a
    // value means trouble.
    ASSERT_TRUE(save_cfg(t.path(), cfg));
    EXPECT_EQ(test::read_file(t / OLD_CFG_NAME), legacy) << "the legacy file is never written";
    // The whole text is compared: one space of indent, keys in the order of the legacy file with
    // the new one last, and 300 still without a fraction beside 7005000.0.
    EXPECT_EQ(test::read_file(t / CFG_NAME),
              test::with_line_ends(
                  "{\n \"dx\": 7005000.0,\n \"filtro\": 300,\n \"sensibilita\": 4.5\n}"));
    EXPECT_FALSE(fs::exists(t.path() / "varnel.json.tmp"));
}

TEST(Settings, FileFormatKeepsOrderTypesAndEscapes) {
    test::TempDir t("varnel-settings");
    // In a raw string the two backslashes are already JSON's escape for one. The expected text
    // below is an ordinary literal and needs four to say the same.
    t.write(CFG_NAME,
            R"({"lo": 14035000, "dx": 14025000.0, "cartella": "C:\\Programmi\\Perseus"})");
    Json cfg = load_cfg(t.path()).values;
    cfg["up"] = Json::array({0.15, 10.0});
    cfg["lo"] = 7025000;  // a key written again keeps its place
    cfg["memorie"] = Json::object();
    // The braces make an object, not an array, because each inner pair starts with a string.
    cfg["memorie"]["20"] = Json{{"centro", 14035123}, {"dx", 14025000.0}};
    cfg["nota"] = "città · …";
    ASSERT_TRUE(save_cfg(t.path(), cfg));
    EXPECT_EQ(test::read_file(t / CFG_NAME),
              test::with_line_ends("{\n"
                                   " \"lo\": 7025000,\n"
                                   " \"dx\": 14025000.0,\n"
                                   " \"cartella\": \"C:\\\\Programmi\\\\Perseus\",\n"
                                   " \"up\": [\n"
                                   "  0.15,\n"
                                   "  10.0\n"
                                   " ],\n"
                                   " \"memorie\": {\n"
                                   "  \"20\": {\n"
                                   "   \"centro\": 14035123,\n"
                                   "   \"dx\": 14025000.0\n"
                                   "  }\n"
                                   " },\n"
                                   " \"nota\": \"citt\\u00e0 \\u00b7 \\u2026\"\n"
                                   "}"));
    // Compares dumps and not the file's text, so it is about values, types and key order surviving
    // the round trip.
    EXPECT_EQ(dump_wire(load_cfg(t.path()).values), dump_wire(cfg))
        << "the file reads back as written";
}

// A save goes through varnel.json.tmp first, so a failure there happens before the old file is
// touched.
TEST(Settings, FailedSaveLeavesTheFileAndTheSettingsInMemory) {
    test::TempDir t("varnel-settings");
    t.write(CFG_NAME, "{\"dx\": 1.0}");
    // A folder where the temporary file should go makes every write fail,
    // also for root, who ignores permissions.
    fs::create_directory(t.path() / "varnel.json.tmp");
    Json cfg = Json::object();
    cfg["dx"] = 7005000.0;
    EXPECT_FALSE(save_cfg(t.path(), cfg));
    // The failed save must leave the caller's values alone, so that a later save can still write
    // them.
    EXPECT_EQ(cfg["dx"], 7005000.0);
    EXPECT_EQ(test::read_file(t / CFG_NAME), "{\"dx\": 1.0}") << "the old file stays whole";
}

// The result is false and not an exception, so callers need no try block around a save.
TEST(Settings, SaveIntoAMissingFolderFailsQuietly) {
    Json cfg = Json::object();
    cfg["dx"] = 1.0;
    EXPECT_FALSE(save_cfg("/nonexistent/varnel/folder", cfg));
}

TEST(Settings, ValuesAreReadLeniently) {
    // The last three arguments of parse mean no callback, exceptions on bad input, and comments
    // not accepted.
    const Settings s(Json::parse(R"({"filtro": "300", "sensibilita": true, "dx": "abc",
                                    "lo": 7025000.9, "preamp": 0, "campionamento": null,
                                    "up": [10, "x"], "cartella": 7})",
                                 nullptr, true, false));
    EXPECT_EQ(s.number("filtro"), 300.0);
    EXPECT_EQ(s.number("sensibilita"), 1.0);
    EXPECT_EQ(s.number("dx"), 0.0) << "a value that is no number gives the default";
    EXPECT_EQ(s.number("file_center"), 0.0);
    // The fraction is dropped, not rounded: 7025000.9 gives 7025000.
    EXPECT_EQ(s.integer("lo"), 7025000);
    // A null counts like an absent key and gives the default, 96000.
    EXPECT_EQ(s.integer("campionamento"), 96000);
    // The default of preamp is true, so false proves that the stored 0 was read. The next key is
    // absent and shows its own default.
    EXPECT_FALSE(s.boolean("preamp"));
    EXPECT_FALSE(s.boolean("inverti_iq"));
    // The 10 is not used even though it is a number: if either half fails, both come from the
    // default, so edges from two sources are never mixed.
    EXPECT_EQ(s.pair("up"), std::make_pair(0.15, 10.0)) << "half a usable pair is no pair";
    EXPECT_EQ(s.text("cartella"), std::nullopt) << "a folder must be a text";
}

// The table repeats the rules by hand, so a changed default, kind or key fails here and has to be
// changed knowingly in both places.
TEST(Settings, EveryKeyHasItsDefault) {
    struct Case {
        const char* key;
        SettingKind kind;
        // One double serves all kinds: 1 or 0 for a boolean, the lower edge for the pair, and 0
        // for texts and objects, whose defaults are not numbers. The pair's upper edge, 10.0, is
        // checked after the loop.
        double fallback;
    };
    // The defaults the program has always applied to an absent key.
    const Case cases[] = {
        {"cartella", SettingKind::text, 0},
        {"lo", SettingKind::integer, 21025000},
        {"campionamento", SettingKind::integer, 96000},
        {"preamp", SettingKind::boolean, 1},
        {"inverti_iq", SettingKind::boolean, 0},
        {"file_center", SettingKind::number, 0.0},
        {"dx", SettingKind::number, 0.0},
        {"filtro", SettingKind::number, 500.0},
        {"sensibilita", SettingKind::number, 5.0},
        {"up", SettingKind::pair, 0.15},
        {"soapy", SettingKind::text, 0},
        {"guadagno", SettingKind::number, 20.0},
        {"antenna", SettingKind::text, 0},
        {"memorie", SettingKind::object, 0},
        {"nomi_host", SettingKind::texts, 0},
        {"rig", SettingKind::text, 0},
        {"segui", SettingKind::boolean, 0},
    };
    // Catches a key added to the rules but not here; the loop below visits just the keys in this
    // table and would miss it.
    ASSERT_EQ(Settings::rules().size(), std::size(cases)) << "a key without a case here";
    // Holds no values, so each lookup in the loop has to come from the rule's fallback.
    const Settings empty;
    for (const auto& c : cases) {
        const SettingRule& s = Settings::rule(c.key);
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.kind, c.kind) << c.key;
        EXPECT_EQ(s.fallback, c.fallback) << c.key;
        if (c.kind == SettingKind::number) {
            EXPECT_EQ(empty.number(c.key), c.fallback) << c.key;
        } else if (c.kind == SettingKind::integer) {
            EXPECT_EQ(empty.integer(c.key), c.fallback) << c.key;
        } else if (c.kind == SettingKind::boolean) {
            EXPECT_EQ(empty.boolean(c.key), c.fallback != 0) << c.key;
        }
        // A default outside its own range would be refused if it were ever given as a value. Only
        // single numbers are asked; the pair has its own check below.
        if (c.kind == SettingKind::number || c.kind == SettingKind::integer) {
            EXPECT_TRUE(s.allows(c.fallback)) << c.key << ": default outside its own range";
        }
    }
    EXPECT_EQ(empty.pair("up"), std::make_pair(0.15, 10.0));
    EXPECT_THROW(Settings::rule("absent"), std::invalid_argument);
}

// Limits are inclusive at both ends: 48000 and 3200000 pass for campionamento, 47999 and 3200001
// do not. For "up" the rule is asked about one edge at a time.
TEST(Settings, RangesHoldWhatTheReceiverTheBandsAndTheEngineUse) {
    struct Case {
        const char* key;
        double value;
        bool allowed;
    };
    const Case cases[] = {
        // The nine bands lie between 1.81 and 29.7 MHz; the receiver reaches 40 MHz.
        {"lo", 1830000, true},
        {"lo", 29700000, true},
        {"lo", 40000000, true},
        {"lo", -1, false},
        {"lo", 40000001, false},
        {"dx", 28025000, true},
        {"dx", 1e9, false},
        // The direct source's rates, 48 to 250 kHz, and a SoapySDR device's up
        // to 3.2 MHz (an RTL-SDR's widest).
        {"campionamento", 48000, true},
        {"campionamento", 250000, true},
        {"campionamento", 2000000, true},
        {"campionamento", 3200000, true},
        {"campionamento", 47999, false},
        {"campionamento", 3200001, false},
        // A receiver's gain in dB, clipped by the device to its own range.
        {"guadagno", 0, true},
        {"guadagno", 49.6, true},
        {"guadagno", -1, false},
        {"guadagno", 100.5, false},
        // The DX filter is kept as requested (the engine applies 50 to
        // 3000 Hz of it); nothing a filter could not mean.
        {"filtro", 20, true},
        {"filtro", 1, true},
        {"filtro", 100000, true},
        {"filtro", 0.5, false},
        {"filtro", 100000.1, false},
        // Below a ratio of 1 every bin would count as active.
        {"sensibilita", 2, true},
        {"sensibilita", 12, true},
        {"sensibilita", 0.5, false},
        // The listening window: within half the widest rate above the DX.
        {"up", 0.15, true},
        {"up", 125, true},
        {"up", -0.1, false},
        {"up", 125.1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Settings::rule(c.key).allows(c.value), c.allowed) << c.key << " " << c.value;
}

// Two programs on one folder: the second is told the folder is in use and
// saves nothing, so neither overwrites the other's memories; once the first
// has gone, a program saves again.
TEST(SettingsFile, ASecondProgramOnTheFolderSavesNothing) {
    test::TempDir t("varnel-settings");
    t.write(CFG_NAME, R"({"dx": 7005000.0})");
    // Stands apart from both programs' loaded values: it holds the change that each of them will
    // try to save.
    Settings s;
    s.set("dx", 14025000.0);
    {
        // Has to be alive when the second one loads, since its presence is what marks the folder
        // as in use. Both are destroyed at the end of this block, which frees the folder for the
        // one after it.
        auto first = std::make_unique<SettingsFile>(t.path());
        first->load();
        EXPECT_TRUE(first->notes().empty());
        SettingsFile second(t.path());
        EXPECT_EQ(dump_wire(second.load()), R"({"dx": 7005000.0})") << "it still reads them";
        ASSERT_EQ(second.notes().size(), 1u);
        EXPECT_EQ(second.notes()[0], "La cartella " + t.path().string() +
                                         " è già in uso da un altro Varnel: non salvo le "
                                         "impostazioni");
        // Silent, as the note from load() has already said that nothing will be saved; the file
        // must still hold 7005000.0.
        EXPECT_EQ(second.write(s.snapshot()), std::nullopt);
        EXPECT_EQ(test::read_file_or_empty(t.path() / CFG_NAME), R"({"dx": 7005000.0})");
        EXPECT_FALSE(fs::exists(t.path() / "varnel.json.tmp"));
    }
    // The same folder again after the block has closed: no note this time, and the same change now
    // reaches the file.
    SettingsFile later(t.path());
    later.load();
    EXPECT_TRUE(later.notes().empty());
    later.write(s.snapshot());
    EXPECT_EQ(load_cfg(t.path()).values.value("dx", 0.0), 14025000.0);
}

// What decides is the order in which snapshots were taken, not the order in which they arrive. A
// write of an older one after a newer one must change nothing.
TEST(SettingsFile, AnOlderCopyNeverReplacesANewerOne) {
    test::TempDir t("varnel-settings");
    SettingsFile file(t.path());
    Settings s;
    s.set("dx", 7005000.0);
    const Settings::Snapshot older = s.snapshot();
    s.set("dx", 14025000.0);
    // Present in the newer snapshot alone, so if the older one were written last this memory would
    // be lost along with the new dx.
    s.set_memory("20", Json{{"centro", 14035000}, {"dx", 14025000.0}});
    const Settings::Snapshot newer = s.snapshot();

    // Two threads that changed the settings one after the other may reach
    // the file in the opposite order.
    file.write(newer);
    file.write(older);
    EXPECT_EQ(dump_wire(load_cfg(t.path()).values), dump_wire(s.values()));

    // A write that fails is made good by the next one.
    fs::create_directory(t.path() / "varnel.json.tmp");
    // This write fails on the blocked temporary file. Nothing is queued for a retry: a snapshot
    // holds the whole state, so the next one, taken for sensibilita, carries filtro too.
    s.set("filtro", 300.0);
    file.write(s.snapshot());
    fs::remove(t.path() / "varnel.json.tmp");
    s.set("sensibilita", 4.0);
    file.write(s.snapshot());
    EXPECT_EQ(dump_wire(load_cfg(t.path()).values), dump_wire(s.values()));
}

TEST(SettingsFile, ChangesFromManyThreadsEndAsTheLastState) {
    test::TempDir t("varnel-settings");
    SettingsFile file(t.path());
    Settings s;
    std::mutex lock;  // guards `s`, as the Hub's lock does; writes happen outside it
    auto writer = [&](const char* key, int n) {
        for (int i = 1; i <= n; ++i) {
            // Declared outside the locked block so that it lives on to the write, which must not
            // hold the lock.
            Settings::Snapshot copy;
            {
                std::lock_guard<std::mutex> g(lock);
                s.set(key, static_cast<double>(i));
                // Taken under the same lock as the change. Otherwise the other thread could slip
                // in between, and the order of the snapshots would not follow that of the changes.
                copy = s.snapshot();
            }
            // The two threads can arrive here together or in the wrong order, so this leans on
            // write() to keep them apart and drop the older copy.
            file.write(copy);
        }
    };
    std::thread a(writer, "filtro", 200), b(writer, "sensibilita", 200);
    a.join();
    b.join();
    // Whichever thread takes the last snapshot, it holds both keys at 200, because the other's
    // last change was made before it. A lower value would mean that an older copy had won.
    const Json on_disk = load_cfg(t.path()).values;
    EXPECT_EQ(on_disk.value("filtro", 0.0), 200.0);
    EXPECT_EQ(on_disk.value("sensibilita", 0.0), 200.0);
}

TEST(Log, EntriesCarryTheTimeAndPlatformLineEnds) {
    test::TempDir t("varnel-settings");
    Logger log(t.path() / LOG_NAME);
    log.log("primo");
    log.log("ERRORE nel calcolo:\nstd::runtime_error: guasto");
    // Read while the logger is still open, so each entry has to reach the file by the time log()
    // returns.
    std::string text = test::read_file(t / LOG_NAME);
    // The pattern's own line breaks go through the same conversion as the file's. The time stands
    // once per entry, not per line: the second line of the error has none.
    std::regex re(test::with_line_ends(
        R"(^\d\d:\d\d:\d\d primo
\d\d:\d\d:\d\d ERRORE nel calcolo:
std::runtime_error: guasto
$)"));
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST(Log, UnwritableFileReachesTheConsoleOnlyAndIsSaidOnce) {
    Logger log("/nonexistent/folder/varnel.log");
    // Both streams are captured because they carry different things: the entries go to stdout, the
    // complaint about the file to stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) log.log("solo console");
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("solo console"), std::string::npos);
    const std::string said =
        "Impossibile scrivere il registro /nonexistent/folder/varnel.log: le righe restano solo "
        "sulla console\n";
    // Equality with the whole of stderr after 100 calls is what proves a single report, and also
    // that no entry was sent there.
    EXPECT_EQ(err, said) << "said once, not per line";
}
