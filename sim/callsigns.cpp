/*
 * Builds random callsigns from weighted tables of national formats. The two public draws share one
 * loop, which picks a format, fills in digit and letters, perhaps adds a suffix, and starts again
 * if the set of used calls already holds the result. The random numbers come from the caller's
 * generator, so the sequence depends on its state and on the calls reserved or drawn before.
 */
#include "sim/callsigns.h"

#include <array>
#include <string_view>

namespace varnel::sim {
namespace {

// A prefix, then how the rest is built: the district digit (or 'd' for any
// digit 0-9) and the fewest and most letters after it. The weights make the
// crowd look like a real one: many Europeans, Americans and Japanese.
struct Format {
    std::string_view prefix;
    char digit;  // 'd' for any
    int min_letters;
    int max_letters;
    int weight;
};

constexpr std::array<Format, 40> CROWD{{
    {"K", 'd', 1, 3, 6},  {"W", 'd', 1, 3, 6},  {"N", 'd', 2, 3, 4},  {"AA", 'd', 1, 2, 2},
    {"KD", 'd', 3, 3, 2}, {"VE", 'd', 2, 3, 2}, {"DL", 'd', 2, 3, 6}, {"DK", 'd', 2, 3, 3},
    {"DJ", 'd', 2, 3, 2}, {"G", 'd', 3, 3, 3},  {"M", '0', 3, 3, 2},  {"2E", '0', 3, 3, 1},
    {"F", 'd', 3, 3, 3},  {"ON", '4', 2, 3, 2}, {"PA", 'd', 2, 3, 2}, {"I", 'd', 3, 3, 2},
    {"IK", 'd', 3, 3, 2}, {"IZ", 'd', 3, 3, 2}, {"EA", 'd', 2, 3, 3}, {"CT", '1', 3, 3, 1},
    {"HB", '9', 2, 3, 2}, {"OE", 'd', 1, 3, 2}, {"OK", '1', 2, 3, 2}, {"OM", 'd', 1, 3, 1},
    {"SP", 'd', 2, 3, 3}, {"HA", 'd', 2, 3, 2}, {"YO", 'd', 2, 3, 1}, {"LZ", 'd', 1, 3, 1},
    {"S5", 'd', 1, 3, 1}, {"9A", 'd', 1, 3, 1}, {"OH", 'd', 1, 3, 2}, {"SM", 'd', 2, 3, 2},
    {"LA", 'd', 1, 3, 1}, {"OZ", 'd', 1, 3, 1}, {"UA", 'd', 2, 3, 3}, {"RA", 'd', 2, 3, 2},
    {"JA", 'd', 2, 3, 4}, {"JH", 'd', 3, 3, 2}, {"VK", 'd', 2, 3, 1}, {"PY", 'd', 2, 3, 1},
}};

constexpr std::array<Format, 10> RARE{{
    {"3Y", '0', 1, 2, 1},
    {"VP", '8', 1, 3, 1},
    {"FT", '5', 1, 2, 1},
    {"VK", '0', 2, 2, 1},
    {"KH", '1', 1, 2, 1},
    {"ZL", '9', 1, 2, 1},
    {"3B", '7', 1, 2, 1},
    {"VP", '6', 1, 2, 1},
    {"E5", '1', 2, 3, 1},
    {"T3", '3', 1, 2, 1},
}};

constexpr std::array<std::string_view, 4> SUFFIX{"/P", "/QRP", "/M", "/5"};

template <std::size_t N>
const Format& pick(const std::array<Format, N>& table, Rng& rng) {
    // Walks the table, taking each weight off r until r falls inside one. In CROWD, r = 7 passes K
    // (weight 6), becomes 1 and picks W.
    int total = 0;
    for (const auto& f : table) total += f.weight;
    int r = static_cast<int>(rng.uniform() * total);
    for (const auto& f : table) {
        if (r < f.weight) return f;
        r -= f.weight;
    }
    return table.back();
}

int below(Rng& rng, int n) {
    // Gives 0 to n - 1 as long as uniform() stays below 1.
    return static_cast<int>(rng.uniform() * n);
}

}  // namespace

std::string CallBook::fresh(Rng& rng, bool rare) {
    for (;;) {
        const Format& f = rare ? pick(RARE, rng) : pick(CROWD, rng);
        std::string call(f.prefix);
        call += f.digit == 'd' ? static_cast<char>('0' + below(rng, 10)) : f.digit;
        const int n = f.min_letters + below(rng, f.max_letters - f.min_letters + 1);
        for (int i = 0; i < n; ++i) call += static_cast<char>('A' + below(rng, 26));
        // The order of the test means that a rare call uses up no random number for the suffix.
        if (!rare && rng.uniform() < suffix_chance_) call += SUFFIX[below(rng, SUFFIX.size())];
        // The suffix is part of what is compared, so a call with "/P" and the same call without it
        // count as two.
        if (used_.insert(call).second) return call;
    }
}

std::string CallBook::caller(Rng& rng) {
    return fresh(rng, false);
}

std::string CallBook::dx(Rng& rng) {
    return fresh(rng, true);
}

}  // namespace varnel::sim
