// The stand-in service's answers, driven directly: authentication, validation, routing,
// committing before replying, group commit.
#include "standin/api.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace {

using json::Value;
using standin::Api;
using standin::Request;

// The email is inserted as raw JSON, so a caller passes null, 5 or a string with its own quotes.
// The target and the mode are quoted here, and nothing is escaped.
std::string watch_body(const std::string& target = "https://shop.example/item",
                       const std::string& auth_mode = "api_key_only",
                       const std::string& email = "null") {
  return R"({"auth_mode":")" + auth_mode + R"(","contact_email":)" + email +
         R"(,"expected_text":null,"interval_seconds":60,"mode":"http","target_url":")" + target +
         R"(","watch_name":null,"webhook_url":null})";
}

std::string qa_body(const std::string& site) {
  return R"({"cadence":"one_time","contact_email":null,"page_paths":"/","priority_concern":null,)"
         R"("qa_focus":"visual","repo_url":null,"site_url":")" +
         site + R"("})";
}

// Without an authorization the request has no such header at all, which the service treats
// differently from an empty one.
Request post(const std::string& path, const std::string& body,
             std::optional<std::string> authorization = std::nullopt) {
  return Request{"POST", path, std::move(authorization), body};
}

// "status compact-body" of a reply.
std::string shown(const standin::Reply& reply) {
  return std::to_string(reply.status) + " " + json::to_text(reply.body, json::Style::Compact);
}

// A fresh account's key, made by a first request without one.
std::string new_key(Api& api) {
  // This also stores a watch, so on a fresh service w_1 is taken and the account already lists one
  // watch. Later ids and counts in these tests build on that. A new account answers 201, while a
  // request with a known key answers 200.
  const auto reply = api.handle(post("/watch/api/start", watch_body()));
  EXPECT_EQ(reply.status, 201);
  return std::string(reply.body.find("account")->find("api_key")->find("token")->as_string());
}

TEST(StandinApi, KeyIsCheckedBeforeTheBodyAndTheSchemeIgnoresCase) {
  Api api;
  const std::string key = new_key(api);
  // The body is broken too, so a 401 rather than a 400 shows that the key was looked at first. The
  // same body with the right key gets its 400 further down.
  EXPECT_EQ(shown(api.handle(post("/watch/api/start", "{bad", "Bearer wrong"))),
            R"(401 {"error":"unauthorized","message":"unknown api key"})");
  EXPECT_EQ(api.handle(post("/watch/api/start", "{bad", "Basic abc")).status, 401);
  // The last scheme has two spaces before the key, so extra spaces must be accepted as well as any
  // case.
  for (const std::string scheme : {"Bearer ", "bearer ", "BEARER  "}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(api.handle(post("/watch/api/start", watch_body(), scheme + key)).status, 200);
    EXPECT_EQ(api.handle(Request{"GET", "/watch/api/account", scheme + key, ""}).status, 200);
  }
  EXPECT_EQ(api.handle(post("/watch/api/start", "{bad", "Bearer " + key)).status, 400);
  // Reading an account needs a key; only a start request without one makes a new account.
  EXPECT_EQ(api.handle(Request{"GET", "/watch/api/account", std::nullopt, ""}).status, 401);
}

TEST(StandinApi, RoutingAndMethods) {
  Api api;
  struct Case {
    std::string method;
    std::string path;
    std::string reply;
    std::string allow;
  };
  const Case cases[] = {
      {"DELETE", "/watch/api/start",
       R"(405 {"error":"method_not_allowed","message":"use POST for /watch/api/start"})", "POST"},
      {"GET", "/qa/api/start",
       R"(405 {"error":"method_not_allowed","message":"use POST for /qa/api/start"})", "POST"},
      {"POST", "/watch/api/account",
       R"(405 {"error":"method_not_allowed","message":"use GET, HEAD for /watch/api/account"})",
       "GET, HEAD"},
      {"GET", "/nope", R"(404 {"error":"not_found","message":"no such endpoint: /nope"})", ""},
      {"POST", "/watch/api/start/",
       R"(404 {"error":"not_found","message":"no such endpoint: /watch/api/start/"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // No key is sent, so the 405 and 404 answers must come before any authentication. The body is
    // a valid one and cannot be the cause of a refusal.
    const auto reply = api.handle(Request{c.method, c.path, std::nullopt, watch_body()});
    EXPECT_EQ(shown(reply), c.reply);
    EXPECT_EQ(reply.allow, c.allow);
  }
}

TEST(StandinApi, BodiesAreCheckedMemberByMember) {
  Api api;
  struct Case {
    std::string path;
    std::string body;
    std::string member;  // "" for a body that is no JSON
  };
  // Each body breaks one rule, and the reply must name the member at fault. The three
  // contact_email cases are null and an empty string where the mode requires an address, and a
  // number where it does not.
  const Case cases[] = {
      {"/watch/api/start", "[1,", ""},
      {"/watch/api/start", "[]", "body"},
      {"/watch/api/start", watch_body(""), "target_url"},
      {"/watch/api/start", watch_body("shop.example/item"), "target_url"},
      {"/watch/api/start", watch_body("ftp://shop.example/"), "target_url"},
      {"/watch/api/start", watch_body("https://x", "api_key_plus_email"), "contact_email"},
      {"/watch/api/start", watch_body("https://x", "api_key_plus_email", "\"\""), "contact_email"},
      {"/watch/api/start", watch_body("https://x", "api_key_only", "5"), "contact_email"},
      {"/watch/api/start", R"({"mode":"http"})", "auth_mode"},
      {"/qa/api/start", qa_body(""), "site_url"},
      {"/qa/api/start", qa_body("mailto:x@y"), "site_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = api.handle(post(c.path, c.body));
    EXPECT_EQ(reply.status, 400);
    const Value* member = reply.body.find("member");
    if (c.member.empty()) {
      EXPECT_EQ(reply.body.find("error")->as_string(), "invalid_json");
    } else {
      // Fatal, because the next line would dereference a null pointer.
      ASSERT_NE(member, nullptr) << shown(reply);
      EXPECT_EQ(member->as_string(), c.member);
    }
  }
  // The counterpart of the refused cases: the same mode passes once it has an address, and plain
  // http with a port is a valid site.
  EXPECT_EQ(api.handle(post("/watch/api/start",
                            watch_body("https://x", "api_key_plus_email", "\"me@x.example\"")))
                .status,
            201);
  EXPECT_EQ(api.handle(post("/qa/api/start", qa_body("http://127.0.0.1:8080/"))).status, 201);
  // The wrapping adds 8 characters to kMaxBody, so the body is just over the limit. It is
  // well-formed JSON, which leaves its size as the reason for the refusal.
  const std::string huge = "{\"x\":\"" + std::string(standin::kMaxBody, 'a') + "\"}";
  EXPECT_EQ(shown(api.handle(post("/watch/api/start", huge))),
            R"(413 {"error":"payload_too_large","message":"the body is larger than 1 MiB"})");
}

// Requests the service must refuse without storing anything: a body that is not UTF-8 (it would
// be handed back to every later reader), and an authorization that carries no key (it must not
// make a new account). The next record's id shows that nothing was taken.
TEST(StandinApi, BadRequestsStoreNothing) {
  Api api;
  // The byte 0xff cannot occur in UTF-8, while the JSON around it is well formed.
  const std::string not_utf8 = watch_body("https://shop.example/\xff");
  struct Case {
    std::optional<std::string> authorization;
    std::string body;
    int status;
  };
  // The first case has no authorization and fails on its body alone. The others have a valid body
  // and fail on a header that is present but holds no key.
  const Case cases[] = {
      {std::nullopt, not_utf8, 400},     {"", watch_body(), 401},
      {"Bearer", watch_body(), 401},     {"Bearer ", watch_body(), 401},
      {"bearer    ", watch_body(), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("<none>"));
    EXPECT_EQ(api.handle(post("/watch/api/start", c.body, c.authorization)).status, c.status);
  }
  const auto reply = api.handle(post("/watch/api/start", watch_body()));
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body.find("watch")->find("id")->as_string(), "w_1");
}

// A commit that the disk refuses (a file size limit, as a full disk would) answers 500 and
// changes nothing, in the database as on disk; the service goes on once the disk takes writes
// again, and failed commits leave no memory behind.
TEST(StandinApi, AFailedCommitAnswers500AndChangesNothing) {
  test_support::TempDir dir;
  const std::string path = dir / "state.db";
  const std::string outcome = test_support::run_in_child([&] {
    // By default, writing past the file size limit raises SIGXFSZ and ends the process. Ignored,
    // it lets the write fail with an error that the service can report.
    std::signal(SIGXFSZ, SIG_IGN);
    auto state = standin::State::open(path);
    if (!state) return state.error().message;
    Api api(std::move(*state));
    const std::string key = new_key(api);
    struct stat wal {};
    ::stat((path + "-wal").c_str(), &wal);
    // The limit is the log's size after the first commit, so the log cannot grow and the next
    // commit fails. Only the soft limit is lowered; the hard one stays unlimited so that the soft
    // one can be raised again below.
    rlimit limit{static_cast<rlim_t>(wal.st_size), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto refused = api.handle(post("/watch/api/start", watch_body(), "Bearer " + key));
    // Measured after the first refusal, so that whatever is allocated once on that path does not
    // count as growth.
    const std::size_t heap = ::mallinfo2().uordblks;
    for (int k = 0; k < 200; ++k)
      api.handle(post("/watch/api/start", watch_body(), "Bearer " + key));
    // The sizes are unsigned, so the smaller one is subtracted to keep a shrunken heap from
    // wrapping around: 500 before and 300 now give 300 - 300 = 0, while 700 now gives 200.
    const std::size_t grown = ::mallinfo2().uordblks - std::min(heap, ::mallinfo2().uordblks);
    // Read while writes still fail: the account must show the one watch from new_key and none of
    // the 201 refused ones.
    const auto listed = api.handle(Request{"GET", "/watch/api/account", "Bearer " + key, ""});
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto later = api.handle(post("/watch/api/start", watch_body(), "Bearer " + key));
    // Everything is gathered into one text that is compared outside the child. The 64 KiB
    // allowance over 200 refusals means that a loss of 328 bytes or more in each would show.
    return shown(refused) + "\n" +
           std::to_string(listed.body.find("account")->find("watches")->size()) + " watch\n" +
           std::to_string(later.status) + " " +
           std::string(later.body.find("watch")->find("id")->as_string()) + "\n" +
           (grown < 64 * 1024 ? "memory kept" : "memory grew by " + std::to_string(grown));
  });
  // The id w_2 directly after w_1 shows that the refused requests used up no ids.
  EXPECT_EQ(outcome, R"(500 {"error":"state_not_saved","message":"the change could not be saved: )"
                     R"(disk I/O error"})"
                     "\n1 watch\n200 w_2\nmemory kept");
  auto reopened = standin::State::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message;
  Api api(std::move(*reopened));
  // No key is given, so this makes a new account, yet the id follows the saved w_1 and w_2: ids
  // are counted across accounts.
  EXPECT_EQ(api.handle(post("/watch/api/start", watch_body()))
                .body.find("watch")
                ->find("id")
                ->as_string(),
            "w_3");
}

TEST(StandinApi, StateSurvivesAReopen) {
  test_support::TempDir dir;
  const std::string path = dir / "state.db";
  std::string key;
  {
    auto state = standin::State::open(path);
    ASSERT_TRUE(state) << state.error().message;
    Api api(std::move(*state));
    key = new_key(api);
    // This run takes the second number from a counter that watches share, which is why the next
    // watch below is w_3 and not w_2.
    ASSERT_EQ(api.handle(post("/qa/api/start", qa_body("https://s"), "Bearer " + key)).status, 200);
  }
  // The block above has closed the first state by now, so what is listed here can only come from
  // disk.
  auto reopened = standin::State::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message;
  Api api(std::move(*reopened));
  const auto listed = api.handle(Request{"GET", "/watch/api/account", "Bearer " + key, ""});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("account")->find("watches")->size(), 1u);
  EXPECT_EQ(listed.body.find("account")->find("qa_runs")->size(), 1u);
  // The next ids carry on where the saved state stopped.
  const auto next = api.handle(post("/watch/api/start", watch_body(), "Bearer " + key));
  EXPECT_EQ(next.body.find("watch")->find("id")->as_string(), "w_3");
  EXPECT_EQ(test_support::read_file(path).find(key), std::string::npos);  // only its hash
}

// Requests that arrive together share one commit. In three batches (the disk takes writes,
// refuses them, takes them again) exactly the acknowledged changes stay, and a read in a batch
// shows only what is saved.
TEST(StandinApi, GroupCommitKeepsExactlyWhatWasAcknowledged) {
  test_support::TempDir dir;
  const std::string path = dir / "state.db";
  const std::string outcome = test_support::run_in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    std::string report;
    std::string key;
    {
      auto state = standin::State::open(path);
      if (!state) return state.error().message;
      Api api(std::move(*state));
      key = new_key(api);
      for (const bool disk_full : {false, true, false}) {
        struct stat wal {};
        ::stat((path + "-wal").c_str(), &wal);
        // The log has grown since the last round, so its size is taken again each time. The last
        // round lifts the limit, which leaves the reopening below unrestricted.
        const rlimit limit{disk_full ? static_cast<rlim_t>(wal.st_size) : RLIM_INFINITY,
                           RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<Request> requests;
        for (int k = 0; k < 10; ++k) {
          requests.push_back(post("/watch/api/start", watch_body(), "Bearer " + key));
        }
        // The read comes last in the batch, after ten changes, so in the refused round it would
        // reveal any change that was applied but not saved.
        requests.push_back(Request{"GET", "/watch/api/account", "Bearer " + key, ""});
        // The pointers are taken only after requests is complete, as a later push_back could move
        // its elements and leave them dangling.
        std::vector<const Request*> batch;
        for (const auto& request : requests) batch.push_back(&request);
        const auto replies = api.handle_batch(batch);
        // The last reply answers the read, which also succeeds with 200, so it is left out of the
        // count.
        const auto acknowledged = std::count_if(replies.begin(), replies.end() - 1,
                                                [](const auto& r) { return r.status == 200; });
        report += std::to_string(acknowledged) + " acknowledged, " +
                  std::to_string(replies.back().body.find("account")->find("watches")->size()) +
                  " listed; ";
      }
    }
    auto reopened = standin::State::open(path);
    if (!reopened) return reopened.error().message;
    Api api(std::move(*reopened));
    const auto listed = api.handle(Request{"GET", "/watch/api/account", "Bearer " + key, ""});
    return report + std::to_string(listed.body.find("account")->find("watches")->size()) +
           " on disk";
  });
  // The watch from new_key and the first ten make 11, the refused round adds none, and the last
  // ten make 21. The reopened file must agree with that final count.
  EXPECT_EQ(outcome,
            "10 acknowledged, 11 listed; 0 acknowledged, 11 listed; 10 acknowledged, 21 listed; "
            "21 on disk");
}

}  // namespace
