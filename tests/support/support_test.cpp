// The launcher and parsers that end-to-end tests rely on, checked on a shell
// so that a fault in them is not mistaken for a fault of the program.
#ifndef _WIN32
#include <signal.h>
#endif

#include <regex>

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace varnel::test {
namespace {

#ifdef _WIN32
TEST(Program, SelfTestsOnAPosixShell) {
    GTEST_SKIP() << "the launcher's self-tests drive /bin/sh; on Windows the launcher is "
                    "checked by the end-to-end tests, which run varnel.exe with it";
}
#else
TEST(Program, RunsACopyWaitsForALineAndInterrupts) {
    TempDir res("varnel-res");
    res.write("index.html", "page");
    Program p("/bin/sh", res.path());
    EXPECT_TRUE(std::filesystem::exists(p.dir() / "sh"));
    EXPECT_EQ(read_file(p.dir() / "res" / "index.html"), "page");
    p.start({"-c",
             "read x; echo \"stdin[$x]\"; echo warn >&2; echo 'ready on port 8073'; "
             "trap 'exit 3' INT; while :; do sleep 0.02; done"});
    auto g = p.wait_for_line(std::regex(R"(ready on port (\d+))"), 5000ms);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1], "8073");
    EXPECT_NE(p.out().find("stdin[]"), std::string::npos) << "stdin is /dev/null";
    EXPECT_EQ(p.wait_for_line(std::regex("^warn$"), 1000ms, Program::Stream::err)[0], "warn");
    EXPECT_TRUE(p.running());
    p.interrupt();
    EXPECT_EQ(p.wait_exit(5000ms), 3);
    EXPECT_FALSE(p.running());
}

TEST(Program, ReportsAnEndWithoutTheLineAtOnce) {
    Program p("/bin/sh");
    p.start({"-c", "echo 'no such line'; exit 2"});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(p.wait_for_line(std::regex("start"), 20000ms), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(p.wait_exit(1000ms), 2);
}

TEST(Program, KillsWhatStillRunsWhenItGoes) {
    int pid = 0;
    {
        Program p("/bin/sh");
        p.start({"-c", "while :; do sleep 0.02; done"});
        pid = p.pid();
        EXPECT_EQ(p.wait_exit(100ms), std::nullopt);
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the child is gone and reaped";
}

// VARNEL_TEST_EMULATOR set for one test, then as it was.
class EmulatorVar {
  public:
    explicit EmulatorVar(const std::string& value) {
        if (const char* v = std::getenv("VARNEL_TEST_EMULATOR")) saved_ = v;
        set_env("VARNEL_TEST_EMULATOR", value);
    }
    ~EmulatorVar() { set_env("VARNEL_TEST_EMULATOR", saved_); }

  private:
    std::string saved_;
};

TEST(Program, EmulatorIsNamedByTheEnvironment) {
    struct Case {
        const char* value;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"qemu-i386 -L /usr/i686-linux-gnu  -E LD_LIBRARY_PATH=/lib",
         {"qemu-i386", "-L", "/usr/i686-linux-gnu", "-E", "LD_LIBRARY_PATH=/lib"}},
        {"none", {}},
    };
    for (const auto& c : cases) {
        EmulatorVar var(c.value);
        EXPECT_EQ(test_emulator(), c.words) << c.value;
        EXPECT_EQ(under_emulator(), !c.words.empty()) << c.value;
    }
}

// The emulator goes in front of the build's own programs only: a host
// program under it would not start, and one of ours without it would not
// run on a machine that runs none of its code.
TEST(Program, EmulatorOnlyForProgramsOfThisBuild) {
    const auto exe = varnel_exe();
    if (!exe) GTEST_SKIP() << "no varnel program in this build";
    TempDir dir("varnel-emu");
    dir.write("script.sh", "#!/bin/sh\nexit 0\n");
    dir.write("short", std::string{'\x7f', 'E', 'L', 'F'});
    struct Case {
        std::filesystem::path file;
        bool built_here;
    };
    const Case cases[] = {
        {*exe, true},                       // built by this build, for its processor
        {"/bin/sh", false},                 // the host's own (x86-64 whatever the build)
        {dir.path() / "script.sh", false},  // not a program file
        {dir.path() / "short", false},      // an ELF header cut short
        {dir.path() / "missing", false},
    };
    // Whatever the build, natively or under the emulator: the ELF header of
    // each file decides, once an emulator is named.
    EmulatorVar var("some-emulator --flag");
#if defined(__x86_64__)
    // A native x86-64 build cannot tell its programs from the host's.
    const bool host_is_own = true;
#else
    const bool host_is_own = false;
#endif
    for (const auto& c : cases) {
        const bool expected = c.built_here || (host_is_own && c.file == "/bin/sh");
        EXPECT_EQ(needs_emulator(c.file), expected) << c.file;
    }
    EmulatorVar none("none");
    EXPECT_FALSE(needs_emulator(*exe)) << "no emulator named, none used";
}

// The launcher asks the probe before it sends a SIGINT under an emulator; a
// probe that failed without cause would silently skip the stop tests.
TEST(Program, SignalProbePassesWhereSignalsWork) {
#ifdef VARNEL_SIGNAL_PROBE_EXE
    if (under_emulator())
        GTEST_SKIP() << "under an emulator the probe's answer is the emulator's (it decides "
                        "whether the stop tests run)";
    EXPECT_EQ(run_command(VARNEL_SIGNAL_PROBE_EXE, ""), 0);
#else
    GTEST_SKIP() << "no signal probe in this build";
#endif
}

#endif

TEST(Parsers, RefuseBytesOfTheWrongLayout) {
    std::string rows(17, '\0');
    rows[0] = 1;
    rows[9] = 2;   // two rows
    rows[13] = 3;  // of three levels
    EXPECT_THROW(parse_rows(rows), std::runtime_error) << "levels missing";
    rows += "abcdef";
    auto r = parse_rows(rows);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.row(1)[0], 'd');
    EXPECT_THROW(parse_rows(std::string(17, '\0')), std::runtime_error) << "kind 0";
    EXPECT_THROW(parse_audio(std::string("\x02\0\0\0\0\0\0\0\x01", 9)), std::runtime_error);
    EXPECT_THROW(parse_audio(std::string("\x02\0\0\0\0\0\0\0\0\x01", 10)), std::runtime_error);
    EXPECT_TRUE(parse_audio(std::string("\x02\0\0\0\0\0\0\0\0", 9)).empty());
}

}  // namespace
}  // namespace varnel::test
