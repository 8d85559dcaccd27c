#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error.h"

namespace varnel::platform {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

FileLock::FileLock(const std::filesystem::path& file) {
    HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    handle_ = reinterpret_cast<std::intptr_t>(h);
    OVERLAPPED ov{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
        state_ = State::held;
    else
        state_ = GetLastError() == ERROR_LOCK_VIOLATION ? State::busy : State::unavailable;
}

FileLock::~FileLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void replace_file_durably(const std::filesystem::path& tmp, const std::filesystem::path& target,
                          std::string_view bytes) {
    // The wide calls take the paths as they are, whatever their characters.
    const auto fail = [&tmp](DWORD err) {
        DeleteFileW(tmp.c_str());
        throw std::system_error(static_cast<int>(err), std::system_category());
    };
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        DWORD wrote = 0;
        if (!WriteFile(h, bytes.data() + done, want, &wrote, nullptr) || wrote == 0) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            fail(err ? err : ERROR_WRITE_FAULT);
        }
        done += wrote;
    }
    // The data must be on the disk before the rename makes it the file.
    if (!FlushFileBuffers(h)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        fail(err);
    }
    if (!CloseHandle(h)) fail(GetLastError());
    // WRITE_THROUGH returns only once the rename is on the disk too.
    if (!MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(GetLastError());
}

namespace {

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The system's own text for an error code, in UTF-8, without its line end.
std::string system_message(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "errore di sistema " + std::to_string(code);
    return narrow(text);
}

// A console handle: a real console, not a file, a pipe or the NUL device
// (which the C library counts as a terminal).
bool is_console(DWORD which) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

std::filesystem::path exe_dir() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::filesystem::current_path();
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
        buf.resize(buf.size() * 2);  // the path was cut: try again with room
    }
}

const char* line_end() {
    return "\r\n";
}

int pointer_bits() {
    return static_cast<int>(sizeof(void*) * 8);
}

bool stdin_is_terminal() {
    return is_console(STD_INPUT_HANDLE);
}
bool stderr_is_terminal() {
    return is_console(STD_ERROR_HANDLE);
}

void set_console_title(const std::string& title) {
    SetConsoleTitleW(widen(title).c_str());
}

namespace {

std::string computer_name(COMPUTER_NAME_FORMAT format) {
    char buf[256] = {};
    DWORD size = sizeof buf;
    if (!GetComputerNameExA(format, buf, &size) || size == 0) return {};
    return std::string(buf, size);
}

}  // namespace

std::vector<std::string> host_names() {
    std::vector<std::string> out;
    for (auto format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
        std::string name = computer_name(format);
        if (!name.empty() && (out.empty() || out.front() != name)) out.push_back(name);
    }
    return out;
}

void open_browser(const std::string& url) {
    ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::unique_ptr<Library> Library::load(const std::filesystem::path& folder,
                                       const std::string& file_name) {
    // The vendor's library loads its companions (perseususb.dll beside the
    // ExtIO library) and reads its data files by bare name: both must be
    // found in its folder.
    SetDllDirectoryW(folder.wstring().c_str());
    SetCurrentDirectoryW(folder.wstring().c_str());
    const std::filesystem::path full = folder / file_name;
    HMODULE h = LoadLibraryW(full.wstring().c_str());
    if (!h) {
        const DWORD code = GetLastError();
        throw Error(system_message(code) + " (" + narrow(full.wstring()) + ")");
    }
    return std::unique_ptr<Library>(new Library(reinterpret_cast<void*>(h)));
}

Library::~Library() {
    // Vendor libraries may still run threads of their own: they stay loaded
    // for the life of the process.
}

void* Library::symbol(const std::string& name, int arg_bytes) const {
    HMODULE h = reinterpret_cast<HMODULE>(handle_);
    if (FARPROC p = GetProcAddress(h, name.c_str())) return reinterpret_cast<void*>(p);
    if (arg_bytes < 0) return nullptr;
    // A stdcall export that kept its decoration: "_name@N" as Microsoft's
    // tools write it, "name@N" as GNU ld does.
    const std::string suffix = "@" + std::to_string(arg_bytes);
    for (const std::string& decorated : {"_" + name + suffix, name + suffix})
        if (FARPROC p = GetProcAddress(h, decorated.c_str())) return reinterpret_cast<void*>(p);
    return nullptr;
}

void pump_messages(std::chrono::milliseconds wait) {
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(wait.count()), QS_ALLINPUT,
                                MWMO_ALERTABLE | MWMO_INPUTAVAILABLE);
    dispatch_pending_messages();
}

void dispatch_pending_messages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void alertable_sleep(std::chrono::milliseconds d) {
    SleepEx(static_cast<DWORD>(d.count()), TRUE);
}

}  // namespace varnel::platform
