#include "standin/state.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include "json/read.hpp"
#include "json/write.hpp"
#include "util/fd.hpp"
#include "util/save_file.hpp"
#include "util/text.hpp"

namespace standin {

namespace {

using json::Value;

util::Error problem(std::string text) {
  return util::Error{std::move(text)};
}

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
  if (account.members().size() != 3) {
    return problem(where + "expected exactly `key_sha256`, `qa_runs` and `watches`");
  }
  if (!is_hash(account.find("key_sha256"))) {
    return problem(where + "`key_sha256` is not 64 lower-case hex digits");
  }
  if (auto watches = check_records(account, "watches", where); !watches) return watches;
  return check_records(account, "qa_runs", where);
}

}  // namespace

std::string sha256_hex(std::string_view text) {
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

util::Result<void> check_shape(const Value& state) {
  if (!state.is_object()) return problem("the state is not a JSON object");
  const Value* accounts = state.find("accounts");
  if (accounts == nullptr || !accounts->is_object()) return problem("`accounts` is not an object");
  const Value* next_id = state.find("next_id");
  if (next_id == nullptr || !next_id->is_u64() || next_id->as_u64() == 0) {
    return problem("`next_id` is not a positive integer");
  }
  if (state.members().size() != 2) return problem("expected exactly `accounts` and `next_id`");
  for (const auto& member : accounts->members()) {
    if (auto checked = check_account(member.name.as_string(), member.value); !checked) {
      return checked;
    }
  }
  return {};
}

Value State::fresh() {
  Value state = Value::object(2);
  state.set("accounts", Value::object());
  state.set("next_id", std::uint64_t{1});
  return state;
}

State::State(std::string path, Value initial)
    : path_(std::move(path)), saved_(initial), live_(std::move(initial)) {}

util::Result<Value> State::load(const std::string& path) {
  struct stat st {};
  if (path.empty() || (::stat(path.c_str(), &st) != 0 && errno == ENOENT)) return fresh();
  const auto fail = [&path](const std::string& what) {
    return util::Error{"state file '" + util::to_utf8_lossy(path) + "': " + what};
  };
  auto text = util::read_file(path);
  if (!text) return fail(text.error().message);
  auto value = json::read_document(*text);
  if (!value) return fail(value.error().message);
  if (auto checked = check_shape(*value); !checked) return fail(checked.error().message);
  return value;
}

std::string State::account_for_key(std::string_view key) const {
  const std::string hash = sha256_hex(key);
  return read([&hash](const Value& state) {
    for (const auto& member : state.find("accounts")->members()) {
      if (member.value.find("key_sha256")->as_string() == hash) {
        return std::string(member.name.as_string());
      }
    }
    return std::string();
  });
}

util::Result<void> State::commit(const std::function<void(Value&)>& change) {
  std::unique_lock<std::mutex> lock(mutex_);
  change(live_);
  const std::uint64_t mine = ++changes_;
  while (settled_ < mine) {
    if (saving_) {
      settled_changed_.wait(lock);
    } else {
      save_pending(lock);
    }
  }
  return outcome_of(mine);
}

void State::save_pending(std::unique_lock<std::mutex>& lock) {
  saving_ = true;
  Value snapshot = live_;
  const std::uint64_t upto = changes_;
  lock.unlock();
  util::Result<void> saved;
  if (!path_.empty())
    saved = util::replace_file(path_, json::to_text(snapshot, json::Style::Pretty));
  lock.lock();
  saving_ = false;
  if (saved) {
    saved_ = std::move(snapshot);
    settled_ = upto;
  } else {
    // Nothing stays that is not on disk: this save's changes and any made since are undone.
    dropped_.push_back(Dropped{settled_ + 1, changes_, saved.error().message});
    live_ = saved_;
    settled_ = changes_;
  }
  settled_changed_.notify_all();
}

util::Result<void> State::outcome_of(std::uint64_t change) const {
  for (const Dropped& dropped : dropped_) {
    if (change >= dropped.first && change <= dropped.last) return util::Error{dropped.error};
  }
  return {};
}

}  // namespace standin
