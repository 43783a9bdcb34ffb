// The WHATWG URL test data (tests/data/wpt-url, BSD-3-Clause) and what the transport relies on.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "json/read.hpp"
#include "support/temp_dir.hpp"

namespace {

json::Value load(const std::string& name) {
  auto value = json::read_document(
      test_support::read_file(std::string(TERVALIN_TEST_DATA) + "/wpt-url/" + name));
  EXPECT_TRUE(value);
  return value ? std::move(*value) : json::Value();
}

std::string field(const json::Value& test, std::string_view name) {
  const json::Value* value = test.find(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Inputs whose expected outcome differs only through libidn2's IDNA2008 rules, which reject
// some labels that UTS #46 as the URL Standard applies it accepts (or the reverse).
const std::map<std::string, std::string>& idna_differences() {
  static const std::map<std::string, std::string> cases = {
      {"ftp://%e2%98%83", "U+2603 SNOWMAN: a symbol, disallowed by IDNA2008, valid in UTS #46"},
      {"https://%e2%98%83", "U+2603 SNOWMAN: a symbol, disallowed by IDNA2008, valid in UTS #46"},
      {"a\xE2\x80\xA0--",
       "U+2020 DAGGER disallowed by IDNA2008; libidn2 also rejects '--' in the 3rd and 4th "
       "position"},
      {"-\xE2\x80\xA0",
       "U+2020 DAGGER disallowed by IDNA2008; libidn2 also rejects a leading hyphen"},
      {"x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\xA0",
       "label over 63 characters: libidn2 always checks DNS lengths"},
      {"www.lookout\xE2\x80\xA7net", "U+2027 HYPHENATION POINT disallowed by IDNA2008"},
      {"look\xE1\xA0\x8Eout.net", "U+180E MONGOLIAN VOWEL SEPARATOR disallowed by IDNA2008"},
      {"look\xE2\x81\xABout.net", "U+206B ACTIVATE SYMMETRIC SWAPPING disallowed by IDNA2008"},
      {"\xE2\x99\xA5.net", "U+2665 BLACK HEART SUIT: a symbol, disallowed by IDNA2008"},
      {"\xD3\x80.com", "U+04C0 maps to U+04CF in current UTS #46; libidn2's tables reject it"},
      {"\xF0\xAF\xA1\xA8.com", "U+2F868 maps to U+36FC, which libidn2 rejects"},
      {"\xE2\x86\x83.com", "U+2183 maps to U+2184, disallowed by IDNA2008"},
      {"\xE1\xBA\x9E.com",
       "U+1E9E maps to ss in libidn2's older UTS #46 tables, to U+00DF since Unicode 15.1"},
      {"\xE1\xBA\x9E.foo.com",
       "U+1E9E maps to ss in libidn2's older UTS #46 tables, to U+00DF since Unicode 15.1"},
  };
  return cases;
}

TEST(UrlTestData, EveryCase) {
  const json::Value data = load("urltestdata.json");
  int checked = 0;
  int skipped = 0;
  for (const json::Value& test : data.items()) {
    if (!test.is_object()) continue;
    const std::string input = field(test, "input");
    SCOPED_TRACE("input: " + input + "  base: " + field(test, "base"));
    if (idna_differences().count(input) != 0) {
      ++skipped;
      continue;
    }
    ++checked;
    std::optional<url::Url> base;
    const json::Value* base_text = test.find("base");
    if (base_text != nullptr && base_text->is_string()) {
      auto parsed_base = url::Url::parse(base_text->as_string());
      ASSERT_TRUE(parsed_base);
      base = std::move(*parsed_base);
    }
    const auto parsed = url::Url::parse(input, base ? &*base : nullptr);
    if (test.find("failure") != nullptr) {
      EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
      continue;
    }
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
    EXPECT_EQ(parsed->port() ? std::to_string(*parsed->port()) : "", field(test, "port"));
    EXPECT_EQ(parsed->pathname(), field(test, "pathname"));
    EXPECT_EQ(parsed->search(), field(test, "search"));
    EXPECT_EQ(parsed->hash(), field(test, "hash"));
  }
  EXPECT_EQ(checked + skipped, 891);
  std::printf("urltestdata.json: %d cases checked, %d skipped for IDNA differences\n", checked,
              skipped);
}

TEST(UrlTestData, ToAscii) {
  const json::Value data = load("toascii.json");
  int checked = 0;
  for (const json::Value& test : data.items()) {
    if (!test.is_object()) continue;
    const std::string input = field(test, "input");
    SCOPED_TRACE("input: " + input);
    if (idna_differences().count(input) != 0) continue;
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
    EXPECT_EQ(parsed->pathname(), "/x");
  }
  std::printf("toascii.json: %d cases checked\n", checked);
}

}  // namespace

namespace {

TEST(Url, WhatTheTransportReliesOn) {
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
  EXPECT_EQ(with_user->without_credentials_and_fragment(), "https://h.example:8443/x?y");
}

}  // namespace
