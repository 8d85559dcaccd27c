#pragma once
// Morse symbols to characters, and the word tests that tell keyed text from
// what noise on a bin decodes to. Words are UTF-8: every character is plain
// ASCII except the mark "·" (U+00B7) that stands for an unknown symbol.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace varnel {

// The mark of a symbol that is not in the table (and of ".-.-").
inline constexpr std::string_view UNKNOWN_MARK = "\u00B7";

struct MorseCode {
    std::string_view code;  // elements, "." and "-"
    std::string_view ch;    // one character (UTF-8)
};

// The code table, 41 entries.
inline constexpr std::array<MorseCode, 41> MORSE = {{
    {".-", "A"},
    {"-...", "B"},
    {"-.-.", "C"},
    {"-..", "D"},
    {".", "E"},
    {"..-.", "F"},
    {"--.", "G"},
    {"....", "H"},
    {"..", "I"},
    {".---", "J"},
    {"-.-", "K"},
    {".-..", "L"},
    {"--", "M"},
    {"-.", "N"},
    {"---", "O"},
    {".--.", "P"},
    {"--.-", "Q"},
    {".-.", "R"},
    {"...", "S"},
    {"-", "T"},
    {"..-", "U"},
    {"...-", "V"},
    {".--", "W"},
    {"-..-", "X"},
    {"-.--", "Y"},
    {"--..", "Z"},
    {"-----", "0"},
    {".----", "1"},
    {"..---", "2"},
    {"...--", "3"},
    {"....-", "4"},
    {".....", "5"},
    {"-....", "6"},
    {"--...", "7"},
    {"---..", "8"},
    {"----.", "9"},
    {"..--..", "?"},
    {"-..-.", "/"},
    {"-...-", "="},
    {".-.-.", "+"},
    {".-.-", UNKNOWN_MARK},
}};

// Words never taken for noise.
inline constexpr std::array<std::string_view, 15> KEEP = {
    "K",   "R",   "5N",  "CQ",   "EE",   "NN",    "TU",    "UP",
    "599", "5NN", "QRZ", "R5NN", "TEST", "5NNTU", "TU5NN",
};

// Letters a word made only of is dropped: what short noise bursts key.
inline constexpr std::array<std::string_view, 4> JUNK = {"E", "I", "S", "T"};

// Characters counted by the noise fraction: the shortest symbols, which
// noise keys most often, and the mark of an unknown symbol.
inline constexpr std::array<std::string_view, 7> NOISE = {"E", "I", "S",         "H",
                                                          "T", "5", UNKNOWN_MARK};

// The callsign pattern, matched against a whole word.
inline constexpr std::string_view CALL_RE =
    R"(^(?:[A-Z]{1,2}|\d[A-Z]|[A-Z]\d)\d{1,2}[A-Z]{1,4}(?:/[A-Z0-9]+)?$)";

// The character of a symbol ("·" for a symbol not in the table, for an empty
// one and for one longer than 7 elements).
std::string_view morse_char(std::string_view sym);

// Number of characters of a UTF-8 word.
std::size_t word_length(std::string_view w);

// Whether the whole of w matches CALL_RE.
bool is_call(std::string_view w);

// Characters of w in NOISE divided by its length (0 for an empty word).
double noise_fraction(std::string_view w);

// The noise test of a finished word.
bool is_junk(std::string_view w);

}  // namespace varnel
