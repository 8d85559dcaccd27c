#pragma once
// What every receiver source does with a vendor's library: the calling
// conventions, the checks before it is loaded, and taking its exports.
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "sources/iq.h"

namespace varnel {

// Calling conventions of the vendor libraries: stdcall for their functions
// (and the USB library's data callback) on 32-bit Windows. A 32-bit x86
// build elsewhere keeps the same conventions with our stand-ins, so that
// these calls run where 32-bit Windows programs cannot; other builds use the
// plain C convention.
#if defined(_WIN32) && !defined(_WIN64)
#define VARNEL_VENDOR_CALL __stdcall
#define VARNEL_C_CALL __cdecl
#elif defined(__GNUC__) && defined(__i386__)
#define VARNEL_VENDOR_CALL __attribute__((stdcall))
#define VARNEL_C_CALL __attribute__((cdecl))
#else
#define VARNEL_VENDOR_CALL
#define VARNEL_C_CALL
#endif

// On the entry points the vendor libraries call from their own threads. Code
// built by other compilers may call with the stack aligned to 4 bytes only,
// while GCC's 32-bit code keeps 16-byte SSE values on the stack: the entry
// realigns it for everything it calls (the conversion, FFTW, the queue).
#if defined(__GNUC__) && defined(__i386__)
#define VARNEL_CALLBACK_ENTRY __attribute__((force_align_arg_pointer))
#else
#define VARNEL_CALLBACK_ENTRY
#endif

inline constexpr const char* PERSEUS_USB_DLL = "perseususb.dll";
inline constexpr const char* PERSEUS_EXTIO_DLL = "ExtIO_perseus.dll";

// The vendor's libraries exist only as 32-bit Windows libraries, so a 64-bit
// Windows process cannot load them. Elsewhere the libraries are our stand-ins,
// built for the host, and the check does not apply. The one place that says so.
bool vendor_library_needs_32bit_process();

// A file a source needs in the receiver's folder; when it is missing the
// message is "Non trovo {name} in {folder}" followed by `hint`.
struct VendorFile {
    const char* name;
    const char* hint = "";
};

// The checks before a vendor library is touched, in order: a 32-bit process
// where the library needs one ("{library} è a 32 bit: ..."), then each
// needed file; then loads `library` from the folder (the folder becomes the
// process's current directory). Throws varnel::Error with the first failure.
std::unique_ptr<platform::Library> load_vendor_library(const std::filesystem::path& folder,
                                                       const char* library,
                                                       std::initializer_list<VendorFile> needed);

// The address of a required export of `library`; throws varnel::Error naming
// the missing function.
void* required_symbol(const platform::Library& lib, const char* library, const char* name,
                      int arg_bytes);

template <class F>
F required_export(const platform::Library& lib, const char* library, const char* name,
                  int arg_bytes) {
    return reinterpret_cast<F>(required_symbol(lib, library, name, arg_bytes));
}

void report_data_error(const OnStatus& report, const char* message) noexcept;

// Runs the work of one data callback on the library's thread: a failure is
// reported as "Errore dati: {message}" and never unwinds into the library.
template <class Work>
void guard_data_callback(const OnStatus& report, Work&& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        report_data_error(report, e.what());
    } catch (...) {
    }
}

}  // namespace varnel
