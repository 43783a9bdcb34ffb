// The stand-in service's state: accounts, their watches and their QA runs, in SQLite.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace standin {

// The state of the service, kept in an SQLite database (WAL, synchronous=FULL):
//   accounts(id, key_sha256)            keys only as SHA-256 hashes
//   records(seq, account_id, kind, record)   a watch or QA run: the request body with its "id"
//                                             and "status", as compact JSON, in arrival order
//   counters(name, value)               "next_id", shared by watches and QA runs
// Changes are made inside a transaction (begin, changes, commit); nothing is acknowledged
// that is not durable. Used by one thread.
class State {
 public:
  // The state kept in `path`: a fresh one when nothing is there; the database when the file is
  // one of ours; an older JSON state file ({"accounts": {...}, "next_id": n}, read strictly)
  // migrated once into a database that replaces it. "" keeps the state in memory only. A file
  // that cannot be read or understood fails with one line naming it and the problem, and is
  // left as it is.
  static util::Result<std::unique_ptr<State>> open(const std::string& path);

  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // The id of the account whose key is `key`, or "" when there is none.
  util::Result<std::string> account_for_key(std::string_view key);
  // {"account_id": id, "qa_runs": [...], "watches": [...]} of an existing account.
  util::Result<json::Value> account(const std::string& id);

  util::Result<void> begin();
  // Makes every change since begin() durable; on failure nothing of them stays.
  util::Result<void> commit();
  void rollback();
  // Within a transaction, the changes of one request: kept by `release`, undone by `undo`.
  util::Result<void> mark();
  util::Result<void> release();
  void undo();
  // Within a transaction:
  util::Result<void> add_account(const std::string& id, std::string_view key);
  // Records `record` (an object) for the account, after setting its "id" and "status".
  util::Result<void> add_record(const std::string& account_id, bool watch, json::Value& record);

 private:
  struct Statements;
  State(sqlite3* db, std::unique_ptr<Statements> statements);

  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
};

// Whether a JSON state file of the older format has its shape; fails with the first problem
// ("`accounts` is not an object", "account `acct_1`: `watches` is not an array", ...).
util::Result<void> check_shape(const json::Value& state);

// The SHA-256 of `text` in lower-case hex.
std::string sha256_hex(std::string_view text);

}  // namespace standin
