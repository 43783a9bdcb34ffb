#include "http/reply.hpp"

#include <algorithm>

#include "http/reply_head.hpp"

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

util::Error malformed(std::string_view what) {
  return util::Error{"malformed reply: " + std::string(what)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk-size line without its CRLF: the size in hex, then nothing or extensions.
util::Result<std::uint64_t> parse_chunk_size(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size() && hex_value(line[digits]) >= 0; ++digits) {
    // Judged by value: leading zeros are fine, more than 64 bits is not.
    if (size >> 60 != 0) return malformed("chunk size");
    size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
  }
  if (digits == 0) return malformed("chunk size");
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty()) return size;
  if (rest.front() != ';' || rest.size() > kChunkExtensionLimit || !is_field_text(rest)) {
    return malformed("chunk extension");
  }
  return size;
}

}  // namespace

struct ReplyReader::State {
  ReplyHead head;
  std::string pending;  // bytes read and not yet taken
  std::size_t at = 0;   // where the untaken part of `pending` starts

  std::string_view untaken() const { return std::string_view(pending).substr(at); }
  // Taken bytes stay in `pending` until the next read makes room, so that a line just taken
  // can still be looked at.
  void take(std::size_t n) { at += n; }

  // Reads more bytes into `pending`; false at the end of the stream.
  util::Result<bool> read_more(net::Stream& stream, net::Deadline deadline) {
    if (at > 0) {
      pending.erase(0, at);
      at = 0;
    }
    char buffer[kReadSize];
    auto n = stream.read_some(buffer, deadline);
    if (!n) return std::move(n).error();
    pending.append(buffer, *n);
    return *n > 0;
  }

  util::Result<void> one_head(net::Stream& stream, net::Deadline deadline, bool tunnel,
                              std::size_t& budget);
  util::Result<std::string_view> line(net::Stream& stream, net::Deadline deadline,
                                      std::size_t limit);
  util::Result<void> read_sized(net::Stream& stream, net::Deadline deadline, std::uint64_t size,
                                util::Buffer& body);
  util::Result<void> read_to_end(net::Stream& stream, net::Deadline deadline, util::Buffer& body);
  util::Result<void> read_chunked(net::Stream& stream, net::Deadline deadline, util::Buffer& body);
  util::Result<void> read_trailers(net::Stream& stream, net::Deadline deadline);
};

// Reads up to the end of one head and parses it; `budget` is what the heads of this reply may
// still take, and the head's size is taken from it.
util::Result<void> ReplyReader::State::one_head(net::Stream& stream, net::Deadline deadline,
                                                bool tunnel, std::size_t& budget) {
  std::size_t scanned = 0;
  std::size_t end = find_head_end(untaken(), scanned);
  while (end == std::string::npos) {
    if (untaken().size() > budget) return malformed("head too large");
    auto more = read_more(stream, deadline);
    if (!more) return std::move(more).error();
    if (!*more) return malformed("the connection ended before the head");
    end = find_head_end(untaken(), scanned);
  }
  if (end > budget) return malformed("head too large");
  budget -= end;
  auto parsed = parse_reply_head(untaken().substr(0, end), tunnel);
  if (!parsed) return std::move(parsed).error();
  head = std::move(*parsed);
  take(end);
  return {};
}

// The next line that ends in CRLF, without it, taken; a line longer than `limit` is refused
// before it is complete.
util::Result<std::string_view> ReplyReader::State::line(net::Stream& stream, net::Deadline deadline,
                                                        std::size_t limit) {
  std::size_t lf = untaken().find('\n');
  while (lf == std::string_view::npos) {
    // The line and its CR may be here, waiting for the LF.
    const std::size_t searched = untaken().size();
    if (searched > limit + 1) return malformed("line too long");
    auto more = read_more(stream, deadline);
    if (!more) return std::move(more).error();
    if (!*more) return malformed("the connection ended within the body");
    lf = untaken().find('\n', searched);
  }
  if (lf == 0 || untaken()[lf - 1] != '\r' || lf - 1 > limit) return malformed("line end");
  const std::string_view taken = untaken().substr(0, lf - 1);
  take(lf + 1);
  return taken;
}

// `size` bytes into `body`: what is pending first, then straight from the stream into the
// body's own memory; bytes read beyond them stay pending.
util::Result<void> ReplyReader::State::read_sized(net::Stream& stream, net::Deadline deadline,
                                                  std::uint64_t size, util::Buffer& body) {
  const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(size, untaken().size()));
  body.append(untaken().substr(0, now));
  take(now);
  std::uint64_t left = size - now;
  while (left > 0) {
    const std::span<char> room = body.room(kReadSize);
    auto n = stream.read_some(room, deadline);
    if (!n) return std::move(n).error();
    if (*n == 0) return malformed("the connection ended within the body");
    const std::size_t mine = static_cast<std::size_t>(std::min<std::uint64_t>(*n, left));
    body.commit(mine);
    pending.append(room.data() + mine, *n - mine);
    left -= mine;
  }
  return {};
}

util::Result<void> ReplyReader::State::read_to_end(net::Stream& stream, net::Deadline deadline,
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
util::Result<void> ReplyReader::State::read_chunked(net::Stream& stream, net::Deadline deadline,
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

util::Result<void> ReplyReader::State::read_trailers(net::Stream& stream, net::Deadline deadline) {
  std::size_t total = 0;
  for (;;) {
    auto trailer = line(stream, deadline, kTrailerLimit - total);
    if (!trailer) return std::move(trailer).error();
    if (trailer->empty()) return {};
    total += trailer->size() + 2;
    const bool folded = trailer->front() == ' ' || trailer->front() == '\t';
    if (total > kTrailerLimit || !(folded ? is_field_text(*trailer) : is_field_line(*trailer))) {
      return malformed("trailer");
    }
  }
}

ReplyReader::ReplyReader() : state_(std::make_unique<State>()) {}
ReplyReader::ReplyReader(ReplyReader&&) noexcept = default;
ReplyReader& ReplyReader::operator=(ReplyReader&&) noexcept = default;
ReplyReader::~ReplyReader() = default;

util::Result<void> ReplyReader::read_head(net::Stream& stream, net::Deadline deadline,
                                          bool tunnel) {
  std::size_t budget = kHeadLimit;
  for (;;) {
    if (auto head = state_->one_head(stream, deadline, tunnel, budget); !head) return head;
    const std::uint16_t status = state_->head.status;
    // An interim head (100 Continue, 102 Processing, ...) is followed by the real one; a
    // protocol switch was never asked for.
    if (status == 101) return malformed("unexpected protocol switch");
    if (status >= 200) return {};
  }
}

std::uint16_t ReplyReader::status() const {
  return state_->head.status;
}

std::optional<std::string> ReplyReader::location() const {
  return state_->head.location;
}

std::optional<std::string> ReplyReader::content_type() const {
  return state_->head.content_type;
}

bool ReplyReader::has_leftover() const {
  return !state_->untaken().empty();
}

util::Result<util::Buffer> ReplyReader::read_body(net::Stream& stream, net::Deadline deadline) {
  util::Buffer body;
  util::Result<void> read;
  switch (state_->head.framing) {
    case Framing::None:
      break;
    case Framing::Length:
      read = state_->read_sized(stream, deadline, state_->head.length, body);
      break;
    case Framing::Chunked:
      read = state_->read_chunked(stream, deadline, body);
      break;
    case Framing::UntilClose:
      read = state_->read_to_end(stream, deadline, body);
      break;
  }
  if (!read) return std::move(read).error();
  return body;
}

}  // namespace http
