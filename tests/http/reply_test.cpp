// The reply reader on its own: what it holds in memory while a reply arrives.
#include "http/reply.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <string>

namespace {

using http::net::Deadline;

// Bytes as a stream, in reads of at most `step` bytes, noting the most memory that the heap
// held at any read.
class MeteredStream final : public http::net::Stream {
 public:
  MeteredStream(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  util::Result<std::size_t> read_some(std::span<char> out, Deadline) override {
    const struct mallinfo2 info = ::mallinfo2();
    peak_ = std::max(peak_, info.uordblks + info.hblkhd);
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  util::Result<void> write_all(std::string_view, Deadline) override { return {}; }
  std::size_t peak() const { return peak_; }

 private:
  std::string_view bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
  std::size_t peak_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapIsMetered = false;  // the sanitizer's allocator does not fill mallinfo2
#else
constexpr bool kHeapIsMetered = true;
#endif

// Neither an announced length nor an endless chunk line makes the reader hold more than the
// bytes that arrived (and a bounded reserve): each reply below is refused with a few MiB of
// heap at most, beside a good reply that is read whole.
TEST(ReplyReader, SlowHoldsWhatArrivesNotWhatIsAnnounced) {
  if (!kHeapIsMetered) GTEST_SKIP() << "heap use cannot be measured under the sanitizer";
  struct Case {
    std::string name;
    std::string bytes;
    bool body_read;
  };
  const Case cases[] = {
      {"announced 200 MiB, sent 2 bytes", "HTTP/1.1 200 OK\r\ncontent-length: 209715200\r\n\r\n[]",
       false},
      {"a 40 MB chunk extension",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2;x=" + std::string(40'000'000, 'a'),
       false},
      {"40 MB of trailers",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\nx-t: " +
           std::string(40'000'000, 'a'),
       false},
      {"a good reply", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ::mallinfo2().uordblks + ::mallinfo2().hblkhd;
    MeteredStream stream(c.bytes, 1 << 16);
    http::ReplyReader reader;
    ASSERT_TRUE(reader.read_head(stream, Deadline::max()));
    EXPECT_EQ(reader.read_body(stream, Deadline::max()).has_value(), c.body_read);
    // The reader may hold a few reads' worth, no more.
    EXPECT_LT(stream.peak() - before, std::size_t{4} << 20);
  }
}

// A reply reads the same whatever the reads cut it into: one byte at a time, a CR and its LF
// in different reads, or all at once.
TEST(ReplyReader, ReadsTheSameHoweverTheBytesAreCut) {
  struct Case {
    std::string bytes;
    std::string body;  // "!" when the body is refused
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2;a=b\r\n[]\r\n0\r\nx-t: 1\r\n\r\n",
       "[]"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\n[\r\n1\r\n]\r\n0\r\n\r\n", "[]"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n[]", "[]"},
      {"HTTP/1.1 200 OK\n\n{}", "{}"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n[]x\r\n0\r\n\r\n", "!"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n[]\n0\r\n\r\n", "!"},
      // Chunk sizes by value: leading zeros are fine, 2^64 is not.
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n00000000000000000002\r\n[]\r\n"
       "0000000000000000000\r\n\r\n",
       "[]"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10000000000000000\r\n[]\r\n0\r\n\r\n",
       "!"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1} << 16}) {
      SCOPED_TRACE(c.bytes + " in reads of " + std::to_string(step));
      MeteredStream stream(c.bytes, step);
      http::ReplyReader reader;
      ASSERT_TRUE(reader.read_head(stream, Deadline::max()));
      auto body = reader.read_body(stream, Deadline::max());
      EXPECT_EQ(body ? std::string(body->view()) : "!", c.body);
    }
  }
}

// Interim heads and the final one share the head's limit of 100 KiB.
TEST(ReplyReader, InterimHeadsShareOneLimit) {
  const auto interim = [](std::size_t size) {
    const std::string field = "x-pad: " + std::string(size, 'a') + "\r\n";
    return "HTTP/1.1 103 Early Hints\r\n" + field + "\r\n";
  };
  const std::string final_head = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n[]";
  const struct {
    std::string bytes;
    bool accepted;
  } cases[] = {
      {interim(40 * 1024) + interim(40 * 1024) + final_head, true},
      {interim(60 * 1024) + interim(60 * 1024) + final_head, false},
      {interim(1024) + "HTTP/1.1 200 OK\r\nx-pad: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    MeteredStream stream(c.bytes, 1 << 16);
    http::ReplyReader reader;
    const auto head = reader.read_head(stream, Deadline::max());
    EXPECT_EQ(head.has_value(), c.accepted);
    if (head) {
      EXPECT_EQ(reader.status(), 200);
    }
  }
}

}  // namespace
