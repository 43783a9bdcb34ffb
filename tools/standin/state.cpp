// The stand-in's state in SQLite: held by one stand-in at a time, checked whole before anything
// is written, private to its owner.
//
// The file, in order:
//   errors and statements (class Statement)
//   the older JSON state file: its shape checked, migrated once
//   opening: an exclusive lock, the schema, quick_check, files created 0600
//   class State: open, the reads (account_for_key, account), transactions and savepoints
//     (begin, mark, release, undo, commit, rollback), the writes (add_account, add_record)
//   sha256_hex, check_shape
#include "standin/state.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/read.hpp"
#include "json/write.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace standin {

namespace {

using json::Value;

// Marks a database as this service's state ("tvln"), and the version of its tables.
constexpr int kApplicationId = 0x74766c6e;
constexpr int kSchemaVersion = 1;
// `seq` is SQLite's row number, filled in on insert, so it gives arrival order without the code
// supplying it. The index ends in `seq` so that one account's records of one kind come out already
// sorted. A change to these tables needs a new `kSchemaVersion`, or `check_db` can't tell old
// files from new.
constexpr char kSchema[] =
    "CREATE TABLE accounts (id TEXT PRIMARY KEY, key_sha256 TEXT NOT NULL UNIQUE);"
    "CREATE TABLE records (seq INTEGER PRIMARY KEY, account_id TEXT NOT NULL,"
    " kind TEXT NOT NULL CHECK (kind IN ('watch', 'qa_run')), record TEXT NOT NULL);"
    "CREATE INDEX records_of_account ON records (account_id, kind, seq);"
    "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO counters VALUES ('next_id', 1);";
// The length is given because the 16th byte is a NUL: built from the bare literal, the view would
// stop at 15 bytes and not equal the 16 read from the file.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};

util::Error problem(std::string text) {
  return util::Error{std::move(text)};
}

// SQLite's message, and the system's error behind it when there is one.
util::Error db_error(sqlite3* db) {
  std::string message = sqlite3_errmsg(db);
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR. For other failures the system error may be unrelated, so it is left
  // out.
  if (const int error = sqlite3_system_errno(db);
      error != 0 && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR) {
    message += ": " + util::os_error_text(error);
  }
  return util::Error{std::move(message), sqlite3_extended_errcode(db)};
}

util::Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
  return {};
}

// One prepared statement, reset after every use.
class Statement {
 public:
  // A failed prepare leaves the object empty, so callers check `ok()` before they bind or step.
  // The SQL can only be prepared once the tables it names exist.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return stmt_ != nullptr; }

  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text at once, which lets
  // callers pass temporaries such as the result of `json::to_text`.
  Statement& bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Steps once: true for a row, false when done.
  util::Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(db_);
  }
  // The view points into SQLite's memory and ends with the next step or reset, so copy or parse it
  // before then. A NULL column gives an empty view. The text is fetched before its size so that
  // the size is that of the UTF-8 form.
  std::string_view text(int column) const {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    return bytes == nullptr
               ? std::string_view()
               : std::string_view(reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  // `sqlite3_reset` keeps the bound values, so they are cleared separately; otherwise a parameter
  // left unbound next time would silently reuse the old one. The reset's own result is dropped
  // because `step` has already reported the error.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope of one use ends.
struct Use {
  explicit Use(Statement& s) : statement(s) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() { statement.reset(); }
  Statement& statement;
};

// Upper-case digits are refused because lookups compare text exactly with what `sha256_hex` gives,
// which is lower case.
bool is_hash(const Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  for (const char c : value->as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Each record is an object with a string "id" and "status".
util::Result<void> check_records(const Value& account, std::string_view list,
                                 const std::string& where) {
  const Value* records = account.find(list);
  if (records == nullptr || !records->is_array()) {
    return problem(where + "`" + std::string(list) + "` is not an array");
  }
  for (const Value& record : records->items()) {
    const Value* id = record.is_object() ? record.find("id") : nullptr;
    const Value* status = record.is_object() ? record.find("status") : nullptr;
    if (id == nullptr || !id->is_string() || status == nullptr || !status->is_string()) {
      return problem(where + "a record in `" + std::string(list) +
                     "` is not an object with a string `id` and `status`");
    }
  }
  return {};
}

util::Result<void> check_account(std::string_view id, const Value& account) {
  const std::string where = "account `" + std::string(id) + "`: ";
  if (!account.is_object()) return problem(where + "not an object");
  // With three members in all, and the three named ones each found below, there is no room for an
  // unknown or repeated name.
  if (account.members().size() != 3) {
    return problem(where + "expected exactly `key_sha256`, `qa_runs` and `watches`");
  }
  if (!is_hash(account.find("key_sha256"))) {
    return problem(where + "`key_sha256` is not 64 lower-case hex digits");
  }
  if (auto watches = check_records(account, "watches", where); !watches) return watches;
  return check_records(account, "qa_runs", where);
}

util::Result<void> check_db(sqlite3* db);

// The whole database is held for this process alone (SQLite's exclusive locking mode, taken at
// once and kept until it is closed): a second stand-in on the same state refuses to start
// rather than fail its writes.
util::Result<void> hold_exclusively(sqlite3* db) {
  if (auto mode = exec(db, "PRAGMA locking_mode = EXCLUSIVE"); !mode) return mode;
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
    return {};
  }
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY) {
    return problem("in use by another process (another tervalin-standin on the same state?)");
  }
  return db_error(db);
}

// The database at `path` (created when `create`, else first checked to be ours and whole,
// before anything is written to it), held exclusively and tuned for durable commits.
util::Result<sqlite3*> open_db(const std::string& path, bool create, bool wal) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    util::Error error = db == nullptr ? problem("out of memory") : db_error(db);
    sqlite3_close(db);
    return error;
  }
  const char* tuning = wal ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                           : "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;";
  auto ready = path.empty() ? util::Result<void>() : hold_exclusively(db);
  if (ready && !create) ready = check_db(db);
  if (ready) ready = exec(db, tuning);
  if (!ready) {
    sqlite3_close(db);
    return std::move(ready).error();
  }
  return db;
}

util::Result<void> create_schema(sqlite3* db) {
  const std::string sql = "BEGIN; " + std::string(kSchema) +
                          " PRAGMA application_id = " + std::to_string(kApplicationId) +
                          "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; COMMIT;";
  return exec(db, sql.c_str());
}

util::Result<int> pragma(sqlite3* db, const char* name) {
  Statement statement(db, (std::string("PRAGMA ") + name).c_str());
  if (!statement.ok()) return db_error(db);
  auto row = statement.step();
  if (!row) return std::move(row).error();
  return *row ? static_cast<int>(statement.integer(0)) : 0;
}

// SQLite's quick_check over every page: a damaged database is never written to.
util::Result<void> check_whole(sqlite3* db) {
  Statement statement(db, "PRAGMA quick_check(1)");
  if (!statement.ok()) return db_error(db);
  auto row = statement.step();
  if (!row) return std::move(row).error();
  const std::string verdict(*row ? statement.text(0) : "no answer");
  if (verdict != "ok") return problem("the database is damaged (quick_check: " + verdict + ")");
  return {};
}

// That the database is this service's state, of the version this program knows, and whole.
util::Result<void> check_db(sqlite3* db) {
  auto id = pragma(db, "application_id");
  if (!id) return std::move(id).error();
  if (*id != kApplicationId) return problem("not a tervalin-standin state database");
  auto version = pragma(db, "user_version");
  if (!version) return std::move(version).error();
  if (*version != kSchemaVersion) {
    return problem("state database version " + std::to_string(*version) + ", expected " +
                   std::to_string(kSchemaVersion));
  }
  if (auto tables = exec(db,
                         "SELECT id, key_sha256 FROM accounts LIMIT 0;"
                         "SELECT seq, account_id, kind, record FROM records LIMIT 0;"
                         "SELECT value FROM counters WHERE name = 'next_id';");
      !tables) {
    return tables;
  }
  return check_whole(db);
}

// A new, empty file that only its owner may read and write, for SQLite to fill (its journal
// files take the database's mode): e-mail addresses and webhook URLs are no one else's.
util::Result<void> create_private(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return util::os_error();
  return fd.close();
}

// The first bytes of the file at `path` (fewer for a short file).
util::Result<std::string> head_of(const std::string& path, std::size_t size) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return util::os_error();
  std::string bytes(size, '\0');
  const ssize_t n = ::read(fd.get(), bytes.data(), size);
  if (n < 0) return util::os_error();
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// Writes an older JSON state into the new, empty database `db`, in one transaction.
util::Result<void> fill_from(sqlite3* db, const Value& state) {
  if (auto begun = exec(db, "BEGIN"); !begun) return begun;
  Statement account(db, "INSERT INTO accounts (id, key_sha256) VALUES (?1, ?2)");
  Statement record(db, "INSERT INTO records (account_id, kind, record) VALUES (?1, ?2, ?3)");
  Statement counter(db, "UPDATE counters SET value = ?1 WHERE name = 'next_id'");
  if (!account.ok() || !record.ok() || !counter.ok()) return db_error(db);
  for (const auto& member : state.find("accounts")->members()) {
    const std::string_view id = member.name.as_string();
    account.bind(1, id).bind(2, member.value.find("key_sha256")->as_string());
    if (auto done = account.step(); !done) return std::move(done).error();
    account.reset();
    // Maps each list's name in the JSON to its `kind` in the table. Items are inserted in array
    // order, so `seq` preserves that order within a list.
    for (const auto& [list, kind] :
         {std::pair{"watches", "watch"}, std::pair{"qa_runs", "qa_run"}}) {
      for (const Value& item : member.value.find(list)->items()) {
        record.bind(1, id).bind(2, kind).bind(3, json::to_text(item, json::Style::Compact));
        if (auto done = record.step(); !done) return std::move(done).error();
        record.reset();
      }
    }
  }
  // Bound as text, but the column's INTEGER affinity converts it: "42" is stored as the number 42.
  // Carrying the counter over makes new ids continue where the JSON file stopped.
  counter.bind(1, std::to_string(state.find("next_id")->as_u64()));
  if (auto done = counter.step(); !done) return std::move(done).error();
  counter.reset();
  return exec(db, "COMMIT");
}

// Replaces the JSON state file at `path` with a database holding the same state: built beside
// it, synced, then renamed over it, so that a crash leaves the old file or the new one.
util::Result<void> migrate(const std::string& path, const Value& state) {
  const std::string building = path + ".migrating";
  ::unlink(building.c_str());
  if (auto made = create_private(building); !made) return made;
  auto db = open_db(building, true, false);
  if (!db) return std::move(db).error();
  auto filled = create_schema(*db);
  if (filled) filled = fill_from(*db, state);
  if (filled && sqlite3_close(*db) != SQLITE_OK) filled = db_error(*db);
  if (!filled) {
    sqlite3_close(*db);
    ::unlink(building.c_str());
    return filled;
  }
  if (::rename(building.c_str(), path.c_str()) != 0) return util::os_error();
  const auto parts = util::split_path(path);
  const std::string dir = parts.dir.empty() ? "." : std::string(parts.dir);
  const util::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || ::fsync(dir_fd.get()) != 0) return util::os_error();
  return {};
}

// A JSON state file, read strictly and turned into a database in its place.
util::Result<void> migrate_json(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return std::move(text).error();
  auto value = json::read_document(*text);
  if (!value) return std::move(value).error();
  // Must come before `migrate`, since `fill_from` relies on the shape checked here.
  if (auto checked = check_shape(*value); !checked) return checked;
  return migrate(path, *value);
}

}  // namespace

// Holds each statement prepared once for the life of the connection. `take_id` raises the counter
// and returns its former value in one statement: at 7 it stores 8 and gives 7. BEGIN IMMEDIATE
// takes the write lock at the start, so a conflict with another writer shows up there and not
// halfway through the changes.
struct State::Statements {
  explicit Statements(sqlite3* db)
      : by_key(db, "SELECT id FROM accounts WHERE key_sha256 = ?1"),
        records(db, "SELECT record FROM records WHERE account_id = ?1 AND kind = ?2 ORDER BY seq"),
        add_account(db, "INSERT INTO accounts (id, key_sha256) VALUES (?1, ?2)"),
        add_record(db, "INSERT INTO records (account_id, kind, record) VALUES (?1, ?2, ?3)"),
        take_id(db,
                "UPDATE counters SET value = value + 1 WHERE name = 'next_id' RETURNING value - 1"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK"),
        mark(db, "SAVEPOINT request"),
        release(db, "RELEASE request"),
        undo(db, "ROLLBACK TO request") {}
  bool ok() const {
    return by_key.ok() && records.ok() && add_account.ok() && add_record.ok() && take_id.ok() &&
           begin.ok() && commit.ok() && rollback.ok() && mark.ok() && release.ok() && undo.ok();
  }
  Statement by_key;
  Statement records;
  Statement add_account;
  Statement add_record;
  Statement take_id;
  Statement begin;
  Statement commit;
  Statement rollback;
  Statement mark;
  Statement release;
  Statement undo;
};

namespace {

util::Result<void> run(Statement& statement) {
  Use use(statement);
  if (auto done = statement.step(); !done) return std::move(done).error();
  return {};
}

}  // namespace

State::State(sqlite3* db, std::unique_ptr<Statements> statements)
    : db_(db), statements_(std::move(statements)) {}

State::~State() {
  // Statements go first: `sqlite3_close` refuses with SQLITE_BUSY while one is still prepared, and
  // the connection would leak. A transaction still open is rolled back by the close.
  statements_.reset();
  sqlite3_close(db_);
}

util::Result<std::unique_ptr<State>> State::open(const std::string& path) {
  bool fresh = path.empty();
  bool made_here = false;
  const auto fail = [&](const util::Error& error) {
    if (made_here) ::unlink(path.c_str());  // what could not become a state goes again
    return util::Error{"state file '" + util::to_utf8_lossy(path) + "': " + error.message};
  };
  if (!fresh) {
    // Made here (mode 0600) when it is not there yet; one that appeared meanwhile is opened.
    auto made = create_private(path);
    if (!made && made.error().code != EEXIST) return fail(made.error());
    fresh = made_here = made.has_value();
  }
  if (!fresh) {
    auto head = head_of(path, kSqliteMagic.size());
    if (!head) return fail(head.error());
    if (*head != kSqliteMagic) {
      if (auto migrated = migrate_json(path); !migrated) return fail(migrated.error());
    }
  }
  auto db = open_db(path, fresh, true);
  if (!db) return fail(db.error());
  auto ready = fresh ? create_schema(*db) : util::Result<void>();
  auto statements = std::make_unique<Statements>(*db);
  if (ready && !statements->ok()) ready = db_error(*db);
  if (!ready) {
    statements.reset();
    sqlite3_close(*db);
    return fail(ready.error());
  }
  return std::unique_ptr<State>(new State(*db, std::move(statements)));
}

// `key_sha256` is UNIQUE, so one step is enough. The id is copied into a string before `use`
// resets the statement and ends the view.
util::Result<std::string> State::account_for_key(std::string_view key) {
  Use use(statements_->by_key);
  const std::string hash = sha256_hex(key);
  auto row = use.statement.bind(1, hash).step();
  if (!row) return std::move(row).error();
  return *row ? std::string(use.statement.text(0)) : std::string();
}

// Existence is not checked: an unknown id gives two empty arrays, not an error. `Use` sits inside
// the loop so that the shared statement is reset before it is bound for the second kind.
util::Result<Value> State::account(const std::string& id) {
  Value account = Value::object(3);
  account.set("account_id", id);
  for (const auto& [list, kind] : {std::pair{"qa_runs", "qa_run"}, std::pair{"watches", "watch"}}) {
    Use use(statements_->records);
    use.statement.bind(1, id).bind(2, kind);
    Value items = Value::array();
    for (;;) {
      auto row = use.statement.step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      auto item = json::read_document(use.statement.text(0));
      if (!item) return problem("a stored record does not parse: " + item.error().message);
      items.push_back(std::move(*item));
    }
    account.set(list, std::move(items));
  }
  return account;
}

util::Result<void> State::begin() {
  return run(statements_->begin);
}

// Call it after `begin()`. Outside a transaction SQLite lets SAVEPOINT start one itself, and
// `release` would then commit it.
util::Result<void> State::mark() {
  return run(statements_->mark);
}

util::Result<void> State::release() {
  return run(statements_->release);
}

// ROLLBACK TO reverts the changes but leaves the savepoint in place, so it is released too;
// otherwise the savepoints would pile up, one for each undone request.
void State::undo() {
  (void)run(statements_->undo);
  (void)run(statements_->release);
}

util::Result<void> State::commit() {
  Use use(statements_->commit);
  if (auto done = use.statement.step(); !done) {
    // `done` already holds the message, so the reset and the rollback can't overwrite it.
    use.statement.reset();
    rollback();
    return std::move(done).error();
  }
  return {};
}

void State::rollback() {
  // Nonzero means no transaction is open, in which case ROLLBACK would itself be an error. This
  // makes a repeated call harmless.
  if (sqlite3_get_autocommit(db_) != 0) return;  // nothing open: a failed commit rolled back
  Use use(statements_->rollback);
  (void)use.statement.step();
}

// A repeated id or key breaks a table constraint and comes back as an error. Only this insert is
// reverted; the surrounding transaction stays open for the caller to undo or roll back.
util::Result<void> State::add_account(const std::string& id, std::string_view key) {
  Use use(statements_->add_account);
  const std::string hash = sha256_hex(key);
  if (auto done = use.statement.bind(1, id).bind(2, hash).step(); !done) {
    return std::move(done).error();
  }
  return {};
}

// Changes the caller's `record` in place, so after success it shows the new id. Both kinds draw on
// one counter: a watch given 7 becomes "w_7" and the next QA run "qa_8". If the insert fails the
// counter has already moved, and the caller's `undo` or `rollback` puts it back.
util::Result<void> State::add_record(const std::string& account_id, bool watch, Value& record) {
  std::int64_t next = 0;
  {
    Use use(statements_->take_id);
    auto row = use.statement.step();
    if (!row) return std::move(row).error();
    next = use.statement.integer(0);
  }
  record.set("id", (watch ? "w_" : "qa_") + std::to_string(next));
  record.set("status", "scheduled");
  Use use(statements_->add_record);
  // Serialized only after both fields are set, so that the stored text includes them.
  const std::string text = json::to_text(record, json::Style::Compact);
  if (auto done = use.statement.bind(1, account_id)
                      .bind(2, watch ? "watch" : "qa_run")
                      .bind(3, text)
                      .step();
      !done) {
    return std::move(done).error();
  }
  return {};
}

// SHA-256 fills 32 bytes of the buffer, giving 64 digits, the length `is_hash` demands. Stored
// hashes and lookups both depend on this form, so changing it would lock out existing accounts.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return util::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

util::Result<void> check_shape(const Value& state) {
  if (!state.is_object()) return problem("the state is not a JSON object");
  const Value* accounts = state.find("accounts");
  if (accounts == nullptr || !accounts->is_object()) return problem("`accounts` is not an object");
  const Value* next_id = state.find("next_id");
  if (next_id == nullptr || !next_id->is_u64() || next_id->as_u64() == 0) {
    return problem("`next_id` is not a positive integer");
  }
  // Both names were found above, so a count of 2 rules out anything else. An empty `accounts`
  // object passes.
  if (state.members().size() != 2) return problem("expected exactly `accounts` and `next_id`");
  for (const auto& member : accounts->members()) {
    if (auto checked = check_account(member.name.as_string(), member.value); !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace standin
