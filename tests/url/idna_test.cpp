// Host names as the URL Standard converts them: the hosts where a browser and an IDNA2008
// library part ways, beside ASCII and "xn--" hosts; and Punycode by RFC 3492's samples.
#include "url/idna.hpp"

#include <gtest/gtest.h>

#include <string>

#include "url/punycode.hpp"
#include "url/url.hpp"

namespace {

TEST(Idna, HostsAsABrowserSeesThem) {
  struct Case {
    const char* input;  // as written in "https://INPUT/"
    const char* host;   // nullptr: the URL is refused
  };
  const Case cases[] = {
      // Symbols that UTS #46 keeps and IDNA2008 disallows.
      {"\xE2\x98\x83.net", "xn--n3h.net"},
      {"%e2%98%83", "xn--n3h"},
      {"\xE2\x99\xA5.net", "xn--g6h.net"},
      {"www.lookout\xE2\x80\xA7net", "www.xn--lookoutnet-406e"},
      // Mappings of the current tables: U+1E9E to U+00DF (Unicode 15.1), U+04C0, U+2F868,
      // U+2183; ignored code points vanish.
      {"\xE1\xBA\x9E.com", "xn--zca.com"},
      {"\xE1\xBA\x9E.foo.com", "xn--zca.foo.com"},
      {"\xD3\x80.com", "xn--s5a.com"},
      {"\xF0\xAF\xA1\xA8.com", "xn--snl.com"},
      {"\xE2\x86\x83.com", "xn--r5g.com"},
      {"look\xE1\xA0\x8Eout.net", "lookout.net"},
      {"look\xE2\x81\xABout.net", "lookout.net"},
      // No hyphen or DNS length rules: a leading hyphen, "--" in the third and fourth places,
      // a label of 64 characters.
      {"-\xE2\x80\xA0", "xn----xhn"},
      {"a\xE2\x80\xA0--", "xn--a---kp0a"},
      {"x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\xA0",
       "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
      // Deviations stay (non-transitional); full-width forms and upper case are mapped.
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"\xEF\xBC\xA1\xEF\xBD\x82.example", "ab.example"},
      // ASCII hosts, "xn--" labels among them, are lower-cased and nothing more.
      {"API.Example.COM", "api.example.com"},
      {"XN--N3H.net", "xn--n3h.net"},
      {"xn--a", "xn--a"},
      // An "xn--" label beside non-ASCII text is decoded and checked.
      {"xn--zca.\xC3\x9F", "xn--zca.xn--zca"},
      {"xn--a.\xC3\x9F", nullptr},
      {"xn--te\xC5\xA1la", nullptr},
      // Disallowed code points, a joiner out of context, and the bidi rule.
      {"a\xEF\xBF\xBD.com", nullptr},
      {"a\u200Cb.com", nullptr},
      {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C.com", "xn--11b6iv14e.com"},
      {"\u05D0a.com", nullptr},
      {"\xD7\x90.com", "xn--4db.com"},
      // Characters new in Unicode 17.0, each where tables with 16.0's character data go
      // wrong: a label that starts with a new combining mark, a new mark that changes the
      // normal form, new left-to-right and right-to-left letters in a bidi domain, a new Arabic
      // letter that joins around a ZWNJ.
      {"\u1ACFa", nullptr},
      {"e\u1AEB\u0301", "xn--9ca034k"},
      {"\u05D0.\U00016EBB", "xn--4db.xn--zs0f"},
      {"\u05D0\U00010940", "xn--4db6493k"},
      {"\u088F\u200C\u0628", "xn--ngb34joz9a"},
      {"\U00010EC5\u200C\u0628", nullptr},
      // The host parser's own steps still apply after the conversion.
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "127.0.0.1"},
      {"a\u3002b", "a.b"},
      {"\xC2\xAD", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = url::Url::parse(std::string("https://") + c.input + "/");
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed) << parsed->hostname();
    } else if (!parsed) {
      ADD_FAILURE() << "refused";
    } else {
      EXPECT_EQ(parsed->hostname(), c.host);
    }
  }
}

TEST(Idna, PunycodeBothWays) {
  struct Case {
    std::u32string unicode;
    const char* ascii;
  };
  // RFC 3492 §7.1 (A), (B), (L), (S) and a one-character label.
  const Case cases[] = {
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
      {U"\u00DF", "zca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ascii);
    EXPECT_EQ(url::punycode::encode(c.unicode), std::optional<std::string>(c.ascii));
    EXPECT_EQ(url::punycode::decode(c.ascii), std::optional<std::u32string>(c.unicode));
  }
  for (const char* broken : {"99999999999", "zca!", "\xC3\xA4"}) {
    EXPECT_FALSE(url::punycode::decode(broken)) << broken;
  }
  // The last "-" separates basic code points only when some come before it (RFC 3492 §6.2):
  // at the start, or alone, it is a digit, and no digit at all.
  const std::pair<const char*, std::optional<std::u32string>> delimiters[] = {
      {"-ls8h", std::nullopt},
      {"ls8h", U"\U0001F4A9"},
      {"abc-", U"abc"},
      {"-", std::nullopt},
      {"--", U"-"},
      {"-abc-", U"-abc"},
      {"a--b", std::nullopt},
      {"a-b-c-9ya", U"a-b-c\u0111"},
  };
  for (const auto& [ascii, unicode] : delimiters) {
    EXPECT_EQ(url::punycode::decode(ascii), unicode) << ascii;
  }
  // A host whose label would lose its leading "-" fails instead of naming another host.
  EXPECT_FALSE(url::Url::parse("https://xn---ls8h.\u00FC/"));
  // The integers stop at 2^31 - 1, as in the URL Standard's reference implementation: a
  // label whose deltas need more cannot be encoded.
  EXPECT_TRUE(url::punycode::encode(std::u32string(1900, U'a') + U"\U0010FFFF"));
  EXPECT_FALSE(url::punycode::encode(std::u32string(2000, U'a') + U"\U0010FFFF"));
}

}  // namespace
