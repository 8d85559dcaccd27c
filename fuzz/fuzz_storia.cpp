// libFuzzer harness over the WebSocket subprotocol offer ("varnel.storia.
// FIRST.TOTAL"), read from the upgrade request of any client. A crash, a
// sanitizer report or an exception other than the Italian refusal is a
// finding; so is a taken request outside 1 ≤ FIRST ≤ TOTAL ≤ 3000, an echoed
// token that is not one of the offered ones, or a refusal too long for one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/error.h"
#include "web/replay.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    const std::string_view offered(reinterpret_cast<const char*>(data), size);
    try {
        auto r = replay_request(offered);
        if (!r) return 0;
        require(r->first >= 1 && r->first <= r->total && r->total <= REPLAY_HISTORY_ROWS);
        require(r->token.starts_with("varnel.storia.") && offered.find(r->token) != offered.npos);
        require(r->token.find(',') == std::string::npos);
    } catch (const Error& e) {
        // The refusal is the body of a 400 answer: the token is cut short.
        require(std::string_view(e.what()).size() < 200);
    }
    return 0;
}
