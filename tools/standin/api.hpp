// The stand-in service's endpoints: routing, keys, request bodies, and group commit of a batch.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// A POST without a key creates an account and hands out its id and key (201); a key that is
// sent (an authorization header, even an empty one) must be a known bearer key, and it is
// checked before the body. A body must be valid UTF-8 and JSON of the right shape. A change is
// durable before its reply goes out (500 when it cannot be, and nothing changes). Wrong methods
// get 405, unknown paths 404, every reply is JSON. Used by one thread.
class Api {
 public:
  explicit Api(std::unique_ptr<State> state);
  // A service with its state in memory only.
  Api();

  Reply handle(const Request& request);
  // Answers requests that arrived together: their changes share one commit (group commit),
  // and reads are answered after it, so that they show only what is saved. Each reply goes to
  // `deliver` (with the index of its request) as soon as it is final, so that no more than
  // one large listing is held at a time.
  using Deliver = std::function<void(std::size_t, Reply)>;
  void handle_batch(const std::vector<const Request*>& requests, const Deliver& deliver);
  std::vector<Reply> handle_batch(const std::vector<const Request*>& requests);

 private:
  Reply answer(const Request& request);
  Reply account(const Request& request);
  Reply start(const Request& request, bool watch);
  // Records a checked request body for the account (a new one when `account_id` is empty).
  Reply record(std::string account_id, json::Value record, bool watch);
  // Whether the request may change the state (a POST to a start endpoint).
  static bool changes(const Request& request);

  std::unique_ptr<State> state_;
};

// A JSON error reply: {"error": code, "message": message[, "member": member]}.
Reply error_reply(int status, std::string_view code, std::string_view message,
                  std::string_view member = "");

// The key of an "authorization: Bearer {key}" value; the scheme is matched without regard to
// case. nullopt when the value is no bearer credential.
std::optional<std::string> bearer_key(std::string_view authorization);

}  // namespace standin
