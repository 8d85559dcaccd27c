/*
 * Loads a vendor library and its functions so that a failure reaches the user as a message naming
 * the cause. load_vendor_library() checks the process width and the needed files before loading,
 * and required_symbol() then turns a missing function into an Error instead of a null pointer.
 * report_data_error() carries failures to the status callback.
 */
#include "sources/vendor.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/error.h"

namespace varnel {

bool vendor_library_needs_32bit_process() {
#if defined(_WIN32) && !defined(VARNEL_VENDOR_LIBS_ANY_WIDTH)
    return true;
#else
    return false;
#endif
}

std::unique_ptr<platform::Library> load_vendor_library(const std::filesystem::path& folder,
                                                       const char* library,
                                                       std::initializer_list<VendorFile> needed) {
    // Checked first, so a process of the wrong width hears of that rather than of missing files.
    if (vendor_library_needs_32bit_process() && platform::pointer_bits() != 32)
        throw Error(fmt::format("{} è a 32 bit: serve la versione a 32 bit di Varnel", library));
    for (const VendorFile& f : needed) {
        std::error_code ec;
        if (!std::filesystem::exists(folder / f.name, ec))
            throw Error(fmt::format("Non trovo {} in {}{}", f.name, folder.string(), f.hint));
    }
    return platform::Library::load(folder, library);
}

void* required_symbol(const platform::Library& lib, const char* library, const char* name,
                      int arg_bytes) {
    void* p = lib.symbol(name, arg_bytes);
    if (!p) throw Error(fmt::format("{} non ha la funzione {}", library, name));
    return p;
}

// Being noexcept, it drops whatever formatting or the callback throws, and the message is then
// lost.
void report_data_error(const OnStatus& report, const char* message) noexcept {
    try {
        report(fmt::format("Errore dati: {}", message));
    } catch (...) {
    }
}

}  // namespace varnel
