// What the program shows: the key's preview and the stored-configuration view.
#include "output.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace {

// The rows fix the preview as up to eight bytes from the front and four from the back, shown only
// for keys longer than 12 bytes, so at least one byte stays hidden: 13 bytes give 8 + 4 with one
// left out. In the last row the eighth byte is the first half of a two-byte character, so the
// front part stops after seven.
TEST(Output, PreviewShowsNeverTheWholeKeyNorHalfACharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "..."},
      {"short", "..."},
      {"tv_live_0123", "..."},  // 12 bytes: too short to show any of it
      {"tv_live_01234", "tv_live_...1234"},
      {"tv_live_0123456789abcdef", "tv_live_...cdef"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xxxxxyyyy", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...yyyy"},
      {"abcdefg\xC3\xA9xxxxxx\xC3\xA9yz", "abcdefg...\xC3\xA9yz"},
  };
  for (const auto& [key, preview] : cases) {
    EXPECT_EQ(output::preview_api_key(key), preview) << key;
  }
}

TEST(Output, StoredConfigurationView) {
  // With nothing stored, the members are still present as null or false, so a consumer sees the
  // same set of names in both states.
  const config::StoredConfig none;
  EXPECT_EQ(json::to_text(output::render_stored_config(none, "/c.json"), json::Style::Compact),
            R"({"account_id":null,"api_key_present":false,"api_key_preview":null,)"
            R"("authenticated":false,"base_url":null,"config_path":"/c.json"})");
  const config::StoredConfig full{"https://b", "acct", "tv_live_0123456789abcdef"};
  EXPECT_EQ(json::to_text(output::render_stored_config(full, "c.json"), json::Style::Compact),
            R"({"account_id":"acct","api_key_present":true,"api_key_preview":"tv_live_...cdef",)"
            R"("authenticated":true,"base_url":"https://b","config_path":"c.json"})");
  // The pretty text that is printed, members in order, two-space indentation.
  EXPECT_EQ(output::render_success(output::render_stored_config(full, "c.json")),
            "{\n  \"account_id\": \"acct\",\n  \"api_key_present\": true,\n"
            "  \"api_key_preview\": \"tv_live_...cdef\",\n  \"authenticated\": true,\n"
            "  \"base_url\": \"https://b\",\n  \"config_path\": \"c.json\"\n}");
}

}  // namespace
