#pragma once

#include <string>
#include <string_view>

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
  // A fresh state, kept in memory only when `path` is empty.
  explicit State(std::string path = "");

  // The state saved in `path`, or a fresh one when no file is there. A file that cannot be
  // read, parsed or understood fails with one line naming it and the problem.
  static util::Result<State> load(std::string path);

  const json::Value& value() const { return value_; }

  // The id of the account whose key is `key`, or "" when there is none.
  std::string account_for_key(std::string_view key) const;

  // Saves `next` (a changed copy of value()) atomically and durably, then makes it the state.
  // On failure the state, in memory and on disk, stays as it was.
  util::Result<void> commit(json::Value next);

 private:
  std::string path_;
  json::Value value_;
};

// Whether `state` has the shape above; fails with the first problem ("`accounts` is not an
// object", "account `acct_1`: `watches` is not an array", ...).
util::Result<void> check_shape(const json::Value& state);

// The SHA-256 of `text` in lower-case hex.
std::string sha256_hex(std::string_view text);

}  // namespace standin
