#include "client/reply.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>

namespace client {

namespace {

namespace http = boost::beast::http;

// A head larger than this is refused, as curl refuses one (100 KiB).
constexpr std::uint32_t kHeadLimit = 100 * 1024;

// A body read into a string. A length the head announces is reserved in one block, so that a
// large reply is not grown by copies, but only up to a bound: the head is the server's word.
struct BodyText {
  using value_type = std::string;
  static constexpr std::uint64_t kMaxReserve = std::uint64_t{256} << 20;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      ec = {};
      return taken;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

util::Error malformed(std::string_view what) {
  return util::Error{"malformed reply: " + std::string(what)};
}

}  // namespace

struct ReplyReader::State {
  std::optional<http::response_parser<BodyText>> parser;
  std::string pending;  // bytes read and not yet taken by the parser

  void start(bool tunnel) {
    parser.emplace();
    parser->header_limit(kHeadLimit);
    // The body has no size limit. (Boost 1.74 reads boost::none as a limit below every size.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The head alone: a broken body is the body's failure, however the bytes arrived.
    parser->eager(false);
    parser->skip(tunnel);
  }

  // Gives the parser the pending bytes; what it does not take stays pending.
  util::Result<void> feed() {
    if (pending.empty() || parser->is_done()) return {};
    boost::beast::error_code ec;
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

  // Parses up to the end of one head.
  util::Result<void> one_head(net::Stream& stream, net::Deadline deadline) {
    for (;;) {
      if (auto fed = feed(); !fed) return fed;
      if (parser->is_header_done()) return {};
      auto more = read_more(stream, deadline);
      if (!more) return std::move(more).error();
      if (!*more) return malformed("the connection ended before the head");
    }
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
    const auto& message = state_->parser->get();
    if (message.version() != 10 && message.version() != 11) return malformed("not HTTP/1.x");
    const unsigned status = message.result_int();
    if (status < 100) return malformed("status");
    // An interim head (100 Continue, 102 Processing, ...) is followed by the real one; a
    // protocol switch was never asked for.
    if (status == 101) return malformed("unexpected protocol switch");
    if (status >= 200) return {};
  }
}

std::uint16_t ReplyReader::status() const {
  return static_cast<std::uint16_t>(state_->parser->get().result_int());
}

std::optional<std::string> ReplyReader::location() const {
  const auto& message = state_->parser->get();
  const auto found = message.find(http::field::location);
  if (found == message.end()) return std::nullopt;
  return std::string(found->value());
}

bool ReplyReader::has_leftover() const {
  return !state_->pending.empty();
}

util::Result<std::string> ReplyReader::read_body(net::Stream& stream, net::Deadline deadline) {
  state_->parser->eager(true);
  for (;;) {
    if (auto fed = state_->feed(); !fed) return std::move(fed).error();
    if (state_->parser->is_done()) break;
    auto more = state_->read_more(stream, deadline);
    if (!more) return std::move(more).error();
    if (!*more) {
      // The end of the connection ends a body that has no length of its own, and no other.
      boost::beast::error_code ec;
      state_->parser->put_eof(ec);
      if (ec) return malformed(ec.message());
      break;
    }
  }
  return std::move(state_->parser->get().body());
}

}  // namespace client
