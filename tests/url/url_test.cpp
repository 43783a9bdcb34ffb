// The WHATWG URL test data (tests/data/wpt-url, BSD-3-Clause) and what the transport relies on.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "support/temp_dir.hpp"
#include "support/wpt.hpp"

namespace {

// A failed read is reported without ending the test here, since a fatal assertion can only be used
// in a function that returns void. The caller then carries on with a default Value, and the exact
// case counts further down guard against a run that checked too little.
json::Value load(const std::string& name) {
  auto value = test_support::read_wpt_json(std::string(TERVALIN_TEST_DATA) + "/wpt-url/" + name);
  EXPECT_TRUE(value) << value.error().message;
  return value ? std::move(*value) : json::Value();
}

// A missing member and one that is not a string both come back as "", so an expected value of ""
// also matches a case that lacks the field.
std::string field(const json::Value& test, std::string_view name) {
  const json::Value* value = test.find(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

TEST(UrlTestData, EveryCase) {
  const json::Value data = load("urltestdata.json");
  int checked = 0;
  for (const json::Value& test : data.items()) {
    // The data mixes plain strings, used as remarks, with the case objects; they are skipped
    // before the count.
    if (!test.is_object()) continue;
    const std::string input = field(test, "input");
    SCOPED_TRACE("input: " + input + "  base: " + field(test, "base"));
    ++checked;
    std::optional<url::Url> base;
    const json::Value* base_text = test.find("base");
    // Without a string here the input is parsed on its own. A base that does not parse ends the
    // whole test, because its case could not be judged.
    if (base_text != nullptr && base_text->is_string()) {
      auto parsed_base = url::Url::parse(base_text->as_string());
      ASSERT_TRUE(parsed_base);
      base = std::move(*parsed_base);
    }
    const auto parsed = url::Url::parse(input, base ? &*base : nullptr);
    // The presence of the key decides, whatever its value. The message dereferences parsed only
    // when the expectation fails, which is when there is a URL to print.
    if (test.find("failure") != nullptr) {
      EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
      continue;
    }
    // Recording the failure and moving on lets the remaining cases run, and keeps the accessors
    // below off an empty result.
    if (!parsed) {
      ADD_FAILURE() << "failed to parse";
      continue;
    }
    EXPECT_EQ(parsed->href(), field(test, "href"));
    EXPECT_EQ(parsed->protocol(), field(test, "protocol"));
    EXPECT_EQ(parsed->username(), field(test, "username"));
    EXPECT_EQ(parsed->password(), field(test, "password"));
    EXPECT_EQ(parsed->host(), field(test, "host"));
    EXPECT_EQ(parsed->hostname(), field(test, "hostname"));
    // No port is compared as "", while port 8080 becomes "8080".
    EXPECT_EQ(parsed->port() ? std::to_string(*parsed->port()) : "", field(test, "port"));
    EXPECT_EQ(parsed->pathname(), field(test, "pathname"));
    EXPECT_EQ(parsed->search(), field(test, "search"));
    EXPECT_EQ(parsed->hash(), field(test, "hash"));
  }
  // The count is exact, so a change in the number of cases in the data file needs a change here
  // too.
  EXPECT_EQ(checked, 891);
  std::printf("urltestdata.json: %d cases checked\n", checked);
}

// A host file of wpt: each input as the host of "https://INPUT/x", parsed to its output or
// refused where the output is null. Returns the number of cases.
int check_hosts(const std::string& name) {
  const json::Value data = load(name);
  int checked = 0;
  for (const json::Value& test : data.items()) {
    if (!test.is_object()) continue;
    const std::string input = field(test, "input");
    // No URL carries an empty host to the host parser ("https:///x" has the host "x"); wpt
    // leaves that case out as well.
    if (input.empty()) continue;
    SCOPED_TRACE(name + " input: " + input + "  " + field(test, "comment"));
    ++checked;
    const auto parsed = url::Url::parse("https://" + input + "/x");
    const json::Value* output = test.find("output");
    if (output == nullptr || output->is_null()) {
      EXPECT_FALSE(parsed) << parsed->href();
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << "failed to parse";
      continue;
    }
    EXPECT_EQ(parsed->hostname(), output->as_string());
    // This shows that the input stayed within the host: "a/b" would give the host "a" and the path
    // "/b/x".
    EXPECT_EQ(parsed->pathname(), "/x");
  }
  std::printf("%s: %d cases checked\n", name.c_str(), checked);
  return checked;
}

TEST(UrlTestData, ToAscii) {
  EXPECT_EQ(check_hosts("toascii.json"), 87);
}

// Unicode's UTS #46 conformance file, as wpt converts it for the URL Standard's flags.
TEST(UrlTestData, IdnaConformance) {
  EXPECT_EQ(check_hosts("IdnaTestV2.json"), 2670);
}

}  // namespace

namespace {

TEST(Url, WhatTheTransportReliesOn) {
  // The host is lower-cased, and 443, being the default for https, disappears from href and host,
  // yet port_or_default still reports it.
  const auto joined = url::Url::parse("https://API.Example.com:443/prefix/watch/api/account");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->href(), "https://api.example.com/prefix/watch/api/account");
  EXPECT_EQ(joined->host(), "api.example.com");
  EXPECT_EQ(joined->port_or_default(), 443);

  const auto ipv6 = url::Url::parse("http://[0:0::1]:8080/x");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->host(), "[::1]:8080");
  EXPECT_EQ(ipv6->hostname(), "[::1]");
  EXPECT_EQ(ipv6->host_kind(), url::HostKind::Ipv6);

  // In the IPv4 shorthand the last number fills all the remaining bytes: 0x7f is 127 and 1 becomes
  // 0.0.1.
  const auto shorthand = url::Url::parse("http://0x7f.1/");
  ASSERT_TRUE(shorthand);
  EXPECT_EQ(shorthand->hostname(), "127.0.0.1");

  const auto ftp = url::Url::parse("ftp://files.example/x");
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->scheme(), "ftp");
  const auto no_host = url::Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(no_host->has_host());
  EXPECT_FALSE(url::Url::parse("http://"));

  // A scheme must start with a letter, so this is read as a relative reference, which has no base
  // to resolve against. "localhost:3128" would instead parse with the scheme "localhost".
  const auto no_scheme = url::Url::parse("127.0.0.1:3128");
  ASSERT_FALSE(no_scheme);
  EXPECT_EQ(no_scheme.error().code, static_cast<int>(url::ParseError::MissingSchemeNonRelativeUrl));
}

TEST(Url, RelativeReferences) {
  const auto base = url::Url::parse("http://h.example/a/c/d?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* href;
  };
  // For "../b?x", the last segment "d" is dropped from /a/c/d, then ".." removes "c", leaving
  // /a/b. "?n" replaces the query and drops the fragment, while "#g" keeps the query. Outer white
  // space is trimmed but an inner space is escaped, and backslashes count as slashes in http, so
  // "back" becomes the host.
  const Case cases[] = {
      {"../b?x", "http://h.example/a/b?x"},
      {"//other.example/p", "http://other.example/p"},
      {"?n", "http://h.example/a/c/d?n"},
      {"#g", "http://h.example/a/c/d?q#g"},
      {"/root", "http://h.example/root"},
      {"https://x.example:8443/", "https://x.example:8443/"},
      {"  sp ace\t", "http://h.example/a/c/sp%20ace"},
      {"\\\\back\\slash", "http://back/slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto resolved = url::Url::parse(c.reference, &*base);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->href(), c.href);
  }
  const auto with_user = url::Url::parse("https://u:p@h.example:8443/x?y#z");
  ASSERT_TRUE(with_user);
  // Port 8443 stays because it is not the https default, and the query stays too.
  EXPECT_EQ(with_user->without_credentials_and_fragment(), "https://h.example:8443/x?y");
}

}  // namespace
