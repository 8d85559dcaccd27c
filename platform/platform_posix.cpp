#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/error.h"

namespace varnel::platform {

std::filesystem::path exe_dir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return p.parent_path();
}

namespace {

[[noreturn]] void throw_errno(int err, const std::filesystem::path& tmp) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw std::system_error(err, std::generic_category());
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    handle_ = fd;
    state_ = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? State::held
             : errno == EWOULDBLOCK              ? State::busy
                                                 : State::unavailable;
}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void replace_file_durably(const std::filesystem::path& tmp, const std::filesystem::path& target,
                          std::string_view bytes) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            throw_errno(err, tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on the disk before the rename makes it the file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        throw_errno(err, tmp);
    }
    if (::close(fd) != 0) throw_errno(errno, tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno(errno, tmp);
    // The rename itself lives in the folder. A folder that cannot be synced
    // (some file systems refuse) still holds a whole file, old or new.
    const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

const char* line_end() {
    return "\n";
}

int pointer_bits() {
    return static_cast<int>(sizeof(void*) * 8);
}

bool stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1;
}
bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

void set_console_title(const std::string&) {}

std::vector<std::string> host_names() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return {};
    std::string name(buf);
    std::vector<std::string> out{name};
    // A host name set with its domain is known by its first label too.
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0)
        out.push_back(name.substr(0, dot));
    return out;
}

void open_browser(const std::string& url) {
    // xdg-open may block or print to the console; run it detached and quiet.
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (fork() == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
        }
        _exit(0);
    }
}

std::unique_ptr<Library> Library::load(const std::filesystem::path& folder,
                                       const std::string& file_name) {
    std::error_code ec;
    std::filesystem::current_path(folder, ec);
    auto full = (folder / file_name).string();
    void* h = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        throw Error(e ? e : ("impossibile caricare " + full));
    }
    return std::unique_ptr<Library>(new Library(h));
}

Library::~Library() {
    // Vendor libraries may still run threads of their own: they stay loaded
    // for the life of the process.
}

void* Library::symbol(const std::string& name, int) const {
    return dlsym(handle_, name.c_str());
}

void pump_messages(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
}
void dispatch_pending_messages() {}
void alertable_sleep(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

}  // namespace varnel::platform
