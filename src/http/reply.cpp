#include "http/reply.hpp"

#include <algorithm>

#include "http/reply_head.hpp"
#include "util/text.hpp"

namespace http {

namespace {

// A head larger than this is refused, as curl refuses one (100 KiB); the interim heads before
// it count towards the same limit.
constexpr std::size_t kHeadLimit = std::size_t{100} * 1024;
// A chunk's extensions, and the trailers after the last chunk, are read past but bounded: more
// is a broken body, so a server cannot make the reader keep an endless line.
constexpr std::size_t kChunkExtensionLimit = std::size_t{16} * 1024;
constexpr std::size_t kTrailerLimit = std::size_t{64} * 1024;
// A chunk-size line: at most 16 hex digits, white space and the extensions.
constexpr std::size_t kChunkLineLimit = kChunkExtensionLimit + 64;
// What one read asks for.
constexpr std::size_t kReadSize = std::size_t{64} * 1024;

int hex_value(char c) {
  return util::hex_value(static_cast<unsigned char>(c));
}

// A chunk-size line without its CRLF: the size in hex, then nothing or extensions.
util::Result<std::uint64_t> parse_chunk_size(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size() && hex_value(line[digits]) >= 0; ++digits) {
    // Judged by value: leading zeros are fine, more than 64 bits is not.
    if (size >> 60 != 0) return malformed_reply("chunk size");
    size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
  }
  if (digits == 0) return malformed_reply("chunk size");
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty()) return size;
  if (rest.front() != ';' || rest.size() > kChunkExtensionLimit || !is_field_text(rest)) {
    return malformed_reply("chunk extension");
  }
  return size;
}

}  // namespace

util::Result<bool> ReplyReader::read_more(net::Stream& stream, net::Deadline deadline) {
  if (at_ > 0) {
    pending_.erase(0, at_);
    at_ = 0;
  }
  char buffer[kReadSize];
  auto n = stream.read_some(buffer, deadline);
  if (!n) return std::move(n).error();
  pending_.append(buffer, *n);
  return *n > 0;
}

// Reads up to the end of one head and parses it; `budget` is what the heads of this reply may
// still take, and the head's size is taken from it.
util::Result<void> ReplyReader::one_head(net::Stream& stream, net::Deadline deadline, bool tunnel,
                                         std::size_t& budget) {
  std::size_t scanned = 0;
  std::size_t end = find_head_end(untaken(), scanned);
  while (end == std::string::npos) {
    if (untaken().size() > budget) return malformed_reply("head too large");
    auto more = read_more(stream, deadline);
    if (!more) return std::move(more).error();
    if (!*more) return malformed_reply("the connection ended before the head");
    end = find_head_end(untaken(), scanned);
  }
  if (end > budget) return malformed_reply("head too large");
  budget -= end;
  auto parsed = parse_reply_head(untaken().substr(0, end), tunnel);
  if (!parsed) return std::move(parsed).error();
  head_ = std::move(*parsed);
  head_start_ = at_;
  head_size_ = end;
  take(end);
  return {};
}

// The next line that ends in CRLF, without it, taken; a line longer than `limit` is refused
// before it is complete.
util::Result<std::string_view> ReplyReader::line(net::Stream& stream, net::Deadline deadline,
                                                 std::size_t limit) {
  std::size_t lf = untaken().find('\n');
  while (lf == std::string_view::npos) {
    // The line and its CR may be here, waiting for the LF.
    const std::size_t searched = untaken().size();
    if (searched > limit + 1) return malformed_reply("line too long");
    auto more = read_more(stream, deadline);
    if (!more) return std::move(more).error();
    if (!*more) return malformed_reply("the connection ended within the body");
    lf = untaken().find('\n', searched);
  }
  if (lf == 0 || untaken()[lf - 1] != '\r' || lf - 1 > limit) return malformed_reply("line end");
  const std::string_view taken = untaken().substr(0, lf - 1);
  take(lf + 1);
  return taken;
}

// `size` bytes into `body`: what is pending first, then straight from the stream into the
// body's own memory; bytes read beyond them stay pending.
util::Result<void> ReplyReader::read_sized(net::Stream& stream, net::Deadline deadline,
                                           std::uint64_t size, util::Buffer& body) {
  const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(size, untaken().size()));
  body.append(untaken().substr(0, now));
  take(now);
  std::uint64_t left = size - now;
  while (left > 0) {
    const std::span<char> room = body.room(kReadSize);
    auto n = stream.read_some(room, deadline);
    if (!n) return std::move(n).error();
    if (*n == 0) {
      return malformed_reply("the connection ended within the body, after " +
                             std::to_string(size - left) + " of " + std::to_string(size) +
                             " bytes");
    }
    const std::size_t mine = static_cast<std::size_t>(std::min<std::uint64_t>(*n, left));
    body.commit(mine);
    pending_.append(room.data() + mine, *n - mine);
    left -= mine;
  }
  return {};
}

util::Result<void> ReplyReader::read_to_end(net::Stream& stream, net::Deadline deadline,
                                            util::Buffer& body) {
  body.append(untaken());
  take(untaken().size());
  for (;;) {
    auto n = stream.read_some(body.room(kReadSize), deadline);
    if (!n) return std::move(n).error();
    if (*n == 0) return {};
    body.commit(*n);
  }
}

// The chunked coding (RFC 9112 §7.1): chunks up to the last one, then the trailers, which are
// read past.
util::Result<void> ReplyReader::read_chunked(net::Stream& stream, net::Deadline deadline,
                                             util::Buffer& body) {
  for (;;) {
    auto size_line = line(stream, deadline, kChunkLineLimit);
    if (!size_line) return std::move(size_line).error();
    auto size = parse_chunk_size(*size_line);
    if (!size) return std::move(size).error();
    if (*size == 0) return read_trailers(stream, deadline);
    if (auto data = read_sized(stream, deadline, *size, body); !data) return data;
    auto end = line(stream, deadline, 0);
    if (!end) return std::move(end).error();
  }
}

util::Result<void> ReplyReader::read_trailers(net::Stream& stream, net::Deadline deadline) {
  std::size_t total = 0;
  for (;;) {
    auto trailer = line(stream, deadline, kTrailerLimit - total);
    if (!trailer) return std::move(trailer).error();
    if (trailer->empty()) return {};
    total += trailer->size() + 2;
    const bool folded = trailer->front() == ' ' || trailer->front() == '\t';
    if (total > kTrailerLimit || !(folded ? is_field_text(*trailer) : is_field_line(*trailer))) {
      return malformed_reply("trailer");
    }
  }
}

util::Result<void> ReplyReader::read_head(net::Stream& stream, net::Deadline deadline,
                                          bool tunnel) {
  std::size_t budget = kHeadLimit;
  for (;;) {
    if (auto head = one_head(stream, deadline, tunnel, budget); !head) return head;
    const std::uint16_t status = head_.status;
    // An interim head (100 Continue, 102 Processing, ...) is followed by the real one; a
    // protocol switch was never asked for.
    if (status == 101) return malformed_reply("unexpected protocol switch");
    if (status >= 200) return {};
  }
}

util::Result<util::Buffer> ReplyReader::read_body(net::Stream& stream, net::Deadline deadline) {
  util::Buffer body;
  util::Result<void> read;
  switch (head_.framing) {
    case Framing::None:
      break;
    case Framing::Length:
      read = read_sized(stream, deadline, head_.length, body);
      break;
    case Framing::Chunked:
      read = read_chunked(stream, deadline, body);
      break;
    case Framing::UntilClose:
      read = read_to_end(stream, deadline, body);
      break;
  }
  if (!read) return std::move(read).error();
  return body;
}

}  // namespace http
