// Reading one HTTP/1.1 reply: its head, then its body by the framing the head names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/net.hpp"
#include "util/buffer.hpp"
#include "util/result.hpp"

namespace http {

// Reads one HTTP/1.1 reply from a stream: the head (parse_reply_head), with interim 1xx heads
// skipped, then the body by the framing the head names (content-length, chunked, or up to the
// end of the connection). A head that is not "HTTP/1.x" and a three-digit status, conflicting
// content-lengths, or a framing that the bytes break are failures. Bytes after the end of the
// reply are never part of it. Only what arrives is held: an announced length reserves nothing,
// and chunk lines and trailers are bounded. Move-only.
class ReplyReader {
 public:
  ReplyReader();
  ReplyReader(ReplyReader&&) noexcept;
  ReplyReader& operator=(ReplyReader&&) noexcept;
  ~ReplyReader();

  // Reads up to the end of the final head. `tunnel`: the reply to a CONNECT, whose 2xx head
  // ends it (what follows belongs to the tunnel).
  util::Result<void> read_head(net::Stream& stream, net::Deadline deadline, bool tunnel = false);
  // After read_head: the status code, and the first location and content-type headers.
  std::uint16_t status() const;
  std::optional<std::string> location() const;
  std::optional<std::string> content_type() const;
  // After read_head: whether bytes beyond the head were read (for a tunnel, a protocol error).
  bool has_leftover() const;
  // After read_head: the rest of the body, whole.
  util::Result<util::Buffer> read_body(net::Stream& stream, net::Deadline deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http
