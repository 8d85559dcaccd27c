#pragma once
// Messages between the Hub and the browser clients: the two binary layouts
// (waterfall rows, DX audio), the JSON records and messages the server sends,
// and the rules by which a field of a client command is taken.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/types.h"
#include "web/json.h"

namespace varnel {

inline constexpr std::uint8_t ROWS_KIND = 1;
inline constexpr std::uint8_t AUDIO_KIND = 2;
inline constexpr std::size_t ROWS_HEADER = 17;  // kind, f64 time, u32 count, u32 width
inline constexpr std::size_t AUDIO_HEADER = 9;  // kind, eight zero bytes
inline constexpr int MAX_COMMAND_DEPTH = 64;    // nesting accepted in a client message

// A waterfall row of the history, shared by the history and every copy of
// it: a new client costs no copy of the levels.
using SharedRow = std::shared_ptr<const WaterfallRow>;

// Rows message (kind 1): time of the first row, count, width of the first
// row, then the levels back to back, all little-endian. Every row must have
// the first row's width and there must be at least one row: otherwise it
// throws varnel::Error and builds nothing, so widths are never mixed.
std::string rows_message(std::span<const WaterfallRow> rows);

// Cuts rows of the history into consecutive rows messages of at most
// `max_rows` rows (at least 1), starting a new message wherever the width
// changes (rows of an engine that was replaced by one of another width).
// Each message is built only when asked for, so a sender that sends one
// before asking for the next holds one message at a time.
class RowsPieces {
  public:
    RowsPieces(std::span<const SharedRow> rows, std::size_t max_rows);
    // The next message; nothing once every row has gone into one.
    std::optional<std::string> next();

  private:
    std::span<const SharedRow> rest_;
    std::size_t max_rows_;
};

// Audio message (kind 2): eight zero bytes (no time), then the samples of all
// blocks joined, signed 16-bit little-endian.
std::string audio_message(std::span<const AudioBlock> blocks);

// {"t", "f", "w", "dx", "fa"}: t to 0.01 s, f and fa to 0.1 Hz, as floats.
Json word_record(const WordEvent& e);
// {"t", "f", "fa"}, rounded as for words.
Json listen_record(const ListenEvent& e);
// {"type": "ev", "words": [...], "listen": [...]}; either array may be empty.
Json ev_message(std::span<const WordEvent> words, std::span<const ListenEvent> listen);
// {"type": "status", "text": text}
Json status_message(std::string_view text);

// Parses one client message (text or binary, UTF-8). Gives nothing when it
// is not JSON, and also when it nests deeper than MAX_COMMAND_DEPTH: copying
// or destroying such a value recursively could exhaust the stack.
std::optional<Json> parse_command(std::string_view text);

// The command name: nothing when `cmd` is missing or not a string (such a
// command matches no row and is ignored). Throws varnel::Error when the
// message is not a JSON object, which ends the connection.
std::optional<std::string> command_name(const Json& msg);

// A field the command needs; throws varnel::Error when `msg` is not an object
// or lacks it.
const Json& require_field(const Json& msg, std::string_view name);

// Field taking. Each throws varnel::Error when the value cannot be taken.
// As float: a number; true/false as 1/0; a string holding a decimal number
// (blanks around it allowed; "inf" and "nan" are not decimal numbers).
double take_float(const Json& v);
// As integer: a number truncated toward zero; true/false as 1/0; a string
// holding a whole decimal number. Values outside the 64-bit range throw.
long long take_int(const Json& v);
// As text: a string unchanged, an integer as its decimal digits, any other
// value as its JSON text (which names no band: 40.5, true, null, [...]).
std::string take_text(const Json& v);
// As boolean: false, null, 0, "", [] and {} are off, everything else on
// (so the string "false" is on). Never throws.
bool take_bool(const Json& v);

}  // namespace varnel
