#include <filesystem>
#include <fstream>
#include <regex>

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
    t.write(CFG_NAME, R"({"lo": 14035000, "dx": 14025000.0, "cartella": "C:\\Programmi\\Perseus"})");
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
    Json cfg = Json::parse(R"({"filtro": "300", "sensibilita": true, "dx": "abc", "lo": 7025000.9,
                             "preamp": 0, "campionamento": null})",
                           nullptr, true, false);
    EXPECT_EQ(cfg_double(cfg, "filtro", 500.0), 300.0);
    EXPECT_EQ(cfg_double(cfg, "sensibilita", 5.0), 1.0);
    EXPECT_EQ(cfg_double(cfg, "dx", 0.0), 0.0) << "a value that is no number gives the default";
    EXPECT_EQ(cfg_double(cfg, "absent", 2.5), 2.5);
    EXPECT_EQ(cfg_int(cfg, "lo", 21025000), 7025000);
    EXPECT_EQ(cfg_int(cfg, "campionamento", 96000), 96000);
    EXPECT_FALSE(cfg_bool(cfg, "preamp", true));
    EXPECT_TRUE(cfg_bool(cfg, "absent", true));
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
