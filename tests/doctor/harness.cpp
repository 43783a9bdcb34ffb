#include "doctor/harness.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "cli/records.hpp"
#include "doctor/steps.hpp"
#include "json/read.hpp"
#include "run.hpp"
#include "support/acceptor.hpp"
#include "support/other_user.hpp"
#include "support/private_names.hpp"
#include "support/transport.hpp"
#include "util/text.hpp"

namespace doctor_test {

namespace {

// A child with /etc/hosts (and nsswitch.conf: files only) of its own, so that no DNS server is
// asked; returns what `body` returns.
std::string with_hosts(const test_support::TempDir& dir, const std::string& hosts,
                       const std::function<std::string()>& body) {
  return test_support::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("no mount namespace");
    }
    if (auto problem = test_support::use_private_names(dir.path(), hosts); !problem.empty()) {
      return problem;
    }
    return body();
  });
}

// The fields of a Said, joined by NULs, for a child to hand back.
std::string joined(const Said& said) {
  return said.json + '\0' + said.text + '\0' + (said.account_ok ? "1" : "0") + '\0' + said.account;
}

Said split(const std::string& both) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at = both.find('\0'); at != std::string::npos; at = both.find('\0', from)) {
    parts.push_back(both.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(both.substr(from));
  if (parts.size() != 4) return Said{both, "", false, ""};
  return Said{parts[1], parts[0], parts[2] == "1", parts[3]};
}

const json::Value* step_named(const json::Value& document, std::string_view name) {
  for (const json::Value& step : document.find("steps")->items()) {
    if (step.find("name")->as_string() == name) return &step;
  }
  return nullptr;
}

std::string text_of(const json::Value* value) {
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

// The text's step lines ("[problem] TLS  …") as "problem TLS", one a line.
std::string text_steps(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("[") || line.size() < 26) continue;
    std::string name = line.substr(10, 16);
    name.erase(name.find_last_not_of(' ') + 1);
    out += line.substr(1, line.find(']') - 1) + " " + name + "\n";
  }
  return out;
}

// The report's steps are the table's, in its order, and each records only the facts that the
// table documents for it.
void check_steps(const json::Value& document) {
  const auto table = doctor::step_table();
  std::size_t k = 0;
  for (const json::Value& step : document.find("steps")->items()) {
    if (k >= table.size()) break;
    EXPECT_EQ(step.find("name")->as_string(), table[k].name);
    for (const json::Member& fact : step.find("facts")->members()) {
      const std::string_view documented = table[k].facts;
      const std::string_view name = fact.name.as_string();
      bool found = false;
      for (auto at = documented.find(name); at != std::string_view::npos && !found;
           at = documented.find(name, at + 1)) {
        const auto end = at + name.size();
        const auto word = [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        };
        found = (at == 0 || !word(documented[at - 1])) &&
                (end == documented.size() || !word(documented[end]));
      }
      EXPECT_TRUE(found) << table[k].name << ": " << name;
    }
    ++k;
  }
  EXPECT_EQ(k, table.size());
  EXPECT_EQ(document.find("steps")->items().size(), table.size());
}

// What the advice may never do: have the user delete the key, or replace one that the facts do
// not show to be wrong.
void check_advice(const json::Value& step) {
  const std::string advice = text_of(step.find("advice"));
  const std::string verdict = text_of(step.find("verdict"));
  if (verdict == "problem" || verdict == "warning") {
    EXPECT_FALSE(advice.empty()) << step.find("name")->as_string();
  }
  EXPECT_EQ(advice.find("auth clear"), std::string::npos) << advice;
  const std::string cause = text_of(step.find("facts")->find("cause"));
  const bool about_the_key = cause.starts_with("configuration.") || cause == "http.key_refused" ||
                             cause == "http.key_of_another_service";
  if (!about_the_key) {
    EXPECT_EQ(advice.find("import-key"), std::string::npos) << advice;
  }
}

}  // namespace

std::string stored(const std::string& key, const std::string& base_url) {
  std::string escaped;
  for (const char c : key) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string base = base_url.empty() ? "null" : "\"" + base_url + "\"";
  return R"({"base_url":)" + base + R"(,"account_id":null,"api_key":")" + escaped + R"("})";
}

std::string obeyed_byte(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    const auto next = k + 1 < text.size() ? static_cast<unsigned char>(text[k + 1]) : 0U;
    const auto third = k + 2 < text.size() ? static_cast<unsigned char>(text[k + 2]) : 0U;
    const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
    // U+061C; U+200B-U+200F, U+202A-U+202E, U+2060-U+2069, U+FEFF.
    const bool bidi = (c == 0xD8 && next == 0x9C) ||
                      (c == 0xE2 && next == 0x80 &&
                       ((third >= 0x8B && third <= 0x8F) || (third >= 0xAA && third <= 0xAE))) ||
                      (c == 0xE2 && next == 0x81 && third >= 0xA0 && third <= 0xA9) ||
                      (c == 0xEF && next == 0xBB && third == 0xBF);
    if (c == 0x1B || c == 0x9B || c == '\r' || c == 0x07 || c == 0x7F || c1 || bidi) {
      return "byte " + std::to_string(c) + " at " + std::to_string(k);
    }
  }
  return "";
}

ResettingServer::ResettingServer() : listener_(test_support::listen_on({}, 8, port_)) {
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0 || stopping_) break;
      char buffer[4096];
      (void)!::read(fd, buffer, sizeof buffer);
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    if (listener_ >= 0) ::close(listener_);
  });
}
ResettingServer::~ResettingServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
}

std::string DoctorHarness::config_path(const Case& c) const {
  if (!c.config_name.empty()) return dir / c.config_name;
  std::string name = c.name;
  std::replace(name.begin(), name.end(), '/', '_');
  return dir / (name + ".json");
}

Said DoctorHarness::examine(const Case& c) {
  doctor::Inputs inputs;
  inputs.base_url = c.base_url;
  inputs.base_url_source = cli::Source::CommandLine;
  inputs.config = config_path(c);
  inputs.config_source = cli::Source::CommandLine;
  if (!c.config.empty()) {
    test_support::write_file(*inputs.config, c.config);
    ::chmod(inputs.config->c_str(), 0600);
  }
  if (c.prepare) c.prepare(*inputs.config);
  const http::Settings transport = test_support::settings(c.env, {&anchor, 1});
  http::Tuning tuning = transport;
  tuning.limits.head = c.limit;
  tuning.limits.body = c.limit;
  inputs.env = transport.env;
  inputs.tuning = &tuning;
  const auto run = [&] {
    const doctor::Report report = doctor::examine(inputs);
    Said said{doctor::render_text(report, false), doctor::json_text(report), false, ""};
    run::Inputs account_inputs;
    account_inputs.process.env = transport.env;
    account_inputs.tuning = &tuning;
    const auto status =
        run::execute(cli::Cli{c.base_url, *inputs.config, cli::Command{cli::Command::Account{}}},
                     account_inputs);
    said.account_ok = status.has_value();
    said.account =
        status ? json::to_text(status->root(), json::Style::Pretty) : status.error().message;
    return joined(said);
  };
  if (!c.hosts.empty()) {
    if (const auto problem = test_support::private_mounts_problem(); !problem.empty()) {
      return Said{"skip: " + problem, "", false, ""};
    }
  }
  if (c.unprivileged) return split(test_support::run_unprivileged(run));
  return split(c.hosts.empty() ? run() : with_hosts(dir, c.hosts, run));
}

Said DoctorHarness::check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Said said = examine(c);
  if (said.text.starts_with("skip: ")) {
    std::printf("%s: skipped, %s\n", c.name.c_str(), said.text.c_str() + 6);
    return said;
  }
  const auto document = json::read_document(said.json);
  EXPECT_TRUE(document) << said.text << said.json;
  if (!document) return said;
  EXPECT_EQ(document->find("version")->as_u64(), 2U);
  const json::Value* found = step_named(*document, c.step);
  EXPECT_NE(found, nullptr) << said.text;
  if (found == nullptr) return said;
  std::string words(found->find("summary")->as_string());
  for (const json::Value& detail : found->find("details")->items()) {
    words += "\n" + std::string(detail.as_string());
  }
  const std::string advice = text_of(found->find("advice"));
  EXPECT_EQ(found->find("verdict")->as_string(), doctor::verdict_word(c.verdict)) << said.text;
  EXPECT_NE(words.find(c.words), std::string::npos) << said.text;
  EXPECT_NE(advice.find(c.advice), std::string::npos) << said.text;
  for (const std::string& more : c.more_advice) {
    EXPECT_NE(advice.find(more), std::string::npos) << more << "\n" << said.text;
  }
  if (!c.cause.empty()) {
    EXPECT_EQ(text_of(found->find("facts")->find("cause")), c.cause) << said.text;
  }
  // The report as a whole: its verdict, the first problem named in the text as in the JSON.
  std::string first_problem;
  std::string json_steps;
  for (const json::Value& step : document->find("steps")->items()) {
    const std::string verdict = text_of(step.find("verdict"));
    if (verdict == "problem" && first_problem.empty()) first_problem = text_of(step.find("name"));
    json_steps += verdict + " " + text_of(step.find("name")) + "\n";
    check_advice(step);
  }
  EXPECT_EQ(text_steps(said.text), json_steps) << said.text;
  check_steps(*document);
  EXPECT_EQ(document->find("ok")->as_bool(), first_problem.empty()) << said.text;
  if (c.verdict == doctor::Verdict::Problem) {
    EXPECT_EQ(first_problem, c.step) << said.text;
  }
  EXPECT_NE(said.text.find(first_problem.empty() ? std::string("result: no problem found\n")
                                                 : "result: the first problem is at the step '" +
                                                       first_problem + "'"),
            std::string::npos)
      << said.text;
  // No secret, nothing a terminal obeys, nothing unbounded.
  for (const std::string& secret : {kKey, kProxyPassword, kUrlPassword}) {
    EXPECT_EQ(said.text.find(secret), std::string::npos) << said.text;
    EXPECT_EQ(said.json.find(secret), std::string::npos) << said.json;
  }
  EXPECT_EQ(obeyed_byte(said.text), "") << said.text;
  EXPECT_EQ(obeyed_byte(said.json), "") << said.json;
  EXPECT_TRUE(util::is_valid_utf8(said.json));
  EXPECT_LT(said.text.size(), 32U * 1024) << said.text.substr(0, 4096);
  // `tervalin account status` against the same: it fails where the doctor finds a problem, and
  // works where the doctor finds none and a key is stored.
  const json::Value* configuration = step_named(*document, "configuration");
  const json::Value* key_stored =
      configuration != nullptr ? configuration->find("facts")->find("key_stored") : nullptr;
  if (!first_problem.empty()) {
    EXPECT_FALSE(said.account_ok) << said.account << "\n" << said.text;
  } else if (key_stored != nullptr && key_stored->is_bool() && key_stored->as_bool()) {
    EXPECT_TRUE(said.account_ok) << said.account << "\n" << said.text;
  }
  return said;
}

}  // namespace doctor_test
