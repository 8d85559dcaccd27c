// The dependency arrows between the source folders: every include of the
// tree against the table in cmake/layers.txt, which the build's include
// folders are made from; and the reader itself on a small tree of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/layering/layers.h"
#include "tests/support/temp_dir.h"

namespace varnel::test {
namespace {

namespace fs = std::filesystem;

std::string lines(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "  " + s + "\n";
    return out;
}

Layers project_layers() {
    return parse_layers(read_file(fs::path(VARNEL_SOURCE_DIR) / "cmake" / "layers.txt"));
}

TEST(Layering, EveryIncludeOfTheTreeFollowsTheTable) {
    const auto wrong = wrong_includes(VARNEL_SOURCE_DIR, project_layers());
    EXPECT_TRUE(wrong.empty()) << "includes across arrows cmake/layers.txt does not allow:\n"
                               << lines(wrong);
}

TEST(Layering, TheTableNamesWhatItsFoldersHeadersNeed) {
    const auto missing = missing_arrows(project_layers());
    EXPECT_TRUE(missing.empty()) << "cmake/layers.txt lacks arrows:\n" << lines(missing);
}

// These folders stand alone by design: a wrong include from one of them is
// mended by moving the code, not by giving the folder an arrow.
TEST(Layering, TheEngineThePlatformAndTheSimulatorStandAlone) {
    const Layers layers = project_layers();
    for (const char* folder : {"dsp", "platform", "sim"}) {
        ASSERT_TRUE(layers.count(folder)) << folder;
        EXPECT_TRUE(layers.at(folder).empty()) << folder << "/ must stand alone";
    }
}

// The reader on a tree of three folders: a uses nothing, b uses a, c only
// the header a/types.h.
TEST(Layering, TheReaderNamesEachWrongInclude) {
    TempDir root("varnel-layers");
    const Layers layers = parse_layers("# a comment\n\na:\nb: a\nc:  a/types.h\n");
    root.write("a/types.h", "");
    root.write("a/engine.h", "");
    root.write("b/web.h", "");
    root.write("b/local.h", "");
    struct Case {
        const char* file;
        const char* text;
        const char* wrong;  // the expected line, or nullptr when allowed
    };
    const Case cases[] = {
        {"b/use_folder.cpp", "#include \"a/engine.h\"\n", nullptr},
        {"c/use_header.cpp", "#include \"a/types.h\"\n", nullptr},
        {"b/beside.cpp", "#include \"local.h\"\n", nullptr},
        {"a/system.cpp", "#include <vector>\n#include \"fftw3.h\"\n", nullptr},
        {"a/commented.cpp", "// #include \"b/web.h\"\n", nullptr},
        {"a/upward.cpp", "int x;\n#include \"b/web.h\"\n",
         "a/upward.cpp:2: b/web.h (a/ may not use b/)"},
        {"c/other_header.cpp", "#include \"a/engine.h\"\n",
         "c/other_header.cpp:1: a/engine.h (c/ may not use a/)"},
        {"a/angled.cpp", "#  include <b/web.h>\n", "a/angled.cpp:1: b/web.h (a/ may not use b/)"},
        {"a/sub/relative.h", "#include \"../../b/web.h\"\n",
         "a/sub/relative.h:1: b/web.h (a/ may not use b/)"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        root.write(c.file, c.text);
        if (c.wrong) expected.push_back(c.wrong);
    }
    auto got = wrong_includes(root.path(), layers);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << lines(got);
}

TEST(Layering, TheTableReaderRefusesALineItCannotRead) {
    try {
        parse_layers("a:\nb a\n");
        ADD_FAILURE() << "a line without its colon was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

TEST(Layering, MissingArrowsAreNamed) {
    const Layers layers = parse_layers("a: b\nb: c d/x.h\nc:\nd:\n");
    EXPECT_EQ(missing_arrows(layers),
              (std::vector<std::string>{"a uses b, which uses c", "a uses b, which uses d/x.h"}));
}

}  // namespace
}  // namespace varnel::test
