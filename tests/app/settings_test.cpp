#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

using namespace varnel;
namespace fs = std::filesystem;

TEST(Settings, FallsBackAsTheFilesAllow) {
    struct Case {
        const char* name;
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
        test::TempDir t("varnel-settings");
        if (c.varnel) t.write(CFG_NAME, c.varnel);
        if (c.halvick) t.write(OLD_CFG_NAME, c.halvick);
        EXPECT_EQ(dump_wire(load_cfg(t.path())), c.expected) << c.name;
    }
}

TEST(Settings, FirstSaveWritesTheLegacySettingsToTheNewFileOnly) {
    test::TempDir t("varnel-settings");
    const std::string legacy = "{\"dx\": 7005000.0, \"filtro\": 300}";
    t.write(OLD_CFG_NAME, legacy);
    t.write(CFG_NAME, "{broken");
    Json cfg = load_cfg(t.path());
    cfg["sensibilita"] = 4.5;
    ASSERT_TRUE(save_cfg(t.path(), cfg));
    EXPECT_EQ(test::read_file(t / OLD_CFG_NAME), legacy) << "the legacy file is never written";
    EXPECT_EQ(test::read_file(t / CFG_NAME),
              test::with_line_ends(
                  "{\n \"dx\": 7005000.0,\n \"filtro\": 300,\n \"sensibilita\": 4.5\n}"));
    EXPECT_FALSE(fs::exists(t.path() / "varnel.json.tmp"));
}

TEST(Settings, FileFormatKeepsOrderTypesAndEscapes) {
    test::TempDir t("varnel-settings");
    t.write(CFG_NAME,
            R"({"lo": 14035000, "dx": 14025000.0, "cartella": "C:\\Programmi\\Perseus"})");
    Json cfg = load_cfg(t.path());
    cfg["up"] = Json::array({0.15, 10.0});
    cfg["lo"] = 7025000;  // a key written again keeps its place
    cfg["memorie"] = Json::object();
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
    EXPECT_EQ(dump_wire(load_cfg(t.path())), dump_wire(cfg)) << "the file reads back as written";
}

TEST(Settings, FailedSaveLeavesTheFileAndTheSettingsInMemory) {
    test::TempDir t("varnel-settings");
    t.write(CFG_NAME, "{\"dx\": 1.0}");
    // A folder where the temporary file should go makes every write fail,
    // also for root, who ignores permissions.
    fs::create_directory(t.path() / "varnel.json.tmp");
    Json cfg = Json::object();
    cfg["dx"] = 7005000.0;
    EXPECT_FALSE(save_cfg(t.path(), cfg));
    EXPECT_EQ(cfg["dx"], 7005000.0);
    EXPECT_EQ(test::read_file(t / CFG_NAME), "{\"dx\": 1.0}") << "the old file stays whole";
}

TEST(Settings, SaveIntoAMissingFolderFailsQuietly) {
    Json cfg = Json::object();
    cfg["dx"] = 1.0;
    EXPECT_FALSE(save_cfg("/nonexistent/varnel/folder", cfg));
}

TEST(Settings, ValuesAreReadLeniently) {
    const Settings s(Json::parse(R"({"filtro": "300", "sensibilita": true, "dx": "abc",
                                    "lo": 7025000.9, "preamp": 0, "campionamento": null,
                                    "up": [10, "x"], "cartella": 7})",
                                 nullptr, true, false));
    EXPECT_EQ(s.number("filtro"), 300.0);
    EXPECT_EQ(s.number("sensibilita"), 1.0);
    EXPECT_EQ(s.number("dx"), 0.0) << "a value that is no number gives the default";
    EXPECT_EQ(s.number("file_center"), 0.0);
    EXPECT_EQ(s.integer("lo"), 7025000);
    EXPECT_EQ(s.integer("campionamento"), 96000);
    EXPECT_FALSE(s.boolean("preamp"));
    EXPECT_FALSE(s.boolean("inverti_iq"));
    EXPECT_EQ(s.pair("up"), std::make_pair(0.15, 10.0)) << "half a usable pair is no pair";
    EXPECT_EQ(s.text("cartella"), std::nullopt) << "a folder must be a text";
}

TEST(Settings, EveryKeyHasItsDefault) {
    struct Case {
        const char* key;
        SettingKind kind;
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
        {"memorie", SettingKind::object, 0},
        {"rig", SettingKind::text, 0},
        {"segui", SettingKind::boolean, 0},
    };
    ASSERT_EQ(Settings::specs().size(), std::size(cases)) << "a key without a case here";
    const Settings empty;
    for (const auto& c : cases) {
        const SettingSpec& s = Settings::spec(c.key);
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
        if (c.kind == SettingKind::number || c.kind == SettingKind::integer) {
            EXPECT_TRUE(s.allows(c.fallback)) << c.key << ": default outside its own range";
        }
    }
    EXPECT_EQ(empty.pair("up"), std::make_pair(0.15, 10.0));
    EXPECT_THROW(Settings::spec("absent"), std::invalid_argument);
}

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
        // The direct source's rates, 48 to 250 kHz.
        {"campionamento", 48000, true},
        {"campionamento", 250000, true},
        {"campionamento", 500000, false},
        // The DX filter works from 50 to 3000 Hz.
        {"filtro", 50, true},
        {"filtro", 3000, true},
        {"filtro", 49.9, false},
        {"filtro", 3000.1, false},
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
        EXPECT_EQ(Settings::spec(c.key).allows(c.value), c.allowed) << c.key << " " << c.value;
}

TEST(SettingsFile, AnOlderCopyNeverReplacesANewerOne) {
    test::TempDir t("varnel-settings");
    SettingsFile file(t.path());
    Settings s;
    s.set("dx", 7005000.0);
    const Settings::Snapshot older = s.snapshot();
    s.set("dx", 14025000.0);
    s.set_memory("20", Json{{"centro", 14035000}, {"dx", 14025000.0}});
    const Settings::Snapshot newer = s.snapshot();

    // Two threads that changed the settings one after the other may reach
    // the file in the opposite order.
    file.write(newer);
    file.write(older);
    EXPECT_EQ(dump_wire(load_cfg(t.path())), dump_wire(s.values()));

    // A write that fails is made good by the next one.
    fs::create_directory(t.path() / "varnel.json.tmp");
    s.set("filtro", 300.0);
    file.write(s.snapshot());
    fs::remove(t.path() / "varnel.json.tmp");
    s.set("sensibilita", 4.0);
    file.write(s.snapshot());
    EXPECT_EQ(dump_wire(load_cfg(t.path())), dump_wire(s.values()));
}

TEST(SettingsFile, ChangesFromManyThreadsEndAsTheLastState) {
    test::TempDir t("varnel-settings");
    SettingsFile file(t.path());
    Settings s;
    std::mutex lock;  // guards `s`, as the Hub's lock does; writes happen outside it
    auto writer = [&](const char* key, int n) {
        for (int i = 1; i <= n; ++i) {
            Settings::Snapshot copy;
            {
                std::lock_guard<std::mutex> g(lock);
                s.set(key, static_cast<double>(i));
                copy = s.snapshot();
            }
            file.write(copy);
        }
    };
    std::thread a(writer, "filtro", 200), b(writer, "sensibilita", 200);
    a.join();
    b.join();
    const Json on_disk = load_cfg(t.path());
    EXPECT_EQ(on_disk.value("filtro", 0.0), 200.0);
    EXPECT_EQ(on_disk.value("sensibilita", 0.0), 200.0);
}

TEST(Log, EntriesCarryTheTimeAndPlatformLineEnds) {
    test::TempDir t("varnel-settings");
    Logger log(t.path() / LOG_NAME);
    log.log("primo");
    log.log("ERRORE nel calcolo:\nstd::runtime_error: guasto");
    std::string text = test::read_file(t / LOG_NAME);
    std::regex re(test::with_line_ends(
        R"(^\d\d:\d\d:\d\d primo
\d\d:\d\d:\d\d ERRORE nel calcolo:
std::runtime_error: guasto
$)"));
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST(Log, UnwritableFileReachesTheConsoleOnly) {
    Logger log("/nonexistent/folder/varnel.log");
    testing::internal::CaptureStdout();
    log.log("solo console");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("solo console"), std::string::npos);
}
