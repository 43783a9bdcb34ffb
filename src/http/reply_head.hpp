// One HTTP/1.1 reply head, read strictly: the status line and the fields the client uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace http {

// How the body after a head is delimited (RFC 9112 §6.3).
enum class Framing : std::uint8_t {
  None,        // no body: 1xx, 204, 304, or a tunnel's 2xx
  Length,      // content-length bytes
  Chunked,     // the chunked transfer coding
  UntilClose,  // everything up to the end of the connection
};

struct ReplyHead {
  std::uint16_t status = 0;
  std::optional<std::string> location;      // the first location field
  std::optional<std::string> content_type;  // the first content-type field
  Framing framing = Framing::UntilClose;
  std::uint64_t length = 0;  // with Framing::Length
};

// Parses a head: the status line and the field lines, each ending in CRLF or LF alone, then
// the empty line (RFC 9112 §2.2, §4, §5). It must be "HTTP/1.0" or "HTTP/1.1" with a
// three-digit status of 100 or more, with or without a reason phrase. A bare CR, a field line
// without a name and colon, a control character in a value, content-lengths that disagree or
// are not numbers, and both framings at once are errors; an obsolete line folding is read as a
// space. `tunnel`: the head answers a CONNECT, so a 2xx has no body.
util::Result<ReplyHead> parse_reply_head(std::string_view head, bool tunnel);

// Where the head that starts `bytes` ends (just past its empty line), or npos while the empty
// line has not arrived. `scanned` is where the first line not yet known to be complete starts;
// it moves on, so that a head arriving in small pieces is scanned once.
std::size_t find_head_end(std::string_view bytes, std::size_t& scanned);

// The internal text of a reply that breaks the rules: "malformed reply: {what}".
util::Error malformed_reply(std::string_view what);

// What a field value may hold: HTAB, SP, visible ASCII and obs-text (RFC 9110 §5.5).
bool is_field_text(std::string_view s);

// A field line's syntax (name, colon, value of text), for trailers after a chunked body.
bool is_field_line(std::string_view line);

}  // namespace http
