#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/result.hpp"

namespace standin {

// The stand-in service's state, and the file that keeps it:
//   {"accounts": {"<id>": {"key_sha256": "<64 hex digits>", "qa_runs": [<record>...],
//                          "watches": [<record>...]}},
//    "next_id": <positive integer>}
// where a record is a request body with its "id" and "status". Keys are kept only as hashes.
class State {
 public:
  // A state that starts as `initial` and is kept in `path` (in memory only when it is empty).
  State(std::string path, json::Value initial);

  // The state of a service that has no accounts yet.
  static json::Value fresh();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The state saved in `path`, or a fresh one when no file is there. A file that cannot be
  // read, parsed or understood fails with one line naming it and the problem.
  static util::Result<json::Value> load(const std::string& path);

  // Calls `read` with the state as saved, under the lock.
  template <class Read>
  auto read(Read&& read) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return read(saved_);
  }

  // The id of the account whose key is `key` in the state as saved, or "" when there is none.
  std::string account_for_key(std::string_view key) const;

  // Makes `change` to the state and returns once a save holds it, atomically and durably.
  // Changes that arrive while a save is under way share the next one. When a save fails,
  // every change not on disk is undone, in memory too, and fails with the save's error.
  util::Result<void> commit(const std::function<void(json::Value&)>& change);

 private:
  // One save and what became of it, run by whichever waiting caller finds none under way.
  void save_pending(std::unique_lock<std::mutex>& lock);
  util::Result<void> outcome_of(std::uint64_t change) const;

  struct Dropped {
    std::uint64_t first;
    std::uint64_t last;
    std::string error;
  };

  const std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable settled_changed_;
  json::Value saved_;          // as on disk
  json::Value live_;           // saved_ and the changes that wait for a save
  std::uint64_t changes_ = 0;  // changes made to live_, counted from 1
  std::uint64_t settled_ = 0;  // changes saved or dropped
  bool saving_ = false;
  std::vector<Dropped> dropped_;  // changes whose save failed
};

// Whether `state` has the shape above; fails with the first problem ("`accounts` is not an
// object", "account `acct_1`: `watches` is not an array", ...).
util::Result<void> check_shape(const json::Value& state);

// The SHA-256 of `text` in lower-case hex.
std::string sha256_hex(std::string_view text);

}  // namespace standin
