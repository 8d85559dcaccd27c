#pragma once
// The WebSocket subprotocol through which a client asks for its history
// replay in two parts. A parser of outside input, apart from the server so
// that it can be fuzzed alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// The most rows a replay can hold: the whole row history.
inline constexpr std::size_t REPLAY_HISTORY_ROWS = 3000;

// What a client asked of its history replay through the WebSocket
// subprotocol it offered, "varnel.storia.FIRST.TOTAL": the newest `first`
// rows before the word and listen history, then the older rows up to `total`
// in all, newest pieces first, after the other replays. A client on a slow
// link sees the present picture, the words and the marks first.
struct ReplayRequest {
    std::size_t first = 0;
    std::size_t total = 0;
    std::string token;  // the offered subprotocol, echoed in the handshake
};

// The request among the subprotocols offered (the header's value, tokens
// separated by commas); nothing when none is ours. Throws Error with the
// Italian reason when a "varnel.storia." token is malformed or out of range.
std::optional<ReplayRequest> replay_request(std::string_view offered);

}  // namespace varnel
