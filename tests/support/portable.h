#pragma once
// The few things tests need from the system that Windows and POSIX spell
// differently: the process id, environment switches, a fresh temporary
// folder, and the line end the program's text files must carry. Header-only,
// so every test program can use it without linking the support library.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
#else
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace varnel::test {

// CR LF on Windows, LF elsewhere: what the settings and log files must hold.
#ifdef _WIN32
inline constexpr std::string_view EXPECTED_LINE_END = "\r\n";
#else
inline constexpr std::string_view EXPECTED_LINE_END = "\n";
#endif

// `text` with every "\n" written as the platform's line end.
inline std::string with_line_ends(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += EXPECTED_LINE_END;
        else
            out += c;
    }
    return out;
}

// Text a program printed on its standard output, with the "\r\n" that
// Windows' C library writes for "\n" read back as "\n".
inline std::string console_text(std::string text) {
#ifdef _WIN32
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
#else
    return text;
#endif
}

inline int process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// Sets an environment variable of this process (inherited by the programs
// it starts and seen by the libraries it loads); an empty value removes it.
inline void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    if (value.empty())
        ::unsetenv(name.c_str());
    else
        ::setenv(name.c_str(), value.c_str(), 1);
#endif
}
inline void unset_env(const std::string& name) {
    set_env(name, "");
}

// Creates a folder of a new name under the system's temporary folder.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    std::mt19937 rng(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ process_id()));
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = base / (std::string(prefix) + "-" + std::to_string(process_id()) + "-" +
                         std::to_string(counter++) + "-" + std::to_string(rng() % 1000000));
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

// The emulator this build's programs run under, as words: the i386 build's
// tests run under qemu-i386 on a machine that runs no 32-bit code, and so
// must every program of the build they start. VARNEL_TEST_EMULATOR names it
// (words separated by spaces; "none" for no emulator); unset, it is the one
// the build was configured with, and nothing for a native build.
inline std::vector<std::string> test_emulator() {
    std::string line;
    if (const char* v = std::getenv("VARNEL_TEST_EMULATOR"); v && *v) {
        line = v;
        if (line == "none") line.clear();
    } else {
#ifdef VARNEL_TEST_EMULATOR_DEFAULT
        line = VARNEL_TEST_EMULATOR_DEFAULT;
#endif
    }
    std::vector<std::string> words;
    std::string word;
    for (char c : line + ' ') {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

inline bool under_emulator() {
    return !test_emulator().empty();
}

// Whether `exe` must be started under the emulator: a program built for this
// test program's own processor (read from its ELF header). Host programs
// such as /bin/sh run as they are.
inline bool needs_emulator(const std::filesystem::path& exe) {
#if defined(__i386__)
    constexpr unsigned own_machine = 3;  // EM_386
#elif defined(__x86_64__)
    constexpr unsigned own_machine = 62;  // EM_X86_64
#else
    constexpr unsigned own_machine = 0;
#endif
    if (!under_emulator() || own_machine == 0) return false;
    std::ifstream f(exe, std::ios::binary);
    unsigned char h[20] = {};
    if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return false;
    const bool elf = h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F';
    const bool little_endian = h[5] == 1;
    return elf && little_endian && (h[18] | (h[19] << 8)) == own_machine;
}

// Runs `exe` with `args` written as for a POSIX shell (values in single
// quotes), its standard output to `out` (discarded when empty) and its
// errors discarded; returns its exit status, -1 when it did not exit.
inline int run_command(const std::string& exe, const std::string& args,
                       const std::string& out = "") {
#ifdef _WIN32
    // cmd.exe: double quotes and NUL; cmd /c strips one outer pair of quotes.
    std::string a = args, e = exe;
    std::replace(a.begin(), a.end(), '\'', '"');
    std::replace(e.begin(), e.end(), '/', '\\');
    const std::string cmd =
        "\"\"" + e + "\" " + a + " >\"" + (out.empty() ? "NUL" : out) + "\" 2>NUL\"";
    return std::system(cmd.c_str());
#else
    std::string prefix;
    if (needs_emulator(exe))
        for (const auto& w : test_emulator()) prefix += "'" + w + "' ";
    const std::string cmd = prefix + "'" + exe + "' " + args + " >'" +
                            (out.empty() ? "/dev/null" : out) + "' 2>/dev/null";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace varnel::test
