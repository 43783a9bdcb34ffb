#include "http/reply_head.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace http {

namespace {

constexpr auto is_digit = util::is_ascii_digit;

// A token character (RFC 9110 §5.6.2).
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// The next line of `rest` without its line end (LF, or CR LF), and `rest` moved past it.
std::string_view next_line(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "HTTP/1.x ddd", then nothing or a space and a reason phrase.
util::Result<std::uint16_t> parse_status_line(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return malformed_reply("status line");
  if (line.substr(5, 2) != "1." || (line[7] != '0' && line[7] != '1')) {
    return malformed_reply("not HTTP/1.x");
  }
  if (line[8] != ' ' || !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) {
    return malformed_reply("status line");
  }
  if (line.size() > 12 && (line[12] != ' ' || !is_field_text(line.substr(13)))) {
    return malformed_reply("status line");
  }
  const auto status =
      static_cast<std::uint16_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  if (status < 100) return malformed_reply("status");
  return status;
}

// What the fields have said so far.
struct Fields {
  ReplyHead head;
  std::optional<std::uint64_t> length;
  bool transfer_encoding = false;
  bool chunked = false;  // the last transfer coding so far is chunked
};

// A content-length: one number, or a list of the same number (RFC 9110 §8.6), agreeing with
// any content-length before it.
util::Result<void> take_length(std::string_view value, Fields& fields) {
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_ows(value.substr(0, comma));
    if (item.empty() || !std::all_of(item.begin(), item.end(), is_digit)) {
      return malformed_reply("content-length");
    }
    // Judged by value: leading zeros are fine, more than 64 bits is not.
    std::uint64_t n = 0;
    for (const char c : item) {
      if (__builtin_mul_overflow(n, 10, &n) ||
          __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
        return malformed_reply("content-length");
      }
    }
    if (fields.length && *fields.length != n) return malformed_reply("content-lengths disagree");
    fields.length = n;
    if (comma == std::string_view::npos) return {};
    value.remove_prefix(comma + 1);
  }
}

// A transfer-encoding: a list of codings, of which the last one decides. Empty elements are
// ignored (RFC 9110 §5.6.1.2), so a field of nothing else is as if it were absent. The chunked
// coding takes no parameters: "chunked;q=1", like a quoted "chunked", is no coding we know,
// and a last coding that is not chunked cannot frame a body.
util::Result<void> take_transfer_encoding(std::string_view value, Fields& fields) {
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trim_ows(value.substr(0, comma));
    if (!item.empty()) {
      const std::size_t semicolon = item.find(';');
      const std::string_view coding = trim_ows(item.substr(0, semicolon));
      if (!is_token(coding)) return malformed_reply("transfer-encoding");
      const bool chunked = util::ascii_iequals(coding, "chunked");
      if (chunked && semicolon != std::string_view::npos)
        return malformed_reply("transfer-encoding");
      fields.chunked = chunked;
      fields.transfer_encoding = true;
    }
    if (comma == std::string_view::npos) return {};
    value.remove_prefix(comma + 1);
  }
}

util::Result<void> take_field(std::string_view name, std::string_view value, Fields& fields) {
  if (util::ascii_iequals(name, "content-length")) return take_length(value, fields);
  if (util::ascii_iequals(name, "transfer-encoding")) return take_transfer_encoding(value, fields);
  if (util::ascii_iequals(name, "location")) {
    if (!fields.head.location) fields.head.location.emplace(value);
  } else if (util::ascii_iequals(name, "content-type")) {
    if (!fields.head.content_type) fields.head.content_type.emplace(value);
  }
  return {};
}

util::Result<Framing> framing_of(std::uint16_t status, bool tunnel, const Fields& fields) {
  if (status < 200 || status == 204 || status == 304) return Framing::None;
  if (tunnel && status / 100 == 2) return Framing::None;
  if (fields.transfer_encoding && fields.length) {
    return malformed_reply("both content-length and transfer-encoding");
  }
  if (fields.transfer_encoding) return fields.chunked ? Framing::Chunked : Framing::UntilClose;
  return fields.length ? Framing::Length : Framing::UntilClose;
}

// The field lines up to the empty line. A line that starts with white space continues the
// value before it (obsolete line folding), joined by one space.
util::Result<void> parse_fields(std::string_view rest, Fields& fields) {
  std::string_view name;
  std::string_view value;
  std::string folded;  // a value made of several lines, when there is one
  bool pending = false;
  const auto flush = [&]() -> util::Result<void> {
    if (!pending) return {};
    pending = false;
    return take_field(name, folded.empty() ? value : std::string_view(folded), fields);
  };
  for (;;) {
    const std::string_view line = next_line(rest);
    if (!line.empty() && is_ows(line.front())) {
      if (!pending || !is_field_text(line)) return malformed_reply("field line");
      if (folded.empty()) folded = value;
      folded.append(" ").append(trim_ows(line));
      continue;
    }
    if (auto taken = flush(); !taken) return taken;
    if (line.empty()) return {};
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return malformed_reply("field line");
    }
    name = line.substr(0, colon);
    value = trim_ows(line.substr(colon + 1));
    if (!is_field_text(value)) return malformed_reply("field value");
    folded.clear();
    pending = true;
  }
}

}  // namespace

util::Error malformed_reply(std::string_view what) {
  return util::Error{"malformed reply: " + std::string(what)};
}

util::Result<ReplyHead> parse_reply_head(std::string_view head, bool tunnel) {
  auto status = parse_status_line(next_line(head));
  if (!status) return std::move(status).error();
  Fields fields;
  if (auto parsed = parse_fields(head, fields); !parsed) return std::move(parsed).error();
  auto framing = framing_of(*status, tunnel, fields);
  if (!framing) return std::move(framing).error();
  fields.head.status = *status;
  fields.head.framing = *framing;
  fields.head.length = fields.length.value_or(0);
  return std::move(fields.head);
}

std::size_t find_head_end(std::string_view bytes, std::size_t& scanned) {
  for (;;) {
    const std::size_t lf = bytes.find('\n', scanned);
    if (lf == std::string_view::npos) return lf;
    if (lf == scanned || (lf == scanned + 1 && bytes[scanned] == '\r')) return lf + 1;
    scanned = lf + 1;
  }
}

bool is_field_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool is_field_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && is_token(line.substr(0, colon)) &&
         is_field_text(line.substr(colon + 1));
}

}  // namespace http
