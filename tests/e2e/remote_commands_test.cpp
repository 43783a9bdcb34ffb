// The remote commands of the built tervalin against a recording fake service and against the
// stand-in service, both on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "support/http_server.hpp"
#include "support/other_user.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"

namespace {

using test_support::ProcessResult;
using test_support::RecordedRequest;
using test_support::TempDir;
using test_support::TestServer;

// The token is 23 characters long, and its preview in the expectations below is the first 8, three
// dots and the last 4: "tok_0123...fXYZ". Changing this value means changing those literal
// previews too.
const std::string kToken = "tok_0123456789abcdefXYZ";

// GoogleTest builds a new fixture for each test, so each starts with its own home directory and no
// configuration file. Tests that need a stored key either write one with store() or let an earlier
// command in the same test save it.
class RemoteCommands : public ::testing::Test {
 protected:
  TempDir home;
  // Built from home.path(), so home has to stay declared above it: members are initialised in
  // declaration order. Pointing HOME at the temporary directory is what makes the program's
  // default configuration land at config_path().
  std::map<std::string, std::string> env{{"HOME", home.path()}};
  std::string config_path() const { return home.path() + "/.config/tervalin/client.json"; }

  // Runs the built program to its end and hands back its status and both outputs. The environment
  // is copied at each call, so a variable a test adds to env holds for the later calls of that
  // test.
  ProcessResult tervalin(const std::vector<std::string>& args) {
    test_support::ProcessOptions options;
    options.env = env;
    return test_support::run_process(test_support::tervalin_binary(), args, options);
  }

  // Puts a configuration in place as if an earlier run had saved it. The directory is made first,
  // since a fresh home has none. A failed ASSERT here returns from store() alone, and the calling
  // test goes on.
  void store(const std::string& json_text) {
    ASSERT_EQ(::system(("mkdir -p '" + home.path() + "/.config/tervalin'").c_str()), 0);
    test_support::write_file(config_path(), json_text);
  }
};

// The handler keeps its own copies of body and status, because the server calls it long after the
// arguments are gone. It gives the same answer whatever the method, path or body of the request.
test_support::Handler replying(const std::string& body, int status = 200) {
  return [body, status](const RecordedRequest&) { return test_support::reply(status, body); };
}

// Where two long texts part, with a little of each from there.
std::string first_difference(const std::string& got, const std::string& wanted) {
  // For "abc" against "abd" this stops at 2 and reports "c" and "d". When one text is the
  // beginning of the other it stops at the shorter length, where substr yields an empty string and
  // does not throw.
  std::size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
  return "at byte " + std::to_string(at) + ": got \"" + got.substr(at, 80) + "\", wanted \"" +
         wanted.substr(at, 80) + "\"";
}

// The token sits at account.api_key.token, the place from which the program takes the key it
// stores. The watch member shows that the rest of the reply is printed as well.
std::string handed_out() {
  return R"({"account":{"account_id":"acct_9","api_key":{"token":")" + kToken +
         R"("}},"watch":{"id":"w_1"}})";
}

TEST_F(RemoteCommands, WatchRequestSendsItsBodyStoresCredentialsAndPrintsThePreview) {
  TestServer server(replying(handed_out()));
  // Every option of the command is set, with two awkward values: an interval of 0, which has to
  // reach the service as 0 and not turn into the default 60, and a text with quotation marks,
  // which has to be escaped in the JSON body.
  const auto r = tervalin({"--base-url",  server.url(),
                           "watch",       "request",
                           "--url",       "https://x.example/p",
                           "--mode",      "ai-image",
                           "--every",     "0",
                           "--expect",    "Sold \"out\"",
                           "--webhook",   "https://hook.example",
                           "--name",      "n",
                           "--email",     "e@x.example",
                           "--auth-mode", "api-key-plus-email"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Standard output carries the preview in place of the token, while the file checked further down
  // holds the token whole.
  EXPECT_EQ(r.out,
            "{\n  \"account\": {\n    \"account_id\": \"acct_9\",\n    \"api_key\": {\n"
            "      \"token\": \"tok_0123...fXYZ\"\n    }\n  },\n  \"watch\": {\n"
            "    \"id\": \"w_1\"\n  }\n}\n");
  const auto requests = server.requests();
  // This has to be an ASSERT, because the lines below index requests[0]. It also shows that the
  // command sends its request once.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/watch/api/start");
  // Nothing was stored before this command, so there is no key to send.
  EXPECT_FALSE(requests[0].has_header("authorization"));
  // The option names and the wire names differ: --url becomes target_url, --expect expected_text,
  // --every interval_seconds. Hyphens in the mode and auth-mode values become underscores, so
  // "ai-image" goes out as "ai_image". The members are in alphabetical order, and the comparison
  // is on the exact bytes.
  EXPECT_EQ(
      requests[0].body,
      R"({"auth_mode":"api_key_plus_email","contact_email":"e@x.example","expected_text":"Sold \"out\"",)"
      R"("interval_seconds":0,"mode":"ai_image","target_url":"https://x.example/p","watch_name":"n",)"
      R"("webhook_url":"https://hook.example"})");
  // The file has a fixed layout: base_url, account_id, api_key, two spaces of indent and no line
  // feed at the end. The base URL saved is the one given on the command line.
  EXPECT_EQ(test_support::read_file(config_path()),
            "{\n  \"base_url\": \"" + server.url() +
                "\",\n  \"account_id\": \"acct_9\",\n  \"api_key\": \"" + kToken + "\"\n}");

  // The stored key goes with every later request, account status included.
  TestServer later(replying(R"({"account":{"account_id":"acct_9"}})"));
  ASSERT_EQ(tervalin({"--base-url", later.url(), "account", "status"}).status, 0);
  ASSERT_EQ(tervalin({"--base-url", later.url(), "watch", "request", "--url", "u"}).status, 0);
  const auto sent = later.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/watch/api/account");
  // Both requests carry the full token, though neither command line names it: it comes from the
  // file the first command wrote.
  for (const auto& request : sent) EXPECT_EQ(*request.header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(*sent[1].header("content-type"), "application/json");
}

// A reply of more than 64 KiB (kept as its text and index, not as a tree) that hands out a key
// is printed with the key's preview, members sorted, on a pipe and on a terminal alike, and
// its key and account are stored, the account given twice counting as its last.
TEST_F(RemoteCommands, ALargeReplyHandsOutTheKeyAsASmallOneDoes) {
  std::string items;
  std::string printed_items;
  // Each element takes 35 bytes plus the digits of k, and a comma from the second on. Over 3000
  // elements that is 118889 bytes, well past the 65536 the test needs.
  for (int k = 0; k < 3000; ++k) {
    items += (k > 0 ? "," : "") + std::string(R"({"z":)") + std::to_string(k) +
             R"(,"a":"caf\u00e9 \"q\" \u001b"})";
    printed_items += std::string(k > 0 ? "," : "") +
                     "\n    {\n      \"a\": \"caf\u00e9 \\\"q\\\" " +
                     "\\u001b\",\n      \"z\": " + std::to_string(k) + "\n    }";
  }
  // The first account has no key and the id "first"; the second, after the long array, has both.
  // Output or a file that shows "first" would mean that the earlier duplicate had won.
  const std::string body = R"({"watch":{"id":"w_1"},"account":{"account_id":"first"},)"
                           R"("items":[)" +
                           items + R"(],"account":{"api_key":{"token":")" + kToken +
                           R"("},"account_id":"acct_9"}})";
  // Guards the premise of the test: if the elements were shortened until the body fitted in 64
  // KiB, the test could pass without touching the handling of large replies.
  ASSERT_GT(body.size(), std::size_t{64} << 10);
  TestServer server(replying(body));
  const std::string expected =
      "{\n  \"account\": {\n    \"account_id\": \"acct_9\",\n    \"api_key\": {\n"
      "      \"token\": \"tok_0123...fXYZ\"\n    }\n  },\n  \"items\": [" +
      printed_items + "\n  ],\n  \"watch\": {\n    \"id\": \"w_1\"\n  }\n}\n";
  const auto piped = tervalin({"--base-url", server.url(), "watch", "request", "--url", "u"});
  ASSERT_EQ(piped.status, 0) << piped.err.substr(0, 300);
  // Compared through EXPECT_TRUE so that a mismatch prints the 80 bytes around the first
  // difference, not two texts of more than a hundred kilobytes each.
  EXPECT_TRUE(piped.out == expected) << first_difference(piped.out, expected);
  EXPECT_EQ(test_support::read_file(config_path()),
            "{\n  \"base_url\": \"" + server.url() +
                "\",\n  \"account_id\": \"acct_9\",\n  \"api_key\": \"" + kToken + "\"\n}");
  test_support::ProcessOptions terminal;
  terminal.env = env;
  terminal.stdout_terminal = true;
  // Called directly because the fixture's tervalin() has no way to ask for a terminal. The
  // environment is the same, so this run finds the key that the piped run stored.
  const auto shown = test_support::run_process(
      test_support::tervalin_binary(),
      {"--base-url", server.url(), "watch", "request", "--url", "u"}, terminal);
  EXPECT_EQ(shown.status, 0) << shown.err.substr(0, 300);
  // JSON escapes of controls only: the same text on a terminal.
  EXPECT_TRUE(shown.out == expected) << first_difference(shown.out, expected);
}

TEST_F(RemoteCommands, BodiesUseNullsAndWireValues) {
  TestServer server(replying("{}"));
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  // The first entry pins the defaults: 60 seconds, mode http, api_key_only, and null for each
  // optional text left out. Page paths are the exception: with none given they are "", and several
  // are joined by a line feed, so "/a,b" and "/c" become "/a,b\n/c" and a comma inside a path
  // survives. 18446744073709551615 is the largest unsigned 64-bit number and would lose digits if
  // it passed through a double.
  const Case cases[] = {
      {{"watch", "request", "--url", "u"},
       R"({"auth_mode":"api_key_only","contact_email":null,"expected_text":null,"interval_seconds":60,)"
       R"("mode":"http","target_url":"u","watch_name":null,"webhook_url":null})"},
      {{"watch", "request", "--url", "u", "--mode", "ai-html", "--every", "18446744073709551615"},
       R"({"auth_mode":"api_key_only","contact_email":null,"expected_text":null,)"
       R"("interval_seconds":18446744073709551615,"mode":"ai_html","target_url":"u","watch_name":null,"webhook_url":null})"},
      {{"qa", "request", "--site", "s"},
       R"({"cadence":"one_time","contact_email":null,"page_paths":"","priority_concern":null,)"
       R"("qa_focus":"visual","repo_url":null,"site_url":"s"})"},
      {{"qa", "request", "--site", "s", "--path", "/a,b", "--path", "/c", "--focus", "visual-copy",
        "--cadence", "on-deploy", "--repo", "r", "--concern", "c", "--email", "e"},
       R"({"cadence":"on_deploy","contact_email":"e","page_paths":"/a,b\n/c","priority_concern":"c",)"
       R"("qa_focus":"visual_copy","repo_url":"r","site_url":"s"})"},
      {{"qa", "request", "--site", "s", "--path", "/only", "--focus", "recurring", "--cadence",
        "daily"},
       R"({"cadence":"daily","contact_email":null,"page_paths":"/only","priority_concern":null,)"
       R"("qa_focus":"recurring","repo_url":null,"site_url":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The argument list is rebuilt for each case, with the global option ahead of the command's
    // own words.
    std::vector<std::string> args = {"--base-url", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = tervalin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{}\n");
    // One server takes the requests of all cases, so the last one recorded belongs to the run just
    // made.
    EXPECT_EQ(server.requests().back().body, c.body);
    EXPECT_EQ(server.requests().back().target,
              c.args[0] == "qa" ? "/qa/api/start" : "/watch/api/start");
  }
  EXPECT_FALSE(test_support::exists(config_path()));  // nothing handed out, nothing held
}

TEST_F(RemoteCommands, AccountStatusWithoutAKeyContactsNobody) {
  TestServer server(replying("{}"));
  const auto r = tervalin({"--base-url", server.url(), "account", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "no stored api key; run `tervalin watch request`, `tervalin qa request`, or "
            "`tervalin auth import-key` first\n");
  // Connections are counted, not requests: the missing key has to be noticed before the network is
  // touched.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(RemoteCommands, RepliesWithoutCredentials) {
  // Both members are there but of the wrong type: a number for the id, and a string where an
  // object with a token is expected. Neither counts as a credential, and neither makes the command
  // fail.
  TestServer server(
      replying(R"({"account":{"account_id":7,"api_key":"string-not-object"},"n":1})"));
  // Nothing held and nothing handed out: no file.
  ASSERT_EQ(tervalin({"--base-url", server.url(), "watch", "request", "--url", "u"}).status, 0);
  EXPECT_FALSE(test_support::exists(config_path()));

  // Something held: the stored values stay, the file is rewritten with the base URL in use.
  store(R"({"api_key":"kept-key","account_id":"kept-id","base_url":"http://old"})");
  const auto r = tervalin({"--base-url", server.url() + "/", "qa", "request", "--site", "s"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The api_key string of the reply is printed in full, since it is not an object holding a token.
  EXPECT_EQ(r.out,
            "{\n  \"account\": {\n    \"account_id\": 7,\n    \"api_key\": \"string-not-object\"\n "
            " },\n  \"n\": 1\n}\n");
  EXPECT_EQ(test_support::read_file(config_path()),
            "{\n  \"base_url\": \"" + server.url() +
                "/\",\n  \"account_id\": \"kept-id\",\n  \"api_key\": \"kept-key\"\n}");
}

TEST_F(RemoteCommands, ReplyErrorsLeaveEverythingAlone) {
  // A null account_id and base_url are accepted in a stored file; the key alone is enough for the
  // request to be sent.
  store(R"({"api_key":"kept-key","account_id":null,"base_url":null})");
  // The stored text is on one line with api_key first. A rewrite would indent and reorder it, so
  // comparing bytes catches even a save that changes no value.
  const std::string before = test_support::read_file(config_path());
  TestServer server(replying(R"({"error":"denied"})", 403));
  const auto r = tervalin({"--base-url", server.url(), "account", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "request failed with status 403: {\"error\":\"denied\"}\n");
  EXPECT_EQ(test_support::read_file(config_path()), before);
}

TEST_F(RemoteCommands, SaveFailureAfterTheServiceAcceptedPrintsNothing) {
  TestServer server(replying(handed_out()));
  // A regular file stands where the parent directory of the configuration should be, so making
  // that directory fails with error 17, "File exists", even for root.
  test_support::write_file(home.path() + "/file", "");
  const std::string path = home.path() + "/file/client.json";
  const auto r =
      tervalin({"--base-url", server.url(), "--config", path, "watch", "request", "--url", "u"});
  EXPECT_EQ(r.status, 1);
  // The empty output fixes the order of steps: request, save, then print. Printing before the save
  // would show a result for a command that then fails.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "create config dir '" + home.path() + "/file': File exists (os error 17)\n");
  EXPECT_EQ(server.requests().size(), 1u);  // the service acted all the same
}

TEST_F(RemoteCommands, AgainstTheStandIn) {
  test_support::BackgroundProcess standin(TERVALIN_STANDIN,
                                          {"--port", "0", "--state", home.path() + "/state.json"});
  const std::string banner = standin.read_line();
  const auto at = banner.find("http://");
  // Without this check a banner with no address would make substr throw, as npos lies past its
  // end.
  ASSERT_NE(at, std::string::npos) << banner;
  const std::string base = banner.substr(at);

  // The import succeeds with a key the service does not know: it is stored without being checked,
  // and the refusal comes with the next request.
  const auto unauthorised = tervalin({"--base-url", base, "auth", "import-key", "wrong-key-123"});
  ASSERT_EQ(unauthorised.status, 0);
  const auto refused = tervalin({"--base-url", base, "account", "status"});
  EXPECT_EQ(refused.status, 1);
  // rfind with position 0 matches at the start of the text alone, so this is a "begins with" test;
  // the body after the status is left open.
  EXPECT_EQ(refused.err.rfind("request failed with status 401: ", 0), 0u) << refused.err;
  // Removes the wrong key, so that the next command goes out without one and is handed a key of
  // its own.
  ASSERT_EQ(tervalin({"auth", "clear"}).status, 0);

  const auto watch = tervalin({"--base-url", base, "watch", "request", "--url",
                               "https://shop.example", "--mode", "html", "--expect", "In stock"});
  ASSERT_EQ(watch.status, 0) << watch.err;
  auto config = json::read_document(test_support::read_file(config_path()));
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->find("api_key")->is_string());
  const std::string key(config->find("api_key")->as_string());
  EXPECT_EQ(watch.out.find(key), std::string::npos);  // printed only as its preview

  const auto qa = tervalin(
      {"--base-url", base, "qa", "request", "--site", "https://shop.example", "--path", "/"});
  ASSERT_EQ(qa.status, 0) << qa.err;
  const auto status = tervalin({"--base-url", base, "account", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto reply = json::read_document(status.out);
  ASSERT_TRUE(reply);
  const json::Value* account = reply->find("account");
  ASSERT_NE(account, nullptr);
  // The account reported is the one stored by the watch request, and it lists one watch and one QA
  // run: the second command used the stored key and did not open another account.
  EXPECT_EQ(account->find("account_id")->as_string(), config->find("account_id")->as_string());
  ASSERT_EQ(account->find("watches")->size(), 1u);
  EXPECT_EQ(account->find("watches")->items()[0].find("expected_text")->as_string(), "In stock");
  EXPECT_EQ(account->find("qa_runs")->size(), 1u);

  // The stand-in names the member it rejects.
  json::Value bad = json::Value::object();
  bad.set("site_url", "s");
  bad.set("cadence", "weekly");
  http::Settings direct;
  // Answers each variable lookup with nothing, so proxy settings in the environment of the test
  // run cannot divert this request, which is made inside the test process.
  direct.env = [](std::string_view) { return std::optional<std::string>(); };
  // Calls the client function itself, because a body built by hand can carry a cadence such as
  // "weekly". The failure comes back as a value whose message holds the status and the reply.
  const auto rejected = client::post_json_with_api_key(base, "/qa/api/start", bad, key, direct);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(
      rejected.error().message,
      R"(request failed with status 400: {"error":"invalid_request","member":"cadence","message":"cadence: unknown value"})");
}

}  // namespace

namespace {

// A hostile reply cannot drive the user's terminal: through a terminal its control characters
// are shown as escapes; through a pipe every byte stays as it came.
TEST_F(RemoteCommands, RepliesAreShownNotObeyedOnATerminal) {
  // Holds a window title sequence, a clear-screen sequence, DEL, and U+009B, which is a control
  // sequence introducer in one character (two bytes in UTF-8). The literal is split after \x9b
  // because a hex escape takes every hex digit that follows, and "31" would be read as part of it.
  const std::string page =
      "<h1>\x1b]0;pwned\x07\x1b[2J\x7f\xc2\x9b"
      "31m\tfake\nline</h1>";
  TestServer failing(replying(page, 502));
  const std::vector<std::string> args = {"--base-url", failing.url(), "watch",
                                         "request",    "--url",       "u"};
  // The page is not JSON, so parsing stops at its first character, "<", and the message quotes the
  // body after this prefix.
  const std::string head =
      "parse json response (status 502): expected value at line 1 column 1 body=";

  test_support::ProcessOptions piped;
  piped.env = env;
  const auto through_pipe = test_support::run_process(test_support::tervalin_binary(), args, piped);
  EXPECT_EQ(through_pipe.status, 1);
  EXPECT_EQ(through_pipe.err, head + page + "\n");

  test_support::ProcessOptions terminal = piped;
  terminal.stderr_terminal = true;
  const auto on_terminal =
      test_support::run_process(test_support::tervalin_binary(), args, terminal);
  EXPECT_EQ(on_terminal.status, 1);
  EXPECT_EQ(on_terminal.err,
            head + "<h1>\\u001b]0;pwned\\u0007\\u001b[2J\\u007f\\u009b31m\tfake\\u000aline</h1>\n");

  // A successful reply on standard output: JSON escapes mean the same character, so the
  // document read from a terminal is the same document.
  TestServer odd(replying("{\"note\":\"a\\u007fb\\u009bc\\u001bd\"}"));
  const std::vector<std::string> ok_args = {"--base-url", odd.url(), "watch",
                                            "request",    "--url",   "u"};
  const auto out_piped = test_support::run_process(test_support::tervalin_binary(), ok_args, piped);
  EXPECT_EQ(out_piped.out,
            "{\n  \"note\": \"a\x7f"
            "b\xc2\x9b"
            "c\\u001bd\"\n}\n");
  test_support::ProcessOptions out_terminal = piped;
  out_terminal.stdout_terminal = true;
  const auto shown =
      test_support::run_process(test_support::tervalin_binary(), ok_args, out_terminal);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "{\n  \"note\": \"a\\u007fb\\u009bc\\u001bd\"\n}\n");
}

}  // namespace

namespace {

// A plain-HTTP request maps no TLS library (and nothing of libcurl); an https one maps OpenSSL
// when it gets to the handshake. The dynamic loader reports what it maps (LD_DEBUG=files).
TEST_F(RemoteCommands, LibrariesAreLoadedOnlyWhenARequestNeedsThem) {
  TestServer plain(replying(handed_out()));
  // The loader writes its report to the standard error of the child, which is why err is searched
  // below even though the command succeeds.
  env["LD_DEBUG"] = "files";
  const auto http = tervalin({"--base-url", plain.url(), "watch", "request", "--url", "https://x"});
  ASSERT_EQ(http.status, 0) << http.err;
  // Without this check the searches for absent libraries would also pass on an empty report.
  EXPECT_NE(http.err.find("file="), std::string::npos) << "the loader reported nothing";
  for (const std::string library : {"libssl", "libcrypto", "libcurl"}) {
    EXPECT_EQ(http.err.find(library), std::string::npos) << library;
  }
  test_support::TestPki pki;
  TestServer secure(replying(handed_out()), pki.leaf({"127.0.0.1"}));
  // This command needs a stored key before it will connect at all. The plain request above saved
  // one, so the two runs cannot change places.
  const auto https = tervalin({"--base-url", secure.url(), "account", "status"});
  EXPECT_EQ(https.status, 1);  // the test root is not a public one
  EXPECT_NE(https.err.find("libssl.so.3"), std::string::npos);
  EXPECT_EQ(https.err.find("libcurl"), std::string::npos);
}

}  // namespace

namespace {

// A name with a silent address before one that answers, from a private hosts file in a mount
// namespace of the child's own: the request reaches the answering address well inside the
// 30-second limit, as on a machine whose IPv6 route drops packets.
TEST_F(RemoteCommands, ASilentAddressOfTheServiceDoesNotHoldUpTheNext) {
  // Some machines do not allow a private mount namespace; there the test is skipped, with the
  // reason, and does not fail.
  if (const auto problem = test_support::private_mounts_problem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"::1", "127.0.0.1"},        // AAAA black-holed, A answers
      {"127.0.0.3", "127.0.0.4"},  // two A records, the first black-holed
  };
  for (const auto& [silent_address, answering_address] : cases) {
    SCOPED_TRACE(silent_address);
    std::unique_ptr<test_support::FullListener> silent;
    std::unique_ptr<TestServer> server;
    // Both addresses must listen on the same port number, since the URL names one port for both.
    // The silent listener takes a free port first and the server then asks for that number on its
    // own address. If either reports port 0 the pair is dropped and tried again, up to 20 times.
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      silent = std::make_unique<test_support::FullListener>(test_support::Bind{silent_address});
      if (silent->port() == 0) continue;
      server = std::make_unique<TestServer>(replying(R"({"ok":true})"), nullptr,
                                            test_support::Bind{answering_address, silent->port()});
      if (server->port() == 0) server.reset();
    }
    ASSERT_TRUE(server);
    // The silent address is listed first under the shared name. The file is written anew for each
    // pair, so no address from the pair before is left in it.
    test_support::write_file(home / "hosts",
                             silent_address + " both.test\n" + answering_address + " both.test\n");
    test_support::ProcessOptions options;
    options.env = env;
    const auto start = std::chrono::steady_clock::now();
    const auto r =
        test_support::run_process(TERVALIN_WITH_HOSTS,
                                  {home / "hosts", test_support::tervalin_binary(), "--base-url",
                                   "http://both.test:" + std::to_string(server->port()), "watch",
                                   "request", "--url", "https://x.example"},
                                  options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    // Half of the 30-second limit: a client that waited out the silent address before trying the
    // next could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // The request arrives once, so trying a second address does not send it twice.
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

}  // namespace
