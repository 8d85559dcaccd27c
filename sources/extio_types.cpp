#include "sources/extio_types.h"

#include <cmath>
#include <cstdint>

namespace varnel {

const ExtioType* find_type(int code) {
    for (const auto& t : TYPES)
        if (t.code == code) return &t;
    return nullptr;
}

double nearest_known_rate(double measured) {
    if (!(measured > 1000.0)) return 0.0;
    double best = KNOWN_RATES[0];
    // Strictly nearer only: on a tie the earlier, lower rate stays.
    for (double r : KNOWN_RATES)
        if (std::abs(r - measured) < std::abs(best - measured)) best = r;
    return best;
}

std::string text_from_buffer(const char* buf, std::size_t size) {
    std::size_t n = 0;
    while (n < size && buf[n] != '\0') ++n;
    const auto* p = reinterpret_cast<const unsigned char*>(buf);
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        int len = 0;
        std::uint32_t cp = 0, min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char cc = p[i + k];
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(buf + i, len);
            i += len;
        } else {
            // Drop the one byte; the bytes after it are tried afresh, and a
            // stray continuation byte is dropped in turn.
            ++i;
        }
    }
    return out;
}

}  // namespace varnel
