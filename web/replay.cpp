/*
 * Looks through a comma-separated offer for the token that asks for history rows and reads its two
 * counts. Tokens without the prefix are passed over; the first one with it decides, giving a
 * ReplayRequest or throwing Error, and later ones are not looked at.
 */
#include "web/replay.h"

#include "platform/error.h"

namespace varnel {

namespace {

constexpr std::string_view REPLAY_PREFIX = "varnel.storia.";

// A count of rows as the token writes it: 1 to 4 digits, no leading zero.
std::optional<std::size_t> row_count(std::string_view s) {
    // Four digits keep n within 9999, and refusing a leading zero also refuses 0 itself.
    if (s.empty() || s.size() > 4 || s[0] == '0') return std::nullopt;
    std::size_t n = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    return n;
}

}  // namespace

std::optional<ReplayRequest> replay_request(std::string_view offered) {
    while (!offered.empty()) {
        auto comma = offered.find(',');
        std::string_view token = offered.substr(0, comma);
        offered = comma == std::string_view::npos ? std::string_view{} : offered.substr(comma + 1);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
        if (!token.starts_with(REPLAY_PREFIX)) continue;
        // The client chooses the token's length, so the message quotes at most 40 characters.
        const std::string shown(token.substr(0, 40));
        const std::string why =
            "Storia richiesta non valida (" + shown + "): serve varnel.storia.PRIME.TOTALE, " +
            "righe con 1 \u2264 PRIME \u2264 TOTALE \u2264 " + std::to_string(REPLAY_HISTORY_ROWS);
        std::string_view rest = token.substr(REPLAY_PREFIX.size());
        auto dot = rest.find('.');
        if (dot == std::string_view::npos) throw Error(why);
        auto first = row_count(rest.substr(0, dot));
        // "varnel.storia.5.20" gives 5 and 20. A second dot would land in this part and be refused
        // as no digit.
        auto total = row_count(rest.substr(dot + 1));
        if (!first || !total || *first > *total || *total > REPLAY_HISTORY_ROWS) throw Error(why);
        return ReplayRequest{*first, *total, std::string(token)};
    }
    return std::nullopt;
}

}  // namespace varnel
