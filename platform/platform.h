#pragma once
// Thin layer over what differs between Windows and other systems.
// One header; platform_win.cpp and platform_posix.cpp implement it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

// Folder that holds the running executable.
std::filesystem::path exe_dir();

#ifdef _WIN32
// UTF-8 text as the UTF-16 that Windows' wide calls take.
std::wstring widen(const std::string& s);
#endif

// Writes `bytes` to the file `tmp`, forces them onto the disk, then renames
// `tmp` over `target` and forces the rename onto the disk as well (as far as
// the system allows), so that a power cut leaves either the old `target` or
// the new one, never an empty or partial file. On failure `tmp` is removed
// and std::system_error is thrown with the system's reason.
void replace_file_durably(const std::filesystem::path& tmp, const std::filesystem::path& target,
                          std::string_view bytes);

// An exclusive lock on a file, held while the object lives; the system
// releases it when the process ends, however it ends.
class FileLock {
  public:
    enum class State { held, busy, unavailable };
    // Creates `file` when missing and locks it without waiting: `busy` when
    // another process (or another FileLock) holds it, `unavailable` when the
    // file cannot be opened at all (a read-only folder).
    explicit FileLock(const std::filesystem::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    State state() const { return state_; }

  private:
    State state_ = State::unavailable;
    std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

// Line end of text files written by the program ("\r\n" on Windows).
const char* line_end();

// Width of a pointer in bits (32 for the Windows build).
int pointer_bits();

// True when standard input exists and is an interactive terminal.
bool stdin_is_terminal();
// True when standard error is an interactive terminal.
bool stderr_is_terminal();

void set_console_title(const std::string& title);

// The names this machine is known by, as the system gives them without asking
// a name server: its host name and, where known, the same with its domain.
// Empty when the system gives none.
std::vector<std::string> host_names();

// Opens a URL in the default browser; failures are ignored.
void open_browser(const std::string& url);

// A shared library loaded from a folder: the folder is put on the library
// search path and made the process's current directory, as vendor libraries
// expect to find their data files there. Throws varnel::Error with the
// system's message when loading fails.
class Library {
  public:
    static std::unique_ptr<Library> load(const std::filesystem::path& folder,
                                         const std::string& file_name);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Address of an exported function, or nullptr. On 32-bit Windows the
    // plain name is tried first, then the stdcall-decorated "_name@bytes".
    void* symbol(const std::string& name, int arg_bytes = -1) const;

  private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_;
};

// Runs one turn of the calling thread's message pump: waits up to `wait` for
// a window message or an alertable callback, then dispatches every pending
// message. Elsewhere than on Windows it simply sleeps for `wait`.
void pump_messages(std::chrono::milliseconds wait);
// Dispatches every pending message without waiting.
void dispatch_pending_messages();
// Alertable sleep (SleepEx on Windows).
void alertable_sleep(std::chrono::milliseconds d);

}  // namespace varnel::platform
