// The SoapySDR source in a build without SoapySDR (the Windows build): it
// only says so.
#include "sources/soapy.h"

namespace varnel {

namespace {
constexpr const char* NOT_BUILT = "Questa versione di Varnel è compilata senza SoapySDR";
}

bool soapy_available() {
    return false;
}

std::string soapy_device_list() {
    return std::string(NOT_BUILT) + "\n";
}

void Soapy::run() noexcept {
    on_status_(NOT_BUILT);
    closed_.set();
}

}  // namespace varnel
