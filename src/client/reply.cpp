#include "client/reply.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <limits>

#include "util/text.hpp"

namespace client {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// A head larger than this is refused, as curl refuses one (100 KiB).
constexpr std::size_t kHeadLimit = std::size_t{100} * 1024;
// A chunk's extensions, and the trailers after the last chunk, are read past but bounded: more
// is a broken body, so a server cannot make the reader keep an endless line.
constexpr std::size_t kChunkExtensionLimit = std::size_t{16} * 1024;
constexpr std::size_t kTrailerLimit = std::size_t{64} * 1024;
// The parser holds back what it needs whole (a chunk-size line, the last chunk's line with the
// trailers). Within the two limits above that is less than this; more can only be a line that
// breaks them, refused before it is complete.
constexpr std::size_t kHeldBackLimit = 2 * (kChunkExtensionLimit + kTrailerLimit);

util::Error malformed(std::string_view what) {
  return util::Error{"malformed reply: " + std::string(what)};
}

// Where the head that starts `bytes` ends (just past its empty line), or npos while the empty
// line has not arrived. A line ends in LF, with or without a CR before it (RFC 9112 §2.2).
// `line` is where the first line not yet known to be complete starts; it moves on, so that a
// head arriving in small pieces is scanned once.
std::size_t head_end(std::string_view bytes, std::size_t& line) {
  for (;;) {
    const std::size_t lf = bytes.find('\n', line);
    if (lf == std::string_view::npos) return lf;
    if (lf == line || (lf == line + 1 && bytes[line] == '\r')) return lf + 1;
    line = lf + 1;
  }
}

// "HTTP/d.d ddd" with nothing after the code: a status line without its reason phrase.
bool lacks_reason(std::string_view line) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.size() == 12 && line.substr(0, 5) == "HTTP/" && line[8] == ' ' && digit(line[9]) &&
         digit(line[10]) && digit(line[11]);
}

// The head as the strict parser reads it: every line ending in CRLF, and a status line without
// reason phrase given an empty one. Anything else (a bare CR, a broken status line) is left
// for the parser to refuse.
std::string normalised_head(std::string_view head) {
  std::string out;
  out.reserve(head.size() + head.size() / 16 + 3);
  for (bool first = true; !head.empty(); first = false) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line;
    if (first && lacks_reason(line)) out += ' ';
    out += "\r\n";
    head.remove_prefix(lf + 1);
  }
  return out;
}

// Boost.Beast's HTTP/1.1 response parser, keeping only what the client uses: the status, the
// first location header and the body. Fields are not stored, so no field of any size can make
// it fail or allocate beyond the bytes themselves.
class Parser final : public http::basic_parser<false> {
 public:
  std::string body;
  unsigned status = 0;
  int version = 0;
  std::optional<std::string> location;
  std::optional<std::string> content_type;

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int http_version, error_code&) override {
    status = static_cast<unsigned>(code);
    version = http_version;
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    if (in_body_) {
      trailers_ += name.size() + value.size() + 4;
      if (trailers_ > kTrailerLimit) ec = http::error::header_limit;
    } else if (!location && util::ascii_iequals({name.data(), name.size()}, "location")) {
      location.emplace(value);
    } else if (!content_type && util::ascii_iequals({name.data(), name.size()}, "content-type")) {
      content_type.emplace(value);
    }
  }
  void on_header_impl(error_code&) override { in_body_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
    if (extensions.size() > kChunkExtensionLimit) ec = http::error::bad_chunk_extension;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}

  bool in_body_ = false;      // fields after the head are trailers, only counted
  std::size_t trailers_ = 0;  // their size so far
};

}  // namespace

struct ReplyReader::State {
  std::optional<Parser> parser;
  std::string pending;  // bytes read and not yet taken by the parser

  void start(bool tunnel) {
    parser.emplace();
    // The head arrives whole and bounded (kHeadLimit, before normalising); the body has no
    // size limit. (Boost 1.74 reads boost::none as a limit below every size.)
    parser->header_limit(static_cast<std::uint32_t>(2 * kHeadLimit + 2));
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The head alone: a broken body is the body's failure, however the bytes arrived.
    parser->eager(false);
    parser->skip(tunnel);
  }

  // Gives the parser the pending bytes; what it does not take stays pending.
  util::Result<void> feed() {
    if (pending.empty() || parser->is_done()) return {};
    error_code ec;
    const std::size_t taken = parser->put(boost::asio::buffer(pending.data(), pending.size()), ec);
    pending.erase(0, taken);
    if (ec && ec != http::error::need_more) return malformed(ec.message());
    return {};
  }

  // Reads more bytes into `pending`; false at the end of the stream.
  util::Result<bool> read_more(net::Stream& stream, net::Deadline deadline) {
    char buffer[65536];
    auto n = stream.read_some(buffer, deadline);
    if (!n) return std::move(n).error();
    pending.append(buffer, *n);
    return *n > 0;
  }

  // Reads up to the end of one head, then hands the parser that head alone.
  util::Result<void> one_head(net::Stream& stream, net::Deadline deadline) {
    std::size_t scanned = 0;
    std::size_t end = head_end(pending, scanned);
    while (end == std::string::npos) {
      if (pending.size() > kHeadLimit) return malformed("head too large");
      auto more = read_more(stream, deadline);
      if (!more) return std::move(more).error();
      if (!*more) return malformed("the connection ended before the head");
      end = head_end(pending, scanned);
    }
    if (end > kHeadLimit) return malformed("head too large");
    const std::string head = normalised_head(std::string_view(pending).substr(0, end));
    pending.erase(0, end);
    error_code ec;
    const std::size_t taken = parser->put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec || taken != head.size() || !parser->is_header_done()) {
      return malformed(ec ? ec.message() : "head");
    }
    return {};
  }
};

ReplyReader::ReplyReader() : state_(std::make_unique<State>()) {}
ReplyReader::ReplyReader(ReplyReader&&) noexcept = default;
ReplyReader& ReplyReader::operator=(ReplyReader&&) noexcept = default;
ReplyReader::~ReplyReader() = default;

util::Result<void> ReplyReader::read_head(net::Stream& stream, net::Deadline deadline,
                                          bool tunnel) {
  for (;;) {
    state_->start(tunnel);
    if (auto head = state_->one_head(stream, deadline); !head) return head;
    const Parser& parser = *state_->parser;
    if (parser.version != 10 && parser.version != 11) return malformed("not HTTP/1.x");
    if (parser.status < 100) return malformed("status");
    // An interim head (100 Continue, 102 Processing, ...) is followed by the real one; a
    // protocol switch was never asked for.
    if (parser.status == 101) return malformed("unexpected protocol switch");
    if (parser.status >= 200) return {};
  }
}

std::uint16_t ReplyReader::status() const {
  return static_cast<std::uint16_t>(state_->parser->status);
}

std::optional<std::string> ReplyReader::location() const {
  return state_->parser->location;
}

std::optional<std::string> ReplyReader::content_type() const {
  return state_->parser->content_type;
}

bool ReplyReader::has_leftover() const {
  return !state_->pending.empty();
}

util::Result<std::string> ReplyReader::read_body(net::Stream& stream, net::Deadline deadline) {
  Parser& parser = *state_->parser;
  parser.eager(true);
  for (;;) {
    if (auto fed = state_->feed(); !fed) return std::move(fed).error();
    if (parser.is_done()) break;
    if (state_->pending.size() > kHeldBackLimit) return malformed("chunk line or trailers");
    auto more = state_->read_more(stream, deadline);
    if (!more) return std::move(more).error();
    if (!*more) {
      // The end of the connection ends a body that has no length of its own, and no other.
      error_code ec;
      parser.put_eof(ec);
      if (ec) return malformed(ec.message());
      break;
    }
  }
  return std::move(parser.body);
}

}  // namespace client
