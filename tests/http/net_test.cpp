// Connections: the order of the addresses and the race between them.
#include "http/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/acceptor.hpp"

namespace {

using namespace std::chrono_literals;
using http::net::IpAddress;
using test_support::Acceptor;
using test_support::Bind;
using test_support::FullListener;

// Parses a literal for the tests below. IPv4 is tried first; inet_pton gives 0 for text of the
// other family, and only then is the address marked v6 and read again. The second check is
// non-fatal, so malformed text is reported with the text itself but an address is still returned.
IpAddress ip(const std::string& text) {
  IpAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) != 1) {
    address.v6 = true;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), address.bytes.data()), 1) << text;
  }
  return address;
}

// Turns addresses back into text so that lists compare as strings and a failed check prints
// something readable. The v6 flag picks the family, so for IPv4 only the first four bytes are
// read.
std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& address : addresses) {
    // INET6_ADDRSTRLEN leaves room for the longest IPv6 text and its terminating NUL, so it fits
    // IPv4 text too.
    char buffer[INET6_ADDRSTRLEN];
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
    out.emplace_back(buffer);
  }
  return out;
}

TEST(Net, ConnectionOrderAlternatesFamiliesFromTheFirst) {
  struct Case {
    std::vector<std::string> resolved;
    std::vector<std::string> ordered;
  };
  const Case cases[] = {
      {{"::1", "::2", "::3", "10.0.0.1"}, {"::1", "10.0.0.1", "::2", "::3"}},
      {{"10.0.0.1", "10.0.0.2", "::1", "::2"}, {"10.0.0.1", "::1", "10.0.0.2", "::2"}},
      {{"10.0.0.2", "10.0.0.1"}, {"10.0.0.2", "10.0.0.1"}},
      {{"::1"}, {"::1"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<IpAddress> resolved;
    for (const auto& text : c.resolved) resolved.push_back(ip(text));
    EXPECT_EQ(texts(http::net::connection_order(resolved)), c.ordered);
  }
}

TEST(Net, LocalhostNamesAreLoopbackWithoutAskingTheResolver) {
  for (const char* name :
       {"localhost", "localhost.", "LocalHost", "api.localhost", "a.b.localhost."}) {
    // Case, one trailing dot and labels in front make no difference; the result is both loopback
    // addresses, IPv4 first.
    auto found = http::net::resolve(name, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(texts(*found), (std::vector<std::string>{"127.0.0.1", "::1"})) << name;
  }
  // These go to the name check alone and not to resolve, so the test sends no real lookup. A
  // longer word ending in localhost, a localhost label that is not last, two trailing dots and an
  // empty name all fail it.
  for (const char* name : {"notlocalhost", "localhost.example", "localhost..", ""}) {
    EXPECT_FALSE(http::net::is_localhost_name(name)) << name;
  }
}

// A silent address and an answering one on the same port, as a name with both would have.
struct SilentThenAnswering {
  std::unique_ptr<FullListener> silent;
  std::unique_ptr<Acceptor> answering;
  // Stays 0 until both listeners are bound, so the tests check it before they use the pair.
  std::uint16_t port = 0;

  SilentThenAnswering(const std::string& silent_address, const std::string& answering_address) {
    // The silent side binds port 0 to get a free port, but that number may be taken on the
    // answering address, so the pair is retried up to 20 times.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      // The new listener is built before the assignment destroys the previous one, so the previous
      // one still exists while the next port is chosen.
      silent = std::make_unique<FullListener>(Bind{silent_address, 0});
      if (silent->port() == 0) continue;
      answering = std::make_unique<Acceptor>([](int) {}, Bind{answering_address, silent->port()});
      if (answering->port() != 0) port = silent->port();
    }
  }
};

// A connection that is neither accepted nor refused (a route that drops packets) holds up
// nothing: the next address is tried 250 ms later and wins, well inside the limit.
TEST(Net, ASilentAddressDoesNotHoldUpTheNext) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.2"},  // two addresses of one family
      {"::1", "127.0.0.1"},        // IPv6 black-holed, IPv4 answers
  };
  for (const auto& [silent_address, answering_address] : cases) {
    SCOPED_TRACE(silent_address);
    SilentThenAnswering servers(silent_address, answering_address);
    ASSERT_NE(servers.port, 0);
    const auto start = std::chrono::steady_clock::now();
    auto connected = http::net::connect_any({ip(silent_address), ip(answering_address)},
                                            servers.port, start + 20s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().message);
    // The lower bound shows that the silent address really was tried first; the upper one, half
    // the 20 s deadline, shows that its attempt was not waited out.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
  }
}

TEST(Net, WhenNoAddressAnswers) {
  // Only silent ones: the deadline ends the wait.
  SilentThenAnswering servers("127.0.0.1", "127.0.0.2");
  ASSERT_NE(servers.port, 0);
  // connect_any takes one port for all addresses, so the second silent listener has to share the
  // pair's port.
  FullListener other_silent(Bind{"127.0.0.3", servers.port});
  ASSERT_NE(other_silent.port(), 0);
  auto start = std::chrono::steady_clock::now();
  auto connected =
      http::net::connect_any({ip("127.0.0.1"), ip("127.0.0.3")}, servers.port, start + 600ms);
  EXPECT_FALSE(connected);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);

  // Only refusing ones: every attempt fails at once, and so does the whole.
  servers.answering.reset();
  start = std::chrono::steady_clock::now();
  connected = http::net::connect_any({ip("127.0.0.2"), ip("127.0.0.4")}, servers.port, start + 20s);
  EXPECT_FALSE(connected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A refusing one first: the answering one after it is tried and wins.
  Acceptor answering([](int) {}, Bind{"127.0.0.5", servers.port});
  ASSERT_NE(answering.port(), 0);
  connected = http::net::connect_any({ip("127.0.0.2"), ip("127.0.0.5")}, servers.port,
                                     std::chrono::steady_clock::now() + 20s);
  EXPECT_TRUE(connected);
}

}  // namespace

namespace {

// What the C library's inet_pton makes of `text`: "v4 BYTES", "v6 BYTES" or "none".
std::string libc_reading(const std::string& text) {
  unsigned char bytes[16];
  const auto hex = [&bytes](std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += std::to_string(bytes[k]) + ".";
    return out;
  };
  // The buffer starts uninitialised and is read only after a successful parse, for just the 4 or
  // 16 bytes that family fills.
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return "v4 " + hex(4);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return "v6 " + hex(16);
  return "none";
}

// Must produce exactly the format of libc_reading, since the two strings are compared directly.
std::string our_reading(const std::string& text) {
  const auto address = http::net::ip_literal(text);
  if (!address) return "none";
  std::string out = address->v6 ? "v6 " : "v4 ";
  for (std::size_t k = 0; k < (address->v6 ? 16U : 4U); ++k) {
    out += std::to_string(address->bytes[k]) + ".";
  }
  return out;
}

}  // namespace

// The address parser reads every text as the C library's inet_pton does: the forms people
// write, the edges of each rule, and a million random texts over the characters that matter.
TEST(Net, IpLiteralsReadAsInetPtonReadsThem) {
  const char* const chosen[] = {"127.0.0.1",
                                "0.0.0.0",
                                "255.255.255.255",
                                "256.0.0.1",
                                "1.2.3",
                                "1.2.3.4.5",
                                "01.2.3.4",
                                "1.2.3.04",
                                "1..2.3",
                                ".1.2.3",
                                "1.2.3.",
                                "::",
                                "::1",
                                "1::",
                                ":1",
                                "1:",
                                ":::",
                                "1:::2",
                                "1::2::3",
                                "fe80::1",
                                "2001:db8::8a2e:370:7334",
                                "1:2:3:4:5:6:7:8",
                                "1:2:3:4:5:6:7:8:9",
                                "1:2:3:4:5:6:7::",
                                "::1:2:3:4:5:6:7",
                                "1:2:3:4:5:6:7:8::",
                                "::ffff:1.2.3.4",
                                "::1.2.3.4",
                                "1:2:3:4:5:6:1.2.3.4",
                                "1:2:3:4:5:6:7:1.2.3.4",
                                "::ffff:1.2.3",
                                "12345::",
                                "0000:0000::",
                                "00000::",
                                "FFFF::",
                                "g::",
                                "1.2.3.4::",
                                "::1.2.3.4:5",
                                "[::1]",
                                "",
                                " ",
                                "1.2.3.4 ",
                                "::%1"};
  for (const char* text : chosen) EXPECT_EQ(our_reading(text), libc_reading(text)) << text;
  // A fixed starting state makes every run test the same texts, so a failure can be repeated. It
  // must not be zero, because the shifts and xors below would then yield zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Colons and dots are repeated to be drawn more often, 4 times in 31 each, and g stands for
  // characters that are not hex digits. There is no NUL, which would end the text early for
  // inet_pton through c_str().
  const std::string alphabet = "0123456789abcdefABCDEF::::....g";
  int disagreements = 0;
  // Half the texts are groups and dotted tails joined by colons, which reach the deeper rules.
  const char* const pieces[] = {"",          "0",     "1",  "ff",   "fFfF", "12345", "1.2.3.4",
                                "255.0.0.1", "1.2.3", "01", "0000", ":",    "::"};
  // Stops after ten disagreements, so a broken rule does not flood the output.
  for (int round = 0; round < 1'000'000 && disagreements < 10; ++round) {
    std::string text;
    if (round % 2 == 0) {
      // Lengths run from 0 to 23, so the empty text is among them.
      text.resize(next() % 24);
      for (char& c : text) c = alphabet[next() % alphabet.size()];
    } else {
      // Joins 0 to 9 pieces, enough to pass the eight groups of an IPv6 address. An empty piece
      // between two others makes a double colon: "1", "" and "ff" give 1::ff.
      for (std::uint64_t n = next() % 10; n > 0; --n) {
        text += pieces[next() % std::size(pieces)];
        if (n > 1) text += ':';
      }
    }
    if (our_reading(text) != libc_reading(text)) {
      ++disagreements;
      ADD_FAILURE() << "\"" << text << "\": " << our_reading(text) << " vs " << libc_reading(text);
    }
  }
}
