// The stand-in's state database: the migration of an older JSON state file, and files that are
// not a state database of this service.
#include "standin/state.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "json/write.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::TempDir;

// A JSON state file of the earlier format is read strictly once and replaced by a database that
// holds the same accounts, records in their order, and counter.
TEST(StandinState, AnOlderJsonStateFileIsMigratedOnce) {
  TempDir dir;
  const std::string path = dir / "state.json";
  const std::string hash = standin::sha256_hex("tv_key");
  test_support::write_file(
      path, R"({"accounts":{"acct_1":{"key_sha256":")" + hash +
                R"(","qa_runs":[{"id":"qa_2","site_url":"https://s","status":"scheduled"}],)"
                R"("watches":[{"id":"w_1","status":"scheduled","target_url":"https://a"},)"
                R"({"id":"w_3","status":"scheduled","target_url":"https://b"}]}},"next_id":4})");
  auto state = standin::State::open(path);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(test_support::read_file(path).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_FALSE(test_support::exists(path + ".migrating"));
  const auto id = (*state)->account_for_key("tv_key");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "acct_1");
  const auto account = (*state)->account("acct_1");
  ASSERT_TRUE(account);
  EXPECT_EQ(
      json::to_text(*account, json::Style::Compact),
      R"({"account_id":"acct_1","qa_runs":[{"id":"qa_2","site_url":"https://s",)"
      R"("status":"scheduled"}],"watches":[{"id":"w_1","status":"scheduled",)"
      R"("target_url":"https://a"},{"id":"w_3","status":"scheduled","target_url":"https://b"}]})");
  json::Value record = json::Value::object();
  ASSERT_TRUE((*state)->begin());
  ASSERT_TRUE((*state)->add_record("acct_1", true, record));
  ASSERT_TRUE((*state)->commit());
  EXPECT_EQ(record.find("id")->as_string(), "w_4");
  state->reset();
  // Opened again, it is the database: nothing is migrated twice.
  auto again = standin::State::open(path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->account("acct_1")->find("watches")->size(), 3u);
}

// A database that is not this service's state stops the open, and is left as it is.
TEST(StandinState, DatabasesThatAreNotOurStateStopTheOpen) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string sql;  // run on a fresh database; "" for a file of garbage after the header
    std::string problem;
  };
  const Case cases[] = {
      {"other", "CREATE TABLE t (x);", "not a tervalin-standin state database"},
      {"version", "PRAGMA application_id = 1953918062; PRAGMA user_version = 9;",
       "state database version 9, expected 1"},
      {"tables", "PRAGMA application_id = 1953918062; PRAGMA user_version = 1;",
       "no such table: accounts"},
      {"garbage", "", "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (c.name + ".db");
    if (c.sql.empty()) {
      test_support::write_file(path, std::string("SQLite format 3\0", 16) + std::string(200, 'x'));
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    const std::string before = test_support::read_file(path);
    auto state = standin::State::open(path);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "state file '" + path + "': " + c.problem);
    EXPECT_EQ(test_support::read_file(path), before);
  }
}

}  // namespace
