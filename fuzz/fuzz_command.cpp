// libFuzzer harness over the client command intake: any bytes a WebSocket
// client may send are parsed and checked as the event-loop thread does. A
// crash, a sanitizer report or an escaping exception is a finding; so is a
// taken command whose values lie outside what the DSP thread accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/intake.h"
#include "app/settings.h"
#include "web/json.h"
#include "web/protocol.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void require_in(double v, std::string_view key) {
    require(std::isfinite(v) && varnel::Settings::rule(key).allows(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    auto parsed = parse_command(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    Intake in = check_command(*parsed);
    if (auto* r = std::get_if<Refusal>(&in)) {
        // Both texts are sent or logged: one short line, valid as JSON text.
        require(r->text.size() < 200 && r->log.size() < 400);
        (void)dump_wire(status_message(r->text));
        return 0;
    }
    auto* cmd = std::get_if<ClientCommand>(&in);
    if (!cmd) return 0;
    std::visit(
        [](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, DxCmd>) require_in(k.hz, "dx");
            if constexpr (std::is_same_v<T, BwCmd>) require_in(k.hz, "filtro");
            if constexpr (std::is_same_v<T, SnrCmd>) require_in(k.v, "sensibilita");
            if constexpr (std::is_same_v<T, UpCmd>) {
                require_in(k.lo, "up");
                require_in(k.hi, "up");
            }
            if constexpr (std::is_same_v<T, LoCmd>) require_in(static_cast<double>(k.hz), "lo");
            if constexpr (std::is_same_v<T, SampleRateCmd>)
                require_in(static_cast<double>(k.hz), "campionamento");
            if constexpr (std::is_same_v<T, BandCmd>) require(k.name.size() <= 64);
        },
        *cmd);
    return 0;
}
