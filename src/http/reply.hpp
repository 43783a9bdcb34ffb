// Reading one HTTP/1.1 reply: its head, then its body by the framing the head names.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/net.hpp"
#include "http/reply_head.hpp"
#include "util/buffer.hpp"
#include "util/result.hpp"

namespace http {

// Reads one HTTP/1.1 reply from a stream: the head (parse_reply_head), with interim 1xx heads
// skipped, then the body by the framing the head names (content-length, chunked, or up to the
// end of the connection). A head that is not "HTTP/1.x" and a three-digit status, conflicting
// content-lengths, or a framing that the bytes break are failures. Bytes after the end of the
// reply are never part of it. Only what arrives is held: an announced length reserves nothing,
// and chunk lines and trailers are bounded.
class ReplyReader {
 public:
  // Reads up to the end of the final head. `tunnel`: the reply to a CONNECT, whose 2xx head
  // ends it (what follows belongs to the tunnel).
  util::Result<void> read_head(net::Stream& stream, net::Deadline deadline, bool tunnel = false);
  // After read_head: the status code, and the first location and content-type headers.
  std::uint16_t status() const { return head_.status; }
  const std::optional<std::string>& location() const { return head_.location; }
  const std::optional<std::string>& content_type() const { return head_.content_type; }
  // After read_head: whether bytes beyond the head were read (for a tunnel, a protocol error).
  bool has_leftover() const { return !untaken().empty(); }
  // The first bytes of the reply as they arrived (at most 16), for an observer that tells an
  // HTTP server from another.
  std::string_view received() const {
    return std::string_view(pending_).substr(0, std::min<std::size_t>(pending_.size(), 16));
  }
  // After read_head, until the body is read: the final head as it came, for an observer.
  std::string_view head_text() const {
    return std::string_view(pending_).substr(head_start_, head_size_);
  }
  // After read_head: the rest of the body, whole.
  util::Result<util::Buffer> read_body(net::Stream& stream, net::Deadline deadline);

 private:
  std::string_view untaken() const { return std::string_view(pending_).substr(at_); }
  // Taken bytes stay in `pending_` until the next read makes room, so that a line just taken
  // can still be looked at.
  void take(std::size_t n) { at_ += n; }
  // Reads more bytes into `pending_`; false at the end of the stream.
  util::Result<bool> read_more(net::Stream& stream, net::Deadline deadline);
  util::Result<void> one_head(net::Stream& stream, net::Deadline deadline, bool tunnel,
                              std::size_t& budget);
  util::Result<std::string_view> line(net::Stream& stream, net::Deadline deadline,
                                      std::size_t limit);
  util::Result<void> read_sized(net::Stream& stream, net::Deadline deadline, std::uint64_t size,
                                util::Buffer& body);
  util::Result<void> read_to_end(net::Stream& stream, net::Deadline deadline, util::Buffer& body);
  util::Result<void> read_chunked(net::Stream& stream, net::Deadline deadline, util::Buffer& body);
  util::Result<void> read_trailers(net::Stream& stream, net::Deadline deadline);

  ReplyHead head_;
  std::string pending_;         // bytes read and not yet taken
  std::size_t at_ = 0;          // where the untaken part of `pending_` starts
  std::size_t head_start_ = 0;  // where the last head starts in `pending_`, and its size
  std::size_t head_size_ = 0;
};

}  // namespace http
