#pragma once
// The program's one JSON writer. Objects keep their members in insertion
// order (nlohmann::ordered_json). Output is pure ASCII: every character
// outside ASCII becomes a lower-case \u escape of its UTF-16 code unit(s).
// Floating values are written in the shortest form that reads back to the
// same double, always with a decimal point or an exponent; integers without.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnel {

using Json = nlohmann::ordered_json;

// One-line form of the wire messages: ", " between members, ": " after keys.
std::string dump_wire(const Json& value);

// Settings file form: one member or element per line, one blank of indent per
// level, ": " after keys, `eol` as line end, no line end after the last brace.
std::string dump_pretty(const Json& value, std::string_view eol);

// Shortest round-trip decimal of a finite double: positional with at least
// one decimal (96000.0, 0.0, -124984.7412109375), exponent form for non-zero
// magnitudes below 1e-4 and from 1e16 up (1e-05, 1.5e+16). Non-finite values
// are written as null, which every reader of ours takes as absent.
std::string format_double(double v);

// Appends the JSON string literal of UTF-8 text `s`. Bytes that are not valid
// UTF-8 are written as U+FFFD.
void append_string(std::string& out, std::string_view s);

}  // namespace varnel
