// The stand-in service's answers, driven directly: authentication, validation, routing,
// saving before replying.
#include "standin/api.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace {

using json::Value;
using standin::Api;
using standin::Request;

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
  const auto reply = api.handle(post("/watch/api/start", watch_body()));
  EXPECT_EQ(reply.status, 201);
  return std::string(reply.body.find("account")->find("api_key")->find("token")->as_string());
}

TEST(StandinApi, KeyIsCheckedBeforeTheBodyAndTheSchemeIgnoresCase) {
  Api api;
  const std::string key = new_key(api);
  EXPECT_EQ(shown(api.handle(post("/watch/api/start", "{bad", "Bearer wrong"))),
            R"(401 {"error":"unauthorized","message":"unknown api key"})");
  EXPECT_EQ(api.handle(post("/watch/api/start", "{bad", "Basic abc")).status, 401);
  for (const std::string scheme : {"Bearer ", "bearer ", "BEARER  "}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(api.handle(post("/watch/api/start", watch_body(), scheme + key)).status, 200);
    EXPECT_EQ(api.handle(Request{"GET", "/watch/api/account", scheme + key, ""}).status, 200);
  }
  EXPECT_EQ(api.handle(post("/watch/api/start", "{bad", "Bearer " + key)).status, 400);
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
      ASSERT_NE(member, nullptr) << shown(reply);
      EXPECT_EQ(member->as_string(), c.member);
    }
  }
  EXPECT_EQ(api.handle(post("/watch/api/start",
                            watch_body("https://x", "api_key_plus_email", "\"me@x.example\"")))
                .status,
            201);
  EXPECT_EQ(api.handle(post("/qa/api/start", qa_body("http://127.0.0.1:8080/"))).status, 201);
  const std::string huge = "{\"x\":\"" + std::string(standin::kMaxBody, 'a') + "\"}";
  EXPECT_EQ(shown(api.handle(post("/watch/api/start", huge))),
            R"(413 {"error":"payload_too_large","message":"the body is larger than 1 MiB"})");
}

TEST(StandinApi, AFailedSaveAnswers500AndChangesNothing) {
  test_support::TempDir dir;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  }
  const std::string path = dir / "state.json";
  const std::string outcome = test_support::run_unprivileged([&] {
    auto state = standin::State::load(path);
    if (!state) return state.error().message;
    Api api(path, std::move(*state));
    const std::string key = new_key(api);
    const std::string saved = test_support::read_file(path);
    ::chmod(dir.path().c_str(), 0555);  // no temporary file can be made there any more
    const auto refused = api.handle(post("/watch/api/start", watch_body(), "Bearer " + key));
    const auto listed = api.handle(Request{"GET", "/watch/api/account", "Bearer " + key, ""});
    ::chmod(dir.path().c_str(), 0755);
    return shown(refused) + "\n" +
           std::to_string(listed.body.find("account")->find("watches")->size()) + " watch\n" +
           (test_support::read_file(path) == saved ? "file unchanged" : "file changed");
  });
  EXPECT_EQ(outcome, R"(500 {"error":"state_not_saved","message":"the change could not be saved: )"
                     R"x(Permission denied (os error 13)"})x"
                     "\n1 watch\nfile unchanged");
}

TEST(StandinState, StateSurvivesALoad) {
  test_support::TempDir dir;
  const std::string path = dir / "state.json";
  std::string key;
  {
    auto state = standin::State::load(path);
    ASSERT_TRUE(state) << state.error().message;
    Api api(path, std::move(*state));
    key = new_key(api);
    ASSERT_EQ(api.handle(post("/qa/api/start", qa_body("https://s"), "Bearer " + key)).status, 200);
  }
  auto loaded = standin::State::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  Api api(path, std::move(*loaded));
  const auto listed = api.handle(Request{"GET", "/watch/api/account", "Bearer " + key, ""});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("account")->find("watches")->size(), 1u);
  EXPECT_EQ(listed.body.find("account")->find("qa_runs")->size(), 1u);
  // The next ids carry on where the saved state stopped.
  const auto next = api.handle(post("/watch/api/start", watch_body(), "Bearer " + key));
  EXPECT_EQ(next.body.find("watch")->find("id")->as_string(), "w_3");
  EXPECT_EQ(test_support::read_file(path).find(key), std::string::npos);  // only its hash
}

// Changes from many threads share saves. In three phases (saves succeed, saves fail, saves
// succeed again) exactly the acknowledged changes end on disk and in memory.
TEST(StandinState, ConcurrentCommitsKeepExactlyWhatWasAcknowledged) {
  test_support::TempDir dir;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  }
  const std::string path = dir / "state.json";
  const std::string outcome = test_support::run_unprivileged([&] {
    constexpr int kThreads = 8;
    constexpr int kPerPhase = 10;
    standin::State state(path, Value::object());
    std::vector<std::vector<std::string>> acknowledged(kThreads);
    std::barrier phases(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int phase = 0; phase < 3; ++phase) {
          for (int k = 0; k < kPerPhase; ++k) {
            const std::string name =
                std::to_string(phase) + "-" + std::to_string(t) + "-" + std::to_string(k);
            if (state.commit([&](Value& live) { live.set(name, true); })) {
              acknowledged[static_cast<std::size_t>(t)].push_back(name);
            }
          }
          phases.arrive_and_wait();  // this phase is done
          phases.arrive_and_wait();  // the next may start
        }
      });
    }
    // The directory takes no temporary file during the second phase: every save fails then.
    for (const mode_t mode : {0555u, 0755u, 0755u}) {
      phases.arrive_and_wait();
      ::chmod(dir.path().c_str(), mode);
      phases.arrive_and_wait();
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> expected;
    for (const auto& names : acknowledged) expected.insert(names.begin(), names.end());
    std::set<std::string> on_disk;
    auto saved = json::read_document(test_support::read_file(path));
    if (!saved) return saved.error().message;
    for (const auto& member : saved->members()) {
      on_disk.insert(std::string(member.name.as_string()));
    }
    const bool same_in_memory = state.read([&](const Value& v) { return v == *saved; });
    const auto phase_count = [&](char phase) {
      return std::count_if(expected.begin(), expected.end(),
                           [phase](const std::string& name) { return name[0] == phase; });
    };
    return std::string(expected == on_disk ? "disk holds what was acknowledged" : "disk differs") +
           (same_in_memory ? ", memory too" : ", memory differs") +
           "; acknowledged by phase: " + std::to_string(phase_count('0')) + " " +
           std::to_string(phase_count('1')) + " " + std::to_string(phase_count('2'));
  });
  EXPECT_EQ(outcome,
            "disk holds what was acknowledged, memory too; acknowledged by phase: 80 0 80");
}

}  // namespace
