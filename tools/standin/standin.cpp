// tervalin-standin: a local stand-in for the hosted tervalin service, for trying the client and
// for end-to-end tests. It answers GET /watch/api/account, POST /watch/api/start and
// POST /qa/api/start with JSON over HTTP on 127.0.0.1.
//
//   tervalin-standin [--port N] [--state FILE]
//
// A first request without a key creates an account and hands out its id and API key at
// account.account_id and account.api_key.token; every later request must present that key as
// "authorization: Bearer {key}". Watches and QA runs are recorded per account and listed by
// the account endpoint. State lives in FILE (default: none, in memory only), where keys are
// kept only as SHA-256 hashes.
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using json::Value;

// Each byte gives two digits, high half first, so 0x3A becomes "3a" and the whole hash is 64
// characters long.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < length; ++k) {
    out += kHex[digest[k] >> 4];
    out += kHex[digest[k] & 0xF];
  }
  return out;
}

// Takes the low 8 bits of one device draw per byte and writes them as two digits: 6 bytes give 12
// characters, 20 give 40.
std::string random_hex(std::size_t bytes) {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t k = 0; k < bytes; ++k) {
    const unsigned value = device() & 0xFF;
    out += kHex[value >> 4];
    out += kHex[value & 0xF];
  }
  return out;
}

// The service's state: {"accounts": {id: {"key_sha256": ..., "watches": [...], "qa_runs": [...]}},
// "next_id": n}, saved whole after every change.
class Store {
 public:
  // Builds an empty state first and replaces it only with a loaded document that is an object with
  // "accounts". Without a path, or with a file that does not open, the empty state stays.
  explicit Store(std::string path) : path_(std::move(path)) {
    state_ = Value::object();
    state_.set("accounts", Value::object());
    state_.set("next_id", std::uint64_t{1});
    if (path_.empty()) return;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    auto loaded = json::read_document(text.str());
    if (loaded && loaded->is_object() && loaded->find("accounts") != nullptr)
      state_ = std::move(*loaded);
  }

  // Taken by the request handlers and not by the methods below, which expect it to be held. That
  // makes finding the key, adding a record and saving one step, although httplib runs handlers on
  // several threads.
  std::mutex mutex;

  // The account id whose key is `key`, or "".
  std::string account_for_key(const std::string& key) {
    // The state holds no keys, only their hashes, so the presented key is hashed and compared with
    // each account in turn.
    const std::string hash = sha256_hex(key);
    for (const auto& member : state_.find("accounts")->members()) {
      const Value* stored = member.value.find("key_sha256");
      if (stored != nullptr && stored->as_string() == hash)
        return std::string(member.name.as_string());
    }
    return "";
  }

  // Creates an account; returns its id and fills `key` with the new API key.
  std::string create_account(std::string& key) {
    // The key itself leaves only through `key`; the state gets its hash, so it cannot be looked up
    // again later. Nothing is written to the file here: start() saves once the first record is in.
    const std::string id = "acct_" + random_hex(6);
    key = "tv_" + random_hex(20);
    Value account = Value::object();
    account.set("key_sha256", sha256_hex(key));
    account.set("watches", Value::array());
    account.set("qa_runs", Value::array());
    state_.find("accounts")->set(id, std::move(account));
    return id;
  }

  // The id has to exist, as the result of find() is dereferenced unchecked; both handlers take it
  // from the store under the same lock. The reference points into the state, so do not keep it
  // past the lock.
  Value& account(const std::string& id) { return *state_.find("accounts")->find(id); }

  // One counter serves both kinds of record: a first watch gets "w_1" and a QA run after it
  // "qa_2". A stored value that is not an unsigned integer restarts it at 1.
  std::string next_id(const char* prefix) {
    Value* next = state_.find("next_id");
    const std::uint64_t n = next->is_u64() ? next->as_u64() : 1;
    *next = Value(n + 1);
    return std::string(prefix) + std::to_string(n);
  }

  void save() {
    if (path_.empty()) return;
    // Written beside the real file and then renamed over it, so a reader finds either the old
    // state or the new one. The temporary name is fixed, which is one more reason to hold the
    // mutex.
    const std::string temp = path_ + ".tmp";
    {
      // The block ends the stream's life before the rename, so its buffered text is written out
      // under the temporary name first.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << json::to_text(state_, json::Style::Pretty);
    }
    std::rename(temp.c_str(), path_.c_str());
  }

 private:
  std::string path_;
  Value state_;
};

void send_json(httplib::Response& res, int status, const Value& body) {
  res.status = status;
  res.set_content(json::to_text(body, json::Style::Pretty), "application/json");
}

// `member` names the body member at fault and is left out of the reply when empty.
void send_error(httplib::Response& res, int status, const std::string& code,
                const std::string& message, const std::string& member = "") {
  Value body = Value::object();
  body.set("error", code);
  body.set("message", message);
  if (!member.empty()) body.set("member", member);
  send_json(res, status, body);
}

// The key presented as "authorization: Bearer {key}", if any.
std::optional<std::string> bearer_key(const httplib::Request& req) {
  // Tells three cases apart: no header gives nullopt, and start() then creates an account; another
  // scheme gives an empty key, which is still looked up as a presented one; otherwise the key is
  // what follows the 7 characters of "Bearer ".
  if (!req.has_header("Authorization")) return std::nullopt;
  const std::string value = req.get_header_value("Authorization");
  if (value.rfind("Bearer ", 0) != 0) return std::string();
  return value.substr(7);
}

// OptionalText means that the value may be null; the member itself still has to be present. Count
// takes zero as well.
enum class Kind { Text, OptionalText, Count, Choice };

struct Field {
  const char* name;
  Kind kind;
  // Read only for Kind::Choice, so the other kinds leave it empty.
  std::vector<std::string> choices;
};

// Checks a request body member by member; returns the failing member, or "" when valid.
std::string validate(const Value& body, const std::vector<Field>& fields, std::string& problem) {
  if (!body.is_object()) {
    problem = "the body must be a JSON object";
    return "body";
  }
  // Reports the first failure in the order of the table, not of the body. A body that lacks "mode"
  // but has all before it returns "mode" with "missing member", which start() sends as "mode:
  // missing member".
  for (const Field& field : fields) {
    const Value* value = body.find(field.name);
    if (value == nullptr) {
      problem = "missing member";
      return field.name;
    }
    switch (field.kind) {
      case Kind::Text:
        if (!value->is_string()) {
          problem = "must be a string";
          return field.name;
        }
        break;
      case Kind::OptionalText:
        if (!value->is_string() && !value->is_null()) {
          problem = "must be a string or null";
          return field.name;
        }
        break;
      case Kind::Count:
        if (!value->is_u64()) {
          problem = "must be a non-negative integer";
          return field.name;
        }
        break;
      case Kind::Choice: {
        const bool ok = value->is_string() && std::find(field.choices.begin(), field.choices.end(),
                                                        value->as_string()) != field.choices.end();
        if (!ok) {
          problem = "unknown value";
          return field.name;
        }
        break;
      }
    }
  }
  // The second pass goes the other way, from body to table, so a misspelt or extra member is
  // refused and not silently stored.
  for (const auto& member : body.members()) {
    const bool known = std::any_of(fields.begin(), fields.end(), [&](const Field& f) {
      return member.name.as_string() == f.name;
    });
    if (!known) {
      problem = "unknown member";
      return std::string(member.name.as_string());
    }
  }
  return "";
}

// The complete list of members: leaving one out of a request is an error and so is sending
// another, so the client and this table have to change together.
const std::vector<Field> kWatchFields = {
    {"auth_mode", Kind::Choice, {"api_key_only", "api_key_plus_email"}},
    {"contact_email", Kind::OptionalText, {}},
    {"expected_text", Kind::OptionalText, {}},
    {"interval_seconds", Kind::Count, {}},
    {"mode", Kind::Choice, {"http", "html", "ai_html", "ai_image"}},
    {"target_url", Kind::Text, {}},
    {"watch_name", Kind::OptionalText, {}},
    {"webhook_url", Kind::OptionalText, {}},
};

// The paths are checked as one string; an array is refused.
const std::vector<Field> kQaFields = {
    {"cadence", Kind::Choice, {"one_time", "on_deploy", "daily"}},
    {"contact_email", Kind::OptionalText, {}},
    {"page_paths", Kind::Text, {}},
    {"priority_concern", Kind::OptionalText, {}},
    {"qa_focus", Kind::Choice, {"visual", "copy", "visual_copy", "recurring"}},
    {"repo_url", Kind::OptionalText, {}},
    {"site_url", Kind::Text, {}},
};

// POST handler shared by watches and QA runs.
void start(Store& store, const httplib::Request& req, httplib::Response& res,
           const std::vector<Field>& fields, const char* list, const char* item,
           const char* prefix) {
  auto body = json::read_document(req.body);
  if (!body) {
    send_error(res, 400, "invalid_json", body.error().message);
    return;
  }
  std::string problem;
  // Checked before the lock and the account lookup, so a faulty body creates no account, uses up
  // no id and gets its 400 whatever key came with it.
  if (const std::string member = validate(*body, fields, problem); !member.empty()) {
    send_error(res, 400, "invalid_request", member + ": " + problem, member);
    return;
  }
  const std::lock_guard<std::mutex> lock(store.mutex);
  const auto key = bearer_key(req);
  std::string account_id;
  std::string new_key;
  // A presented key has to match an account. Only a request with no Authorization header gets a
  // new one, so a mistyped key ends in 401 and not in a second account.
  if (key) {
    account_id = store.account_for_key(*key);
    if (account_id.empty()) {
      send_error(res, 401, "unauthorized", "unknown api key");
      return;
    }
  } else {
    account_id = store.create_account(new_key);
  }
  // Starts as a copy of the body. The "id" and "status" added below cannot overwrite anything the
  // client sent, since validate() refuses members with those names.
  Value record = *body;
  record.set("id", store.next_id(prefix));
  record.set("status", "scheduled");
  // Stores a copy, because `record` is moved into the reply further down.
  store.account(account_id).find(list)->push_back(record);
  // Comes before the reply is built and covers the new account, its first record and the advanced
  // counter in one write.
  store.save();

  Value account = Value::object();
  account.set("account_id", account_id);
  // This reply is the only one that carries the key. Its presence also selects 201, for a created
  // account, over 200 at the end.
  if (!new_key.empty()) {
    Value api_key = Value::object();
    api_key.set("token", new_key);
    account.set("api_key", std::move(api_key));
  }
  Value reply = Value::object();
  reply.set("account", std::move(account));
  reply.set("ok", true);
  reply.set(item, std::move(record));
  send_json(res, new_key.empty() ? 200 : 201, reply);
}

// Lets the signal handler reach the server, which is a local of main().
httplib::Server* running_server = nullptr;

void stop(int) {
  if (running_server != nullptr) running_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string state;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    // The value has to follow as its own word. An option that comes last fails this test and falls
    // through to the usage message and exit status 2, as an unknown word does.
    if (arg == "--port" && k + 1 < argc) {
      port = std::atoi(argv[++k]);
    } else if (arg == "--state" && k + 1 < argc) {
      state = argv[++k];
    } else {
      std::fprintf(stderr, "usage: tervalin-standin [--port N] [--state FILE]\n");
      return 2;
    }
  }
  Store store(state);
  httplib::Server server;

  server.Get("/watch/api/account", [&store](const httplib::Request& req, httplib::Response& res) {
    // Held until the reply is built, since `stored` refers to the live state while its lists are
    // copied and another thread could be adding to them.
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto key = bearer_key(req);
    // A missing key and an unknown one both end as an empty id, so they get the same 401.
    const std::string id = key ? store.account_for_key(*key) : "";
    if (id.empty()) {
      send_error(res, 401, "unauthorized", "missing or invalid api key");
      return;
    }
    const Value& stored = store.account(id);
    Value account = Value::object();
    account.set("account_id", id);
    account.set("qa_runs", *stored.find("qa_runs"));
    account.set("watches", *stored.find("watches"));
    Value reply = Value::object();
    reply.set("account", std::move(account));
    reply.set("ok", true);
    send_json(res, 200, reply);
  });
  server.Post("/watch/api/start", [&store](const httplib::Request& req, httplib::Response& res) {
    start(store, req, res, kWatchFields, "watches", "watch", "w_");
  });
  server.Post("/qa/api/start", [&store](const httplib::Request& req, httplib::Response& res) {
    start(store, req, res, kQaFields, "qa_runs", "qa_run", "qa_");
  });
  // httplib calls this for error statuses, including those set by the handlers above. Their
  // replies already have a body and are kept; one without a body, as for an unknown path, gets the
  // JSON form.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) send_error(res, res.status, "not_found", "no such endpoint");
  });

  // Brings both ways of binding to one result: the port in use, or -1 on failure. For port 0 the
  // system picks the number, so `bound`, not `port`, is what gets printed.
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "tervalin-standin: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  running_server = &server;
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  std::printf("tervalin-standin listening on http://127.0.0.1:%d\n", bound);
  // Without the flush, a test reading this line through a pipe would wait for it, as
  // listen_after_bind() blocks until stop() is called.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
