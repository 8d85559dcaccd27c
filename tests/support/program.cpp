/*
 * Runs a copy of an executable as a child process and watches it through its exit status and two
 * output files. The constructor fills the program folder, start() opens the streams and spawns the
 * process, and the waiting methods then poll. The code exists twice, once on Win32 calls and once
 * on POSIX calls, with the polling and output reading shared at the end. In both halves reap()
 * alone collects the exit status and stores it in status_; the methods that signal or kill check
 * status_ first, so an ended process is left alone.
 */
#include "tests/support/program.h"

#include "tests/support/poll.h"
#include "tests/support/portable.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/platform.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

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

// Has no fallback, unlike the two above: without VARNEL_RES_DIR defined this does not compile.
fs::path res_dir() {
    return fs::path(VARNEL_RES_DIR);
}

// The copy keeps its file name, so /bin/sh becomes "sh" in the new folder. A failed copy throws,
// and the folders already made are removed again as the members unwind.
Program::Program(const fs::path& exe, const std::optional<fs::path>& res)
    : dir_("varnel-prog"), io_("varnel-io") {
    exe_ = dir_.path() / exe.filename();
    fs::copy_file(exe, exe_);
    if (res) fs::copy(*res, dir_.path() / "res", fs::copy_options::recursive);
}

#ifdef _WIN32

namespace {

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring quote_arg(const std::wstring& a) {
    // An empty argument must be quoted as well, or it would vanish from the command line and shift
    // those after it.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    for (auto it = a.begin();; ++it) {
        // Backslashes are special only in front of a double quote, so each run is counted before
        // deciding how to write it. One backslash and a quote become three backslashes and a
        // quote; one backslash before a letter stays as it is.
        std::size_t backslashes = 0;
        while (it != a.end() && *it == L'\\') ++it, ++backslashes;
        if (it == a.end()) {
            // The closing quote follows here, so the run is doubled; a single trailing backslash,
            // as in a folder path, would otherwise escape that quote.
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

// Opens a file whose handle a child process can inherit. Writing empties an existing file, and the
// sharing flags let the test read the output while the program still writes it. Returns
// INVALID_HANDLE_VALUE on failure.
HANDLE inheritable(const std::wstring& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Waits for the end after terminating, because the folders are removed once this body is done and
// Windows does not delete the executable of a running process.
Program::~Program() {
    if (process_ && !status_) {
        // 137 is 128 + 9, the status the POSIX half reports after SIGKILL, so tests see one value
        // on both.
        TerminateProcess(process_, 137);
        reap(true);
    }
    if (process_) CloseHandle(process_);
}

void Program::start(const std::vector<std::string>& args) {
    if (process_) throw std::runtime_error("program already started");
    HANDLE in = inheritable(L"NUL", false);
    HANDLE out = inheritable((io_.path() / "stdout").wstring(), true);
    HANDLE err = inheritable((io_.path() / "stderr").wstring(), true);
    auto close_all = [&] {
        for (HANDLE h : {in, out, err})
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    };
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        close_all();
        throw std::runtime_error("cannot open the standard streams for " + exe_.string());
    }
    // Only the three standard handles reach the program: an inherited
    // socket of the test would keep connections and ports of its own open.
    HANDLE handles[] = {in, out, err};
    SIZE_T size = 0;
    // This first call only asks for the buffer size; it is expected to fail and to set size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    const bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                           UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                     handles, sizeof handles, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = have_list ? attrs : nullptr;

    const std::wstring exe = exe_.wstring();
    std::wstring cmd = quote_arg(exe);
    for (const auto& a : args) cmd += L" " + quote_arg(platform::widen(a));
    PROCESS_INFORMATION pi{};
    // A process group of its own, so that a console break reaches it alone.
    const DWORD flags = CREATE_NEW_PROCESS_GROUP | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                   nullptr, &si.StartupInfo, &pi);
    // Read before the clean-up calls below, which may overwrite the last error.
    const DWORD code = GetLastError();
    if (have_list) DeleteProcThreadAttributeList(attrs);
    close_all();
    if (!ok)
        throw std::runtime_error("CreateProcessW " + exe_.string() + ": error " +
                                 std::to_string(code));
    // The process handle is kept for waiting and terminating; while it is open, Windows does not
    // reuse the process id.
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = static_cast<int>(pi.dwProcessId);
}

bool Program::reap(bool block) {
    if (status_) return true;
    if (!process_) return false;
    if (WaitForSingleObject(process_, block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    return true;
}

void Program::interrupt() {
    // The process was started as the root of its own group, so its process id is also the group
    // id.
    if (process_ && !status_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

bool Program::can_interrupt() {
    // Wine (8) delivers no console control event to another process group.
    static const bool wine =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return !wine;
}

void Program::kill() {
    if (process_ && !status_) TerminateProcess(process_, 137);
}

bool Program::running() {
    return process_ && !reap(false);
}

#else

Program::~Program() {
    // Once reaped, the pid may belong to another process, hence the check of status_. The blocking
    // reap leaves no zombie behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

void Program::start(const std::vector<std::string>& args) {
    // pid_ stays set after the process has ended, so a Program can be started only once.
    if (pid_ > 0) throw std::runtime_error("program already started");
    std::string exe = exe_.string(), out = (io_.path() / "stdout").string(),
                err = (io_.path() / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Under the tests' emulator the process is the emulator's, which passes
    // signals on to the program.
    std::vector<std::string> all;
    if (needs_emulator(exe_)) all = test_emulator();
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must not change until the spawn is
    // done.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The p variant looks up a bare emulator name in PATH; a path with a slash is used as it is.
    // The child gets this process's environment, including changes made with set_env. Errors come
    // back as the return value, not in errno.
    int rc = posix_spawnp(&pid, all[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("posix_spawn " + all[0] + ": " + std::strerror(rc));
    pid_ = pid;
}

// Without blocking, waitpid gives 0 while the child runs, which counts as not ended. A child can
// be collected only once, so later calls answer from status_.
bool Program::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r;
    do r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

void Program::interrupt() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGINT);
}

bool Program::can_interrupt() {
#ifdef VARNEL_SIGNAL_PROBE_EXE
    // Without an emulator the probe is not run; with one it runs once and the answer is kept for
    // the whole test process.
    static const bool ok = !under_emulator() || run_command(VARNEL_SIGNAL_PROBE_EXE, "") == 0;
    return ok;
#else
    return true;
#endif
}

void Program::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// Asking also reaps: if the process has ended, its status is stored here.
bool Program::running() {
    return pid_ > 0 && !reap(false);
}

#endif

const char* Program::why_no_interrupt() {
#ifdef _WIN32
    return "Wine delivers no Ctrl+Break to the program's process group, so the stop from the "
           "console cannot be sent here";
#else
    return "the emulator the programs run under (VARNEL_TEST_EMULATOR) loses the main thread's "
           "thread-local storage when it handles a signal there (varnel-signal-probe fails), so "
           "the stop from the console cannot be checked here";
#endif
}

// Reads the file anew on each call; before start() there is no file and the result is empty.
std::string Program::out() const {
    return console_text(read_file_or_empty(io_.path() / "stdout"));
}
std::string Program::err() const {
    return console_text(read_file_or_empty(io_.path() / "stderr"));
}

std::vector<std::string> Program::wait_for_line(const std::regex& re,
                                                std::chrono::milliseconds timeout, Stream stream) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches from the first line each time, so a line printed before the call counts too, and
    // repeating a call finds the same line again.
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
                // A group that took no part in the match becomes an empty string, so group numbers
                // keep their places.
                for (const auto& g : m) groups.push_back(g.str());
                return groups;
            }
        }
        return std::nullopt;
    };
    for (;;) {
        // Asked before the output is read: if the process has ended by now, the files already hold
        // all it wrote. In the opposite order, a last line printed between the two steps would be
        // missed.
        bool ended = reap(false);
        if (stream != Stream::err)
            if (auto g = search(out(), ended)) return *g;
        if (stream != Stream::out)
            if (auto g = search(err(), ended)) return *g;
        // Checked after the search, so even a zero time-out looks at the output once.
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            std::string why =
                ended ? "program ended (status " + std::to_string(*status_) + ")" : "timed out";
            throw std::runtime_error("wait_for_line: " + why + "\n--- stdout:\n" + out() +
                                     "\n--- stderr:\n" + err());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
    // Returns at once when nothing was started, rather than polling through the whole time-out.
    if (pid_ <= 0) return std::nullopt;
    if (!poll_until([&] { return reap(false); }, timeout, std::chrono::milliseconds(10)))
        return std::nullopt;
    return status_;
}

}  // namespace varnel::test
