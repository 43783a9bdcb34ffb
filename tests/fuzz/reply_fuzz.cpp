// libFuzzer target for the reply reader (head, then body by content-length, chunked framing or
// the end of the connection). Invariants:
//   - the outcome does not depend on how the bytes are cut into reads;
//   - bytes after the reply change nothing: with more bytes appended, a reply with a framing of
//     its own reads the same body, and one read up to the end of the connection gets exactly
//     the appended bytes more;
//   - nothing is read beyond a framed reply: fed one byte at a time, the reader never asks for
//     the appended bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/reply.hpp"

namespace {

using http::net::Deadline;

// The input as a stream, in reads of at most `step` bytes, then the end of the stream.
class MemoryStream final : public http::net::Stream {
 public:
  MemoryStream(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  util::Result<std::size_t> read_some(std::span<char> out, Deadline) override {
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  util::Result<void> write_all(std::string_view, Deadline) override { return {}; }
  std::size_t delivered() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

struct Outcome {
  bool head = false;
  bool body = false;
  std::uint16_t status = 0;
  std::string text;
  std::size_t delivered = 0;
};

Outcome read_reply(std::string_view bytes, std::size_t step) {
  MemoryStream stream(bytes, step);
  http::ReplyReader reader;
  Outcome outcome;
  const Deadline never = Deadline::max();
  if (reader.read_head(stream, never)) {
    outcome.head = true;
    outcome.status = reader.status();
    auto body = reader.read_body(stream, never);
    outcome.body = body.has_value();
    if (body) outcome.text = std::string(body->view());
  }
  outcome.delivered = stream.delivered();
  return outcome;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.head == b.head && a.body == b.body && a.status == b.status && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 64 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string extra = "HTTP/1.1 200 OK\r\n\r\nmore";

  const Outcome whole = read_reply(input, 1 << 16);
  if (!same(whole, read_reply(input, step)) || !same(whole, read_reply(input, 1))) std::abort();
  if (!whole.body) return 0;

  const Outcome longer = read_reply(input + extra, 1);
  if (!longer.body || longer.status != whole.status) std::abort();
  if (longer.text == whole.text) {
    // A framed reply: the appended bytes were never asked for.
    if (longer.delivered > input.size()) std::abort();
  } else if (longer.text != whole.text + extra) {
    std::abort();
  }
  return 0;
}
