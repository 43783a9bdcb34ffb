// The remote operations in the process: request bodies, what a reply changes in the stored
// configuration, the document handed back (key masked), and no request without a key.
#include "service.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/transport.hpp"

namespace {

using test_support::TestServer;

std::string compact(const json::Value& value) {
  return json::to_text(value, json::Style::Compact);
}

// Optional fields left unset are written as null and not left out, so the whole text is compared
// once for each kind of body. The later watch checks change the same arguments and look only at
// the members that differ.
TEST(Service, BodiesHaveEveryMemberNullsAndWireValues) {
  cli::WatchRequestArgs watch;
  watch.url = "https://x";
  EXPECT_EQ(compact(service::watch_body(watch)),
            R"({"auth_mode":"api_key_only","contact_email":null,"expected_text":null,)"
            R"("interval_seconds":60,"mode":"http","target_url":"https://x","watch_name":null,)"
            R"("webhook_url":null})");
  watch.mode = cli::WatchMode::AiImage;
  watch.auth_mode = cli::AuthMode::ApiKeyPlusEmail;
  watch.email = "e@x";
  EXPECT_EQ(service::watch_body(watch).find("mode")->as_string(), "ai_image");
  EXPECT_EQ(service::watch_body(watch).find("auth_mode")->as_string(), "api_key_plus_email");
  cli::QaRequestArgs qa;
  qa.site = "https://s";
  // The list becomes a single string with a newline between paths. In the raw literal below, \n is
  // the JSON escape for that newline, so "/" and "/pricing" give "/\n/pricing".
  qa.paths = {"/", "/pricing"};
  qa.focus = cli::QaFocus::VisualCopy;
  qa.cadence = cli::QaCadence::OnDeploy;
  EXPECT_EQ(
      compact(service::qa_body(qa)),
      R"({"cadence":"on_deploy","contact_email":null,"page_paths":"/\n/pricing",)"
      R"("priority_concern":null,"qa_focus":"visual_copy","repo_url":null,"site_url":"https://s"})");
}

TEST(Service, CredentialsInAReplyAreStoredOnlyWhenTheyAreStrings) {
  // The two optionals are what the configuration must hold after the update, not what the reply
  // contains.
  struct Case {
    std::string reply;
    std::optional<std::string> account_id;
    std::optional<std::string> api_key;
  };
  // The two fields are updated independently, and "old" or "old-key" marks one left alone. The key
  // counts only as a token inside an api_key object, so a plain "k2" is ignored. An empty
  // account_id is still a string and replaces the old one, and a reply that is no object changes
  // nothing.
  const Case cases[] = {
      {R"({"account":{"account_id":"a1","api_key":{"token":"k1"}}})", "a1", "k1"},
      {R"({"account":{"account_id":7,"api_key":{"token":null}}})", "old", "old-key"},
      {R"({"account":{"api_key":"k2"}})", "old", "old-key"},
      {R"({"account":{"account_id":""}})", "", "old-key"},
      {R"([1,2])", "old", "old-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Made anew for each case, because the update changes it in place.
    config::StoredConfig stored{std::nullopt, "old", "old-key"};
    service::update_stored_account_from_payload(stored, *json::read_document(c.reply));
    EXPECT_EQ(stored.account_id, c.account_id);
    EXPECT_EQ(stored.api_key, c.api_key);
  }
  // The preview keeps the first eight and the last four characters of the key, here "tv_live_" and
  // "cdef", with three dots between.
  EXPECT_EQ(compact(service::masked(*json::read_document(
                R"({"account":{"api_key":{"token":"tv_live_0123456789abcdef"}}})"))),
            R"({"account":{"api_key":{"token":"tv_live_...cdef"}}})");
}

TEST(Service, AccountStatusWithoutAKeyAsksNobody) {
  test_support::TempDir dir;
  config::StoredConfig stored;
  const http::Settings transport;
  service::Context context{"http://127.0.0.1:9", dir / "c.json", stored, transport};
  const auto status = service::account_status(context);
  ASSERT_FALSE(status);
  // Getting this message and not a transport error shows that the key is checked before a request
  // is tried.
  EXPECT_EQ(status.error().message,
            "no stored api key; run `tervalin watch request`, `tervalin qa request`, or "
            "`tervalin auth import-key` first");
  EXPECT_FALSE(test_support::exists(dir / "c.json"));
}

// A handed-out key is saved whole, with the base URL in use, and handed back only as its
// preview; a reply that holds no credentials saves nothing when nothing is held.
TEST(Service, WatchRequestSavesTheCredentialsAndMasksTheDocument) {
  test_support::TempDir dir;
  TestServer server(test_support::always(test_support::reply(
      200,
      R"({"account":{"account_id":"acct_1","api_key":{"token":"tv_live_0123456789abcdef"}}})")));
  const auto transport = test_support::settings();
  // Starts without a key, which is no obstacle here: unlike account_status, watch_request can be
  // the call that obtains one.
  config::StoredConfig stored;
  service::Context context{server.url(), dir / "c.json", stored, transport};
  cli::WatchRequestArgs args;
  args.url = "https://x";
  const auto document = service::watch_request(context, args);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(compact(document->root()),
            R"({"account":{"account_id":"acct_1","api_key":{"token":"tv_live_...cdef"}}})");
  // Reads the file back instead of looking at stored, which proves that the full key reached the
  // disk while the returned document carries only the preview.
  const auto saved = config::read_config(dir / "c.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->api_key, "tv_live_0123456789abcdef");
  // The configuration started without a base URL, so this value can only have come from the
  // context.
  EXPECT_EQ(saved->base_url, server.url());

  TestServer plain(test_support::always(test_support::reply(200, R"({"ok":true})")));
  config::StoredConfig nothing;
  // Uses a path of its own, since c.json already exists from the first half and would make the
  // check for no file meaningless.
  service::Context empty{plain.url(), dir / "other.json", nothing, transport};
  ASSERT_TRUE(service::watch_request(empty, args));
  EXPECT_FALSE(test_support::exists(dir / "other.json"));
}

}  // namespace
