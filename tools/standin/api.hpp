#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "standin/state.hpp"

namespace standin {

// Bodies larger than this are refused with 413.
inline constexpr std::size_t kMaxBody = std::size_t{1} << 20;

// What the service needs of an HTTP request.
struct Request {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;  // the header's value, when sent
  std::string body;
};

// One JSON document with its status, and the methods a 405 reply allows.
struct Reply {
  int status = 200;
  json::Value body;
  std::string allow;
};

// The three endpoints of the hosted service, answered from `State`:
//   GET /watch/api/account   the account of the key presented, with its watches and QA runs;
//   POST /watch/api/start    records a watch;
//   POST /qa/api/start       records a QA run.
// A POST without a key creates an account and hands out its id and key (201). The key is
// checked before the body; a change is saved before its reply goes out (500 when it cannot
// be, and nothing changes). Wrong methods get 405, unknown paths 404, every reply is JSON.
class Api {
 public:
  // A service whose state starts as `initial` and is kept in `path` ("" for memory only).
  explicit Api(std::string path = "", json::Value initial = State::fresh());

  // Thread-safe; changes of concurrent requests share their saves.
  Reply handle(const Request& request);

 private:
  Reply account(const Request& request);
  Reply start(const Request& request, bool watch);
  // Records a checked request body for the account (a new one when `account_id` is empty).
  Reply record(std::string account_id, json::Value record, bool watch);

  State state_;
};

// A JSON error reply: {"error": code, "message": message[, "member": member]}.
Reply error_reply(int status, std::string_view code, std::string_view message,
                  std::string_view member = "");

// The key of an "authorization: Bearer {key}" value; the scheme is matched without regard to
// case. nullopt when the value is no bearer credential.
std::optional<std::string> bearer_key(std::string_view authorization);

}  // namespace standin
