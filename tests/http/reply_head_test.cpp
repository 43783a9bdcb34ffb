// A reply head on its own: what it says about the body, the fields the client keeps, and the
// heads that are refused.
#include "http/reply_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// What a head says about its body and the fields the client keeps, beside the heads that are
// refused (the reply-level table in http/client_test.cpp covers the status line and
// content-lengths).
TEST(ReplyHead, FramingFieldsAndRefusals) {
  using http::Framing;
  struct Case {
    std::string head;
    bool tunnel;
    std::string outcome;  // "framing status location|content-type", or "!" when refused
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", false, "length:5 200 -|-"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, "chunked 200 -|-"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntransfer-encoding: gzip\r\n\r\n", false,
       "close 200 -|-"},
      // Empty list elements are ignored; a field of nothing else is as if it were absent.
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: , chunked ,\r\n\r\n", false, "chunked 200 -|-"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntransfer-encoding:\r\n\r\n", false,
       "chunked 200 -|-"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: ,\r\n\r\n", false, "close 200 -|-"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:\r\ncontent-length: 5\r\n\r\n", false,
       "length:5 200 -|-"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\ncontent-length: 5\r\n\r\n", false, "!"},
      // chunked takes no parameters, and a quoted coding is no coding.
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked;q=1\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked;\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: \"chunked\"\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip;q=1, chunked\r\n\r\n", false, "chunked 200 -|-"},
      // Lengths by value: leading zeros are fine, 2^64 is not.
      {"HTTP/1.1 200 OK\r\ncontent-length: 00000000000000000029\r\n\r\n", false,
       "length:29 200 -|-"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551615\r\n\r\n", false,
       "length:18446744073709551615 200 -|-"},
      {"HTTP/1.1 204 No Content\r\ncontent-length: 5\r\n\r\n", false, "none 204 -|-"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false, "none 304 -|-"},
      {"HTTP/1.1 200 Connection established\r\ncontent-length: 5\r\n\r\n", true, "none 200 -|-"},
      {"HTTP/1.1 407 Proxy\r\ncontent-length: 5\r\n\r\n", true, "length:5 407 -|-"},
      {"HTTP/1.1 302 Found\r\nLocation:  /a \r\nlocation: /b\r\ncontent-type:x/y\r\n\r\n", false,
       "close 302 /a|x/y"},
      // An obsolete line folding is one space in the value.
      {"HTTP/1.1 301 Moved\r\nlocation: /a\r\n  b\r\n\tc\r\n\r\n", false, "close 301 /a b c|-"},
      {"HTTP/1.1 200 OK\r\n folded first\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 OK\r\nname : value\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 OK\r\n: value\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 OK\r\nx: a\x01b\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 O\x7fK\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 18446744073709551616\r\n\r\n", false, "!"},
      {"HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\n", false, "!"},
      {"HTTP/1.1 099 Low\r\n\r\n", false, "!"},
      {"HTTP/1.2 200 OK\r\n\r\n", false, "!"},
      // Values may hold obs-text; a reply's bytes are not required to be UTF-8 here.
      {"HTTP/1.1 200 \xe9t\xe9\r\ncontent-type: t\xff\r\n\r\n", false, "close 200 -|t\xff"},
  };
  const auto framing_name = [](const http::ReplyHead& head) -> std::string {
    switch (head.framing) {
      case Framing::None:
        return "none";
      case Framing::Length:
        return "length:" + std::to_string(head.length);
      case Framing::Chunked:
        return "chunked";
      case Framing::UntilClose:
        return "close";
    }
    return "?";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto head = http::parse_reply_head(c.head, c.tunnel);
    const std::string outcome = head ? framing_name(*head) + " " + std::to_string(head->status) +
                                           " " + head->location.value_or("-") + "|" +
                                           head->content_type.value_or("-")
                                     : "!";
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
