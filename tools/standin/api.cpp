/*
 * Turns parsed HTTP requests into JSON replies, with all lasting data held behind `State`. A batch
 * enters at `handle_batch`, which sets the reads aside, runs the writes inside one begin/commit
 * pair and answers the reads last. Each request then goes through `answer`, which matches it
 * against `kRoutes` and calls `account` or `start`. `start` checks key, size, encoding, JSON and
 * fields in that order, and only a body that passes reaches `record`, which writes to the state.
 * The statuses 200 and 201 tie the two ends together: by them `handle_batch` knows which replies
 * must be withdrawn when the commit fails.
 */
#include "standin/api.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <vector>

#include "json/read.hpp"
#include "url/url.hpp"
#include "util/text.hpp"

namespace standin {

namespace {

using json::Value;

// Text takes a string, even an empty one; OptionalText also takes null; Count takes an unsigned
// 64-bit integer; Choice takes one of the field's listed strings.
enum class Kind { Text, OptionalText, Count, Choice };

struct Field {
  std::string_view name;
  Kind kind;
  // Only Choice reads this list; the default lets the other entries leave it out.
  std::vector<std::string_view> choices = {};
};

// Each member listed here must be present in the body, the optional ones too, and a member not
// listed is refused. Problems are reported in table order, so an empty object fails on
// "auth_mode".
const std::vector<Field> kWatchFields = {
    {"auth_mode", Kind::Choice, {"api_key_only", "api_key_plus_email"}},
    {"contact_email", Kind::OptionalText},
    {"expected_text", Kind::OptionalText},
    {"interval_seconds", Kind::Count},
    {"mode", Kind::Choice, {"http", "html", "ai_html", "ai_image"}},
    {"target_url", Kind::Text},
    {"watch_name", Kind::OptionalText},
    {"webhook_url", Kind::OptionalText},
};

const std::vector<Field> kQaFields = {
    {"cadence", Kind::Choice, {"one_time", "on_deploy", "daily"}},
    {"contact_email", Kind::OptionalText},
    {"page_paths", Kind::Text},
    {"priority_concern", Kind::OptionalText},
    {"qa_focus", Kind::Choice, {"visual", "copy", "visual_copy", "recurring"}},
    {"repo_url", Kind::OptionalText},
    {"site_url", Kind::Text},
};

// One endpoint: where it is and the method it answers.
struct Route {
  std::string_view path;
  std::string_view method;
  std::string_view allow;
};
// A new route needs more than a line here: `answer` sends every GET route to `account` and the
// others to `start`, and `changes` keeps its own list of the paths that write.
constexpr std::array<Route, 3> kRoutes = {{
    {"/watch/api/account", "GET", "GET, HEAD"},
    {"/watch/api/start", "POST", "POST"},
    {"/qa/api/start", "POST", "POST"},
}};

// The result has two digits for each byte, so 6 bytes give 12 characters.
std::string random_hex(std::size_t bytes) {
  std::string random(bytes, '\0');
  std::size_t done = 0;
  while (done < bytes) {
    // getrandom may return fewer bytes than asked for, so each pass continues after those already
    // filled; a call that returns none is simply repeated.
    const ssize_t n = ::getrandom(random.data() + done, bytes - done, 0);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  return util::hex_lower(random);
}

// The failing member and the problem, when a member breaks the field table.
struct Invalid {
  std::string member;
  std::string problem;
};

std::optional<Invalid> check_field(const Value& body, const Field& field) {
  const Value* value = body.find(field.name);
  const std::string name(field.name);
  // Absent and null differ: an OptionalText member that is left out fails here, while an explicit
  // null passes below.
  if (value == nullptr) return Invalid{name, "missing member"};
  switch (field.kind) {
    case Kind::Text:
      if (!value->is_string()) return Invalid{name, "must be a string"};
      break;
    case Kind::OptionalText:
      if (!value->is_string() && !value->is_null())
        return Invalid{name, "must be a string or null"};
      break;
    case Kind::Count:
      if (!value->is_u64()) return Invalid{name, "must be a non-negative integer"};
      break;
    case Kind::Choice:
      // The type is tested first, so that as_string is called only on a string.
      if (!value->is_string() || std::find(field.choices.begin(), field.choices.end(),
                                           value->as_string()) == field.choices.end()) {
        return Invalid{name, "unknown value"};
      }
      break;
  }
  return std::nullopt;
}

bool is_web_url(std::string_view text) {
  const auto url = url::Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https") && url->has_host();
}

// The body's members by the field table, then the service's own rules.
std::optional<Invalid> check_body(const Value& body, bool watch) {
  if (!body.is_object()) return Invalid{"body", "must be a JSON object"};
  const auto& fields = watch ? kWatchFields : kQaFields;
  // This loop must come before the rules below: they dereference `find` and call as_string without
  // a test, relying on the table having proved that the member exists and has its type.
  for (const Field& field : fields) {
    if (auto invalid = check_field(body, field)) return invalid;
  }
  for (const auto& member : body.members()) {
    const bool known = std::any_of(fields.begin(), fields.end(), [&](const Field& f) {
      return member.name.as_string() == f.name;
    });
    if (!known) return Invalid{std::string(member.name.as_string()), "unknown member"};
  }
  const std::string_view url_member = watch ? "target_url" : "site_url";
  if (!is_web_url(body.find(url_member)->as_string())) {
    return Invalid{std::string(url_member), "must be an absolute http or https URL"};
  }
  if (watch && body.find("auth_mode")->as_string() == "api_key_plus_email") {
    const Value* email = body.find("contact_email");
    // The table let null or a string through, so null is ruled out before the text is read; an
    // empty string counts as no address.
    if (email->is_null() || email->as_string().empty()) {
      return Invalid{"contact_email", "required when auth_mode is api_key_plus_email"};
    }
  }
  return std::nullopt;
}

Reply json_reply(int status, Value body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

}  // namespace

Reply error_reply(int status, std::string_view code, std::string_view message,
                  std::string_view member) {
  Value body = Value::object(3);
  body.set("error", code);
  body.set("message", message);
  if (!member.empty()) body.set("member", member);
  return json_reply(status, std::move(body));
}

// For "Bearer  abc" the scheme is the text before the first space, and the rest, "  abc", loses
// its leading spaces to give "abc". "Bearer " with nothing after it gives nullopt, as does a value
// without a space. Trailing spaces stay part of the key.
std::optional<std::string> bearer_key(std::string_view authorization) {
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !util::ascii_iequals(authorization.substr(0, space), "bearer")) {
    return std::nullopt;
  }
  std::string_view key = authorization.substr(space);
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

Api::Api(std::unique_ptr<State> state) : state_(std::move(state)) {}

Api::Api() : state_(std::move(*State::open(""))) {}

Reply Api::handle(const Request& request) {
  return std::move(handle_batch({&request}).front());
}

// Must agree with the POST entries of `kRoutes`: a writing request not recognised here would be
// answered among the reads, after the commit and outside any transaction. A POST to another path,
// or a PUT to these, changes nothing and counts as a read.
bool Api::changes(const Request& request) {
  return request.method == "POST" &&
         (request.path == "/watch/api/start" || request.path == "/qa/api/start");
}

// Take GET, a valid POST and a POST with a bad body: `reads` is {0}, `written` holds requests 1
// and 2, and `changed` is {0}, a position in `written` and not a request index. The replies go out
// in the order 1, 2, 0.
void Api::handle_batch(const std::vector<const Request*>& requests, const Deliver& deliver) {
  // Which requests write is decided before anything is delivered: a delivery may let the
  // caller move its connection on to the next request, so no request is looked at again once
  // its reply has gone out.
  std::vector<std::size_t> reads;
  std::vector<std::pair<std::size_t, Reply>> written;
  std::vector<std::size_t> changed;
  // The transaction is opened by the first writing request, so a batch of reads never begins one.
  bool open = false;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!changes(*requests[i])) {
      reads.push_back(i);
      continue;
    }
    if (!open) {
      if (auto begun = state_->begin(); !begun) {
        deliver(i, error_reply(500, "state_not_saved",
                               "the change could not be saved: " + begun.error().message));
        // `open` stays false, so the next writing request tries to begin again instead of failing
        // with this one.
        continue;
      }
      open = true;
    }
    written.emplace_back(i, answer(*requests[i]));
    const int status = written.back().second.status;
    // Refused requests wrote nothing, so their replies hold whatever the commit does. A new
    // success status must be added here, or its reply would still report success after a failed
    // commit.
    if (status == 200 || status == 201) changed.push_back(written.size() - 1);
  }
  if (open) {
    if (auto committed = state_->commit(); !committed) {
      // The commit covers the whole batch, so its failure turns every success in it into a 500.
      for (const std::size_t k : changed) {
        written[k].second = error_reply(
            500, "state_not_saved", "the change could not be saved: " + committed.error().message);
      }
    }
  }
  for (auto& [i, reply] : written) deliver(i, std::move(reply));
  for (const std::size_t i : reads) deliver(i, answer(*requests[i]));
}

std::vector<Reply> Api::handle_batch(const std::vector<const Request*>& requests) {
  std::vector<Reply> replies(requests.size());
  // Replies may arrive in any order; the index puts each one at its request's place.
  handle_batch(requests, [&replies](std::size_t i, Reply reply) { replies[i] = std::move(reply); });
  return replies;
}

Reply Api::answer(const Request& request) {
  for (const Route& route : kRoutes) {
    if (request.path != route.path) continue;
    // HEAD is accepted wherever GET is, and then takes the same path to `account`.
    const bool allowed =
        request.method == route.method || (route.method == "GET" && request.method == "HEAD");
    if (!allowed) {
      Reply reply = error_reply(405, "method_not_allowed",
                                "use " + std::string(route.allow) + " for " + request.path);
      reply.allow = route.allow;
      return reply;
    }
    if (route.method == "GET") return account(request);
    return start(request, route.path == "/watch/api/start");
  }
  return error_reply(404, "not_found", "no such endpoint: " + request.path);
}

Reply Api::account(const Request& request) {
  const auto key = request.authorization ? bearer_key(*request.authorization) : std::nullopt;
  if (!key) return error_reply(401, "unauthorized", "missing or invalid api key");
  // Three outcomes: an error when the state cannot be read (500), an empty id when no account has
  // the key (401), or the account's id.
  auto id = state_->account_for_key(*key);
  if (!id) return error_reply(500, "state_not_read", id.error().message);
  if (id->empty()) return error_reply(401, "unauthorized", "missing or invalid api key");
  auto account = state_->account(*id);
  if (!account) return error_reply(500, "state_not_read", account.error().message);
  Value reply = Value::object(2);
  reply.set("account", std::move(*account));
  reply.set("ok", true);
  return json_reply(200, std::move(reply));
}

Reply Api::start(const Request& request, bool watch) {
  // A key that is sent must be valid before anything else is looked at; no key at all makes
  // a new account.
  std::string account_id;
  // Without the header `account_id` stays empty, which is how `record` knows to create an account.
  if (request.authorization) {
    const auto key = bearer_key(*request.authorization);
    if (!key) return error_reply(401, "unauthorized", "the authorization is no bearer key");
    auto found = state_->account_for_key(*key);
    if (!found) return error_reply(500, "state_not_read", found.error().message);
    if (found->empty()) return error_reply(401, "unauthorized", "unknown api key");
    account_id = std::move(*found);
  }
  // Tested before the body is scanned or parsed, which bounds that work. A body of exactly 1048576
  // bytes is still accepted.
  if (request.body.size() > kMaxBody) {
    return error_reply(413, "payload_too_large", "the body is larger than 1 MiB");
  }
  // Stored bytes are handed back to every later reader: they must be text.
  if (!util::is_valid_utf8(request.body)) {
    return error_reply(400, "invalid_json", "the body is not valid UTF-8");
  }
  auto body = json::read_document(request.body);
  if (!body) return error_reply(400, "invalid_json", body.error().message);
  if (auto invalid = check_body(*body, watch)) {
    return error_reply(400, "invalid_request", invalid->member + ": " + invalid->problem,
                       invalid->member);
  }
  return record(std::move(account_id), std::move(*body), watch);
}

Reply Api::record(std::string account_id, Value record, bool watch) {
  std::string new_key;
  if (account_id.empty()) {
    account_id = "acct_" + random_hex(6);
    new_key = "tv_" + random_hex(20);
  }
  // One request's changes stand or fall together; the commit that makes them durable comes
  // before the reply goes out (handle_batch).
  auto made = state_->mark();
  if (made && !new_key.empty()) made = state_->add_account(account_id, new_key);
  if (made) made = state_->add_record(account_id, watch, record);
  if (made) made = state_->release();
  if (!made) {
    state_->undo();
    return error_reply(500, "state_not_saved",
                       "the change could not be saved: " + made.error().message);
  }
  Value account = Value::object(2);
  account.set("account_id", account_id);
  // The key is put in the reply only when it was made just now; a caller who sent one gets the
  // account id alone.
  if (!new_key.empty()) {
    Value api_key = Value::object(1);
    api_key.set("token", new_key);
    account.set("api_key", std::move(api_key));
  }
  Value reply = Value::object(3);
  reply.set("account", std::move(account));
  reply.set("ok", true);
  // `record` is moved out only here, after the state has been given it.
  reply.set(watch ? "watch" : "qa_run", std::move(record));
  return json_reply(new_key.empty() ? 200 : 201, std::move(reply));
}

}  // namespace standin
