#pragma once
// Runs a built program for end-to-end tests. Each Program gets a fresh
// program folder holding a copy of the executable (and of the resource
// folder as "res" beside it), because the program keeps its settings and log
// beside its executable. Standard input is the null device; standard output
// and error go to files in a separate folder, readable at any time. On
// Windows the process is made with CreateProcessW in a process group of its
// own, so that it can be sent a console break.
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace varnel::test {

// Built executables and the source resource folder, as configured by CMake;
// nothing when that program is not part of this build.
std::optional<std::filesystem::path> varnel_exe();
std::optional<std::filesystem::path> sim_exe();
std::filesystem::path res_dir();

class Program {
  public:
    // Copies `exe` into a fresh folder, and `res` (when given) as its "res".
    explicit Program(const std::filesystem::path& exe,
                     const std::optional<std::filesystem::path>& res = std::nullopt);
    ~Program();  // kills the process if it still runs, then removes the folders
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The program folder: write settings here before start, read the log after.
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path exe() const { return exe_; }

    // Starts the copy with `args`; throws std::runtime_error when it cannot.
    void start(const std::vector<std::string>& args);

    enum class Stream { out, err, either };
    // Waits for a complete line matching `re` (std::regex_search) and returns
    // the match groups (whole match first). Throws std::runtime_error on
    // time-out or when the process ends without printing it; the message
    // holds what was captured.
    std::vector<std::string> wait_for_line(const std::regex& re, std::chrono::milliseconds timeout,
                                           Stream stream = Stream::out);

    std::string out() const;  // everything captured so far
    std::string err() const;

    // As an operator at the console: SIGINT (Ctrl+C); on Windows a
    // Ctrl+Break event to the program's process group.
    void interrupt();
    // Whether interrupt() can reach a program here; when not, why.
    static bool can_interrupt();
    static const char* why_no_interrupt();
    void kill();  // SIGKILL; TerminateProcess on Windows
    bool running();
    // Exit status, or 128 + signal number when a signal ended it (POSIX);
    // nothing when it has not ended within the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    int pid() const { return pid_; }

  private:
    bool reap(bool block);

    TempDir dir_;
    TempDir io_;  // captured output, kept out of the program folder
    std::filesystem::path exe_;
    int pid_ = -1;
    void* process_ = nullptr;  // Windows: the process handle
    std::optional<int> status_;
};

}  // namespace varnel::test
