#include "tests/support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace varnel::test {

namespace fs = std::filesystem;

std::optional<fs::path> varnel_exe() {
#ifdef VARNEL_EXE
    return fs::path(VARNEL_EXE);
#else
    return std::nullopt;
#endif
}

std::optional<fs::path> sim_exe() {
#ifdef VARNEL_SIM_EXE
    return fs::path(VARNEL_SIM_EXE);
#else
    return std::nullopt;
#endif
}

fs::path res_dir() {
    return fs::path(VARNEL_RES_DIR);
}

Program::Program(const fs::path& exe, const std::optional<fs::path>& res)
    : dir_("varnel-prog"), io_("varnel-io") {
    exe_ = dir_.path() / exe.filename();
    fs::copy_file(exe, exe_);
    if (res) fs::copy(*res, dir_.path() / "res", fs::copy_options::recursive);
}

Program::~Program() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

void Program::start(const std::vector<std::string>& args) {
    if (pid_ > 0) throw std::runtime_error("program already started");
    std::string exe = exe_.string(), out = (io_.path() / "stdout").string(),
                err = (io_.path() / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("posix_spawn " + exe + ": " + std::strerror(rc));
    pid_ = pid;
}

bool Program::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r;
    do r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

static std::string slurp(const fs::path& p) {
    try {
        return read_file(p);
    } catch (const std::exception&) {
        return {};
    }
}

std::string Program::out() const {
    return slurp(io_.path() / "stdout");
}
std::string Program::err() const {
    return slurp(io_.path() / "stderr");
}

std::vector<std::string> Program::wait_for_line(const std::regex& re,
                                                std::chrono::milliseconds timeout, Stream stream) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto search = [&](const std::string& text,
                      bool ended) -> std::optional<std::vector<std::string>> {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // A last line without its line end may still be growing.
            if (in.eof() && !ended) break;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::smatch m;
            if (std::regex_search(line, m, re)) {
                std::vector<std::string> groups;
                for (const auto& g : m) groups.push_back(g.str());
                return groups;
            }
        }
        return std::nullopt;
    };
    for (;;) {
        bool ended = reap(false);
        if (stream != Stream::err)
            if (auto g = search(out(), ended)) return *g;
        if (stream != Stream::out)
            if (auto g = search(err(), ended)) return *g;
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            std::string why =
                ended ? "program ended (status " + std::to_string(*status_) + ")" : "timed out";
            throw std::runtime_error("wait_for_line: " + why + "\n--- stdout:\n" + out() +
                                     "\n--- stderr:\n" + err());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Program::interrupt() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGINT);
}

void Program::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

bool Program::running() {
    return pid_ > 0 && !reap(false);
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

}  // namespace varnel::test
