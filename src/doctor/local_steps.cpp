// The steps before the network. Each first records its facts (the file and what reading it
// gave, the base URL and what parsing it gave, the proxy variables), then takes the most
// specific cause that the facts show; a lesser cause beside it becomes a detail.
#include "doctor/local_steps.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli/grammar.hpp"
#include "cli/suggest.hpp"
#include "client.hpp"
#include "doctor/secrets.hpp"
#include "http/client.hpp"
#include "http/proxy.hpp"
#include "output.hpp"
#include "service.hpp"
#include "util/file.hpp"
#include "util/path_walk.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

using service::kEndpoints;

// Both Source::Default and Source::None end in the default branch, so the caller's `otherwise`
// must read well for a value that nobody gave.
std::string why(cli::Source source, std::string_view flag, std::string_view variable,
                std::string_view otherwise) {
  switch (source) {
    case cli::Source::CommandLine:
      return "given with " + std::string(flag);
    case cli::Source::Env:
      return "from " + std::string(variable);
    default:
      return std::string(otherwise);
  }
}

std::string_view source_word(cli::Source source) {
  switch (source) {
    case cli::Source::CommandLine:
      return "command line";
    case cli::Source::Env:
      return "environment";
    default:
      return "default";
  }
}

// getpwuid() returns a pointer to storage that a later call may overwrite, so the name is copied
// into the result at once. A user id without an entry is shown as its number.
std::string owner_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
// "0644". The largest value, 7777, needs four digits and a terminator, so the buffer has room.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// The modes passed here come from stat(), which follows links, so a symbolic link is described as
// the kind of thing it points to.
std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "other";
}

constexpr std::string_view kStoreAdvice =
    "`tervalin watch request` stores the key the service hands out; "
    "`tervalin auth import-key KEY` stores yours";

// The causes a step's facts show, the most specific kept: a problem over a warning, and the
// first found among equals; the others become details.
class Judgement {
 public:
  // Takes causes in the order in which a step finds them, so that order decides between equals. A
  // cause that loses keeps only its summary; its advice and details are dropped. With a missing
  // key (warning), then a file readable by others (warning), then a planted link (problem), the
  // link becomes the cause and the other two become details.
  void consider(Cause cause) {
    // The summary identifies a cause. Several endpoints that go through the same unsupported proxy
    // each report it, and this keeps one of them.
    const bool known = (best_ && best_->summary == cause.summary) ||
                       std::find(lesser_.begin(), lesser_.end(), cause.summary) != lesser_.end();
    if (known) return;
    // Compares the enumerators' numeric values, so the ranking depends on their order in Verdict.
    // Equal values leave the earlier cause in place.
    if (best_ && static_cast<int>(cause.verdict) <= static_cast<int>(best_->verdict)) {
      lesser_.push_back(cause.summary);
      return;
    }
    // The former best is overtaken, not forgotten: its summary joins the details before the new
    // cause replaces it.
    if (best_) lesser_.push_back(best_->summary);
    best_ = std::move(cause);
  }
  // Moves the collected lines and the cause out, so it is to be called once, after the last
  // consider(). With nothing considered, the step stays as it was.
  void apply_to(Step& step) {
    for (std::string& line : lesser_) step.details.push_back(std::move(line));
    if (best_) apply(step, std::move(*best_));
  }

 private:
  std::optional<Cause> best_;
  std::vector<std::string> lesser_;
};

// --- The configuration file --------------------------------------------------------------------

// The first ancestor of `path` that exists but is no directory (a file where the path needs
// one), if any.
std::optional<std::string> file_in_the_way(const std::string& path) {
  std::optional<std::string_view> dir = util::parent_dir(path);
  std::optional<std::string> found;
  // Goes from the parent directory up towards the root. For /a/b/c/d.json where /a/b is a file,
  // stat() fails for /a/b/c, finds the file at /a/b and then passes /a, which is a directory.
  // Nothing can exist below a file, so at most one ancestor matches.
  while (dir && !dir->empty()) {
    struct stat st {};
    // stat() needs a terminated string, which a view of part of the path is not.
    const std::string here(*dir);
    if (::stat(here.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) found = here;
    dir = util::parent_dir(*dir);
  }
  return found;
}

// The path's file cannot be looked at: why, and what to do.
Cause unreachable_path(const std::string& path, int error) {
  const std::string shown = config::path_text(path);
  // ENOTDIR means that some part before the last is not a directory. The advised commands depend
  // on their order: for /a/b/c.json with a file at /a/b, the file is first renamed to /a/b.json,
  // which frees the name for mkdir -p /a/b, and is then moved to /a/b/c.json.
  if (error == ENOTDIR) {
    const std::string in_the_way = file_in_the_way(path).value_or(shown);
    const std::string it = config::path_text(in_the_way);
    return Cause{"configuration.file_in_path", Verdict::Problem,
                 it + " is a file, where the path " + shown + " needs a directory",
                 "if it is a configuration file, move it to where tervalin looks for it: mv " + it +
                     " " + it + ".json && mkdir -p " + config::path_text(*util::parent_dir(path)) +
                     " && mv " + it + ".json " + shown + "; otherwise move it out of the way"};
  }
  if (error == EACCES) {
    return Cause{"configuration.path_not_searchable", Verdict::Problem,
                 "a directory on the way to " + shown + " cannot be looked into (" +
                     util::os_error_text(error) + ")",
                 "let yourself into the directories of the path (chmod u+x), or keep the file "
                 "elsewhere (--config or TERVALIN_CONFIG_PATH)"};
  }
  if (error == ELOOP) {
    return Cause{"configuration.link_loop", Verdict::Problem,
                 shown + " is a loop of symbolic links",
                 "make the link point at a file: ln -sfn FILE " + shown};
  }
  // What is left has no advice of its own, so the system's error text serves as the summary.
  return Cause{"configuration.unreachable", Verdict::Problem, util::os_error_text(error),
               "check the path " + shown};
}

// Why a file that is there does not read: by the error number or the reader's text.
Cause unreadable(const std::string& path, const struct stat& st, const util::Error& error) {
  const std::string shown = config::path_text(path);
  // The tests run from the surest evidence to the weakest: the error number, then the kind of
  // file, then its content. The content is read again only when the earlier tests did not settle
  // the matter.
  if (error.code == EACCES) {
    // The effective user id is compared, as that is the one the system checks for file access. It
    // also decides the advice, because chmod works only for the owner or root.
    const bool mine = st.st_uid == ::geteuid();
    return Cause{
        "configuration.unreadable", Verdict::Problem,
        "tervalin cannot read the file: " + error.message.substr(error.message.rfind(": ") + 2) +
            " (mode " + mode_text(st.st_mode) + ")",
        mine ? "let yourself read and write it, and no one else: chmod 600 " + shown
             : "the file belongs to " + owner_name(st.st_uid) +
                   ", so only they (or root) can let you read it; keep your own key in a "
                   "file of yours (--config or TERVALIN_CONFIG_PATH)"};
  }
  if (error.code == EFBIG) {
    return Cause{"configuration.too_large", Verdict::Problem, error.message,
                 "a configuration file is five short lines: this is another file; give the right "
                 "one with --config"};
  }
  // Comes before the second read, so that only regular files are read again below.
  if (!S_ISREG(st.st_mode)) {
    return Cause{
        "configuration.not_a_file", Verdict::Problem,
        shown + " is a " + std::string(kind_of(st.st_mode)) + ", not a file: " + error.message,
        "give the path of the configuration file itself (--config or "
        "TERVALIN_CONFIG_PATH)"};
  }
  // This read serves only to tell the causes apart. If it fails, the two tests that use the text
  // are passed over and the reader's error message alone decides.
  auto text = util::read_file(path);
  // A byte-order mark is itself valid UTF-8 and is not white space, so neither of the later tests
  // would recognise it; the file would be reported as broken JSON with nothing visibly wrong in an
  // editor.
  if (text && text->starts_with("\xEF\xBB\xBF")) {
    return Cause{"configuration.byte_order_mark",
                 Verdict::Problem,
                 error.message,
                 "save the file as UTF-8 without a byte-order mark, or remove its first three "
                 "bytes: sed -i '1s/^\\xEF\\xBB\\xBF//' " +
                     shown,
                 {"the file starts with a UTF-8 byte-order mark (EF BB BF), which is not JSON"}};
  }
  // Depends on the wording of the reader's message: if that text changes, such a file falls
  // through to the general JSON cause.
  if (error.message.find("valid UTF-8") != std::string::npos) {
    return Cause{"configuration.not_utf8", Verdict::Problem, error.message,
                 "save the file as UTF-8: keys and URLs are plain ASCII, so an editor's other "
                 "encoding is the cause"};
  }
  // The four characters are JSON's white space. A file of zero bytes also gives npos, so it counts
  // as empty just as one with a lone line end does.
  if (text && text->find_first_not_of(" \t\r\n") == std::string::npos) {
    return Cause{"configuration.empty", Verdict::Problem, error.message,
                 "the file is empty: import the key (tervalin auth import-key KEY), or let "
                 "`tervalin watch request` store one"};
  }
  return Cause{"configuration.not_json", Verdict::Problem, error.message,
               "repair the file where the error says: it is one JSON object with the members "
               "base_url, account_id and api_key, each a string or null (tervalin reads strict "
               "JSON); the key in it stays as it is"};
}

// What the stored key would do as a request's header value.
std::optional<Cause> key_problem(const std::string& key) {
  // Must come first: front() and back() below are undefined for an empty string.
  if (key.empty()) {
    return Cause{"configuration.empty_key", Verdict::Problem, "the stored API key is empty",
                 "import the key again: tervalin auth import-key KEY"};
  }
  // The whole header value is tested, prefix included, as it would be sent. This problem comes
  // before the white-space warning because only one cause is returned for a key.
  if (!http::valid_header_value("Bearer " + key)) {
    return Cause{"configuration.key_with_control", Verdict::Problem,
                 "the stored API key holds a control character or a line end, so it cannot be "
                 "sent (\"builder error\", \"invalid api key\")",
                 "import the key again without it: tervalin auth import-key KEY"};
  }
  if (key.front() == ' ' || key.front() == '\t' || key.back() == ' ' || key.back() == '\t') {
    return Cause{"configuration.key_with_white_space", Verdict::Warning,
                 "the stored API key starts or ends with white space, which the service will "
                 "not know as part of a key",
                 "import the key again without it: tervalin auth import-key KEY"};
  }
  return std::nullopt;
}

// Who may read the key.
std::optional<Cause> access_problem(const struct stat& st, const std::string& path) {
  // 044 covers the read bits of the group and of all others. Mode 0640 leaves 040 and gives a
  // warning; 0600 leaves 0 and gives none.
  if ((st.st_mode & 044) == 0) return std::nullopt;
  if (st.st_uid == ::geteuid()) {
    return Cause{"configuration.readable_by_others", Verdict::Warning,
                 "others than its owner can read the key", "chmod 600 " + config::path_text(path)};
  }
  return Cause{"configuration.readable_by_others", Verdict::Warning,
               "others than its owner can read the key",
               "the file belongs to " + owner_name(st.st_uid) +
                   ", so only they (or root) can change who reads it; keep your own key in a "
                   "file of yours (--config or TERVALIN_CONFIG_PATH)"};
}

// A symbolic link on the way that another user planted: tervalin reads through it, but no
// save ever goes through it.
std::optional<Cause> planted_link(Step& step, const std::string& path) {
  auto entry = util::resolve_entry(path);
  // Only the planted-link error counts here; another failure to resolve the path leaves the fact
  // false and gives no cause.
  const bool planted = !entry && util::is_planted_link(entry.error());
  // Recorded before the early return, so the fact also says false when there is no such link.
  step.facts.set("planted_link", planted);
  if (!planted) return std::nullopt;
  return Cause{"configuration.planted_link",
               Verdict::Problem,
               "tervalin saves nothing through a symbolic link that another user put in a "
               "directory that others can write",
               "remove the link if you did not make it, and keep your key in a file of yours "
               "(--config or TERVALIN_CONFIG_PATH)",
               {entry.error().message}};
}

void stat_facts(Step& step, const struct stat& st) {
  step.details.push_back("owner " + owner_name(st.st_uid) + ", mode " + mode_text(st.st_mode));
  step.facts.set("exists", true);
  step.facts.set("kind", kind_of(st.st_mode));
  step.facts.set("mode", mode_text(st.st_mode));
  step.facts.set("owner", owner_name(st.st_uid));
  step.facts.set("owner_uid", std::uint64_t{st.st_uid});
  step.facts.set("owned_by_you", st.st_uid == ::geteuid());
}

// A path that names nothing: nothing stored yet, a link to nothing, or a path that cannot be.
void missing(Step& step, const std::string& path, int error, Judgement& judgement) {
  step.facts.set("exists", false);
  step.facts.set("error", util::os_error_text(error));
  struct stat link {};
  // stat() followed the link and found nothing, while lstat() looks at the link itself. Both
  // results together mean that the last part of the path is a link without a target. The error
  // comes in as an argument because lstat() may change errno.
  if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    judgement.consider(
        Cause{"configuration.dangling_link", Verdict::Warning,
              "the path is a symbolic link to nothing: nothing is stored yet",
              "the first save creates the file the link points to; " + std::string(kStoreAdvice)});
    return;
  }
  if (error != ENOENT) return judgement.consider(unreachable_path(path, error));
  judgement.consider(Cause{"configuration.no_file", Verdict::Warning,
                           "no file there: nothing is stored yet (the first `tervalin watch "
                           "request` needs none)",
                           std::string(kStoreAdvice)});
}

}  // namespace

// Works from the path to the file and then to its content: an unresolved path or a failed stat()
// ends the step early. `stored` is assigned only when the file was read and parsed, and is
// otherwise left as the caller passed it. Later findings go through one Judgement, so several can
// be reported while one becomes the step's cause.
Step configuration(const Inputs& inputs, std::optional<config::StoredConfig>& stored) {
  Step step = step_of(StepId::Configuration);
  step.facts.set("source", source_word(inputs.config_source));
  auto path = config::resolve_config_path(inputs.config, inputs.env);
  if (!path) {
    apply(step, Cause{"configuration.no_home", Verdict::Problem, path.error().message,
                      "set HOME, or name the file with --config or TERVALIN_CONFIG_PATH"});
    return step;
  }
  step.facts.set("path", config::path_text(*path));
  // Kept apart from step.summary, because applying a cause can replace that one and this line must
  // then survive as a detail.
  const std::string summary =
      config::path_text(*path) + " (" +
      why(inputs.config_source, "--config", "TERVALIN_CONFIG_PATH", "the default, under HOME") +
      ")";
  step.summary = summary;
  Judgement judgement;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // errno is handed over straight after stat(), before another call can change it.
    missing(step, *path, errno, judgement);
    judgement.apply_to(step);
    // No comparison is needed here, unlike at the end: missing() reports a cause on each of its
    // paths.
    step.details.insert(step.details.begin(), summary);
    return step;
  }
  stat_facts(step, st);
  auto read = config::read_config(*path);
  if (!read) {
    step.facts.set("error", read.error().message);
    Cause cause = unreadable(*path, st, read.error());
    // The id is read before the cause is moved away on the next line. This fact exists only when
    // reading failed.
    step.facts.set("byte_order_mark", cause.id == "configuration.byte_order_mark");
    judgement.consider(std::move(cause));
  } else {
    stored = *read;
    step.facts.set("key_stored", stored->api_key.has_value());
    // The stored URL may hold a user name or password, so it is shown without them.
    step.facts.set("base_url_stored", stored->base_url
                                          ? json::Value(without_credentials(*stored->base_url))
                                          : json::Value());
    if (!stored->api_key) {
      judgement.consider(Cause{"configuration.no_key", Verdict::Warning,
                               "no API key is stored: `tervalin account status` refuses to run "
                               "(the first `tervalin watch request` needs none)",
                               std::string(kStoreAdvice)});
    } else {
      step.details.push_back("a key is stored: " + output::preview_api_key(*stored->api_key));
      if (auto problem = key_problem(*stored->api_key)) judgement.consider(std::move(*problem));
    }
  }
  // The access and link checks also run for a file that did not read, as its mode and its path
  // matter all the same. Coming last, they lose to an earlier cause of equal weight.
  if (auto problem = access_problem(st, *path)) judgement.consider(std::move(*problem));
  if (auto problem = planted_link(step, *path)) judgement.consider(std::move(*problem));
  judgement.apply_to(step);
  // An unchanged summary means that no cause was applied, and adding the line then would say the
  // same thing twice.
  if (step.summary != summary) step.details.insert(step.details.begin(), summary);
  return step;
}

namespace {

// --- The base URL -----------------------------------------------------------------------------

// What is wrong with a base URL that is no http or https URL with a host, and how it would be
// right.
Cause unusable_base_url(std::string_view text, const util::Result<url::Url>& parsed) {
  const std::string shown = without_credentials(text);
  const std::string advice_tail =
      " (--base-url, or TERVALIN_BASE_URL); the service's is " + std::string(cli::kDefaultBaseUrl);
  if (!parsed &&
      parsed.error().code == static_cast<int>(url::ParseError::MissingSchemeNonRelativeUrl)) {
    return Cause{"base_url.no_scheme", Verdict::Problem,
                 "the base URL " + shown + " has no scheme (tervalin says \"builder error\")",
                 "write it whole: https://" + shown + advice_tail};
  }
  if (!parsed) {
    return Cause{"base_url.does_not_parse", Verdict::Problem,
                 "the base URL " + shown + " does not parse: " + parsed.error().message +
                     " (tervalin says \"builder error\")",
                 "give a base URL such as " + std::string(cli::kDefaultBaseUrl) + advice_tail};
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    const std::string scheme = parsed->scheme();
    const std::string known[] = {"http", "https"};
    const auto hints = cli::similar_names(scheme, known, cli::CaseRule::Ignore);
    std::string advice = "tervalin speaks http and https only";
    if (!hints.empty()) {
      const std::string& hint = hints.back();  // the most similar
      advice = "write " + hint + ":// (tervalin speaks http and https only): " + hint +
               shown.substr(std::min(shown.size(), scheme.size()));
    }
    return Cause{"base_url.scheme", Verdict::Problem,
                 "the base URL's scheme is \"" + scheme +
                     "\", not http or https (tervalin says \"builder error\")",
                 advice + advice_tail};
  }
  // With parsing and scheme accepted, the host is the remaining condition of the caller's check.
  return Cause{"base_url.no_host", Verdict::Problem,
               "the base URL " + shown + " has no host (tervalin says \"builder error\")",
               "give a base URL such as " + std::string(cli::kDefaultBaseUrl) + advice_tail};
}

}  // namespace

// Appends one URL for each endpoint in the order of kEndpoints, so `urls` should come in empty;
// proxy() pairs the two lists by index. On failure the list is emptied, so the caller gets a URL
// for every endpoint or none at all.
Step base_url(const Inputs& inputs, std::vector<url::Url>& urls) {
  Step step = step_of(StepId::BaseUrl);
  const auto base = url::Url::parse(inputs.base_url);
  const std::string shown_url = without_credentials(inputs.base_url);
  step.summary = shown_url + " (" +
                 why(inputs.base_url_source, "--base-url", "TERVALIN_BASE_URL", "the default") +
                 ")";
  step.facts.set("source", source_word(inputs.base_url_source));
  step.facts.set("url", shown_url);
  step.facts.set("parse_error", base ? json::Value() : json::Value(base.error().message));
  json::Value endpoints = json::Value::array();
  for (const service::Endpoint& endpoint : kEndpoints) {
    // Tests the joined URL, the one a request would use, instead of the base alone.
    auto url = url::Url::parse(client::join_url(inputs.base_url, endpoint.path));
    if (!url || !url->has_host() || (url->scheme() != "http" && url->scheme() != "https")) {
      step.details.push_back(step.summary);
      // The explanation gets the parse result of the base URL, not of the joined one, so it speaks
      // of the text the user gave.
      apply(step, unusable_base_url(inputs.base_url, base));
      // Endpoints before the failing one may already have been added; a partial list must not
      // reach the later steps.
      urls.clear();
      return step;
    }
    step.details.push_back(std::string(endpoint.method) + " " + url->without_credentials());
    json::Value entry = json::Value::object(2);
    entry.set("method", endpoint.method);
    entry.set("url", url->without_credentials());
    endpoints.push_back(std::move(entry));
    urls.push_back(std::move(*url));
  }
  step.facts.set("endpoints", std::move(endpoints));
  // The loop showed only that the joined URLs parse, so `base` is tested before it is used. A user
  // name or a password alone is enough.
  const bool credentials = base && (!base->username().empty() || !base->password().empty());
  step.facts.set("has_credentials", credentials);
  if (credentials) {
    step.details.push_back(step.summary);
    apply(step, Cause{"base_url.credentials", Verdict::Warning,
                      "the base URL holds a user name or password: tervalin does not send them, "
                      "and the next save stores them in the configuration file",
                      "leave credentials out of the base URL"});
  }
  return step;
}

namespace {

// --- The proxy ------------------------------------------------------------------------------

// Variables that are set but that tervalin cannot use, and lower-case ones that their
// upper-case twin shadows, in words.
void ignored_variables(Step& step, const util::EnvLookup& env) {
  json::Value ignored = json::Value::array();
  for (const std::string_view name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    // An unset variable is passed over without a word. One that is set is checked for UTF-8 first,
    // and is parsed only if it passes.
    const auto value = env(name);
    if (!value) continue;
    if (!util::is_valid_utf8(*value)) {
      step.details.push_back(std::string(name) + " is not UTF-8 and counts as unset");
    } else if (!http::parse_proxy(*value)) {
      step.details.push_back(std::string(name) +
                             " cannot be read as a proxy URL and counts as unset");
    } else {
      continue;
    }
    step.verdict = std::max(step.verdict, Verdict::Warning);
    // Each unusable variable gets its own detail and fact, but the advice names only the first.
    // With HTTPS_PROXY and ALL_PROXY both unreadable, two details appear and the advice is about
    // HTTPS_PROXY.
    if (step.advice.empty()) {
      step.advice = "unset " + std::string(name) +
                    ", or give it a proxy URL such as http://HOST:PORT (tervalin goes direct "
                    "where a variable cannot be read)";
    }
    ignored.push_back(json::Value(name));
  }
  step.facts.set("ignored_variables", std::move(ignored));
  json::Value shadowed = json::Value::array();
  for (const auto& [upper, lower] :
       {std::pair{"HTTPS_PROXY", "https_proxy"}, std::pair{"HTTP_PROXY", "http_proxy"},
        std::pair{"ALL_PROXY", "all_proxy"}}) {
    const auto big = env(upper);
    const auto small = env(lower);
    // A pair matters only when both are set, differ, and the upper-case one can be used. An
    // unusable upper-case variable counts as unset, so it shadows nothing and was already reported
    // above.
    if (!big || !small || *big == *small || !util::is_valid_utf8(*big) ||
        !http::parse_proxy(*big)) {
      continue;
    }
    // Shows the parsed address and not the raw value, which can hold a password. The lower-case
    // value has not been checked yet, so it may fail to parse here.
    const auto shown_proxy = [](const std::string& value) {
      const auto parsed = http::parse_proxy(value);
      return parsed ? parsed->address : std::string("a value that is no proxy URL");
    };
    step.details.push_back(std::string(lower) + " (" + shown_proxy(*small) + ") differs from " +
                           upper + " (" + shown_proxy(*big) + "): tervalin uses " + upper +
                           ", while curl and others use " + lower);
    step.verdict = std::max(step.verdict, Verdict::Warning);
    // Added to any earlier advice with "; ", so one step can advise on an unreadable variable and
    // on several differing pairs.
    step.advice += (step.advice.empty() ? "" : "; ") + std::string("set ") + upper + " and " +
                   lower + " to the same proxy, or unset one";
    shadowed.push_back(json::Value(lower));
  }
  step.facts.set("shadowed_variables", std::move(shadowed));
}

bool is_loopback(const url::Url& url) {
  const std::string host = http::net::bare_host(url.hostname());
  const auto address = http::net::ip_literal(host);
  if (address) return address->v6 ? host == "::1" : address->bytes[0] == 127;
  return http::net::is_localhost_name(host);
}

// "http, https, socks4, ... or socks5h": the kinds of proxy tervalin speaks.
std::string kinds_text() {
  std::string text;
  constexpr std::size_t rows = std::size(http::kProxyKinds);
  for (std::size_t k = 0; k < rows; ++k) {
    // The first row gets no separator and the last gets " or ", so three rows read "a, b or c".
    // Testing for the first row first keeps a single row free of " or ".
    text += k == 0 ? "" : (k + 1 == rows ? " or " : ", ");
    text += http::kProxyKinds[k].scheme;
  }
  return text;
}

// The way of one endpoint, and what is wrong with it.
std::string way_of(Judgement& judgement, const http::ProxyChoice& choice, const url::Url& url) {
  // The returned text describes the way, while a fault found on it goes to `judgement`. A direct
  // way has nothing to judge.
  if (!choice.proxy) return "direct (" + choice.reason + ")";
  // Tested before the loopback case: a proxy of an unknown kind is a problem wherever the service
  // is, and exempting the host is advised only for a proxy that could be used.
  if (choice.proxy->info() == nullptr) {
    judgement.consider(Cause{"proxy.unsupported", Verdict::Problem,
                             choice.proxy->address + " is no kind of proxy tervalin speaks",
                             "use a proxy of a kind tervalin speaks: " + kinds_text()});
  } else if (is_loopback(url)) {
    judgement.consider(Cause{"proxy.local_service_through_proxy", Verdict::Warning,
                             "the service is on this machine but its requests go through the proxy",
                             "exempt it: NO_PROXY=" + http::net::bare_host(url.hostname())});
  }
  return "through " + choice.proxy->address + " (" + choice.reason + ")";
}

}  // namespace

// Needs at least one URL, since ways.front() is read without a check, and no more than kEndpoints
// has, in the same order, because each way is labelled by its index. A list filled by a successful
// base_url() meets both conditions.
Step proxy(const Inputs& inputs, const std::vector<url::Url>& urls) {
  Step step = step_of(StepId::Proxy);
  const util::EnvLookup& env = inputs.env;
  const auto settings = http::ProxySettings::from_env(env);
  std::vector<std::string> ways;
  Judgement judgement;
  for (std::size_t k = 0; k < urls.size(); ++k) {
    const auto choice = settings.choose(urls[k]);
    ways.push_back(way_of(judgement, choice, urls[k]));
    // The facts describe the first endpoint only. If another one goes a different way, the details
    // below tell.
    if (k == 0) {
      step.facts.set("proxy", choice.proxy ? json::Value(choice.proxy->address) : json::Value());
      step.facts.set("reason", choice.reason);
      step.facts.set("variable", choice.proxy && !choice.proxy->variable.empty()
                                     ? json::Value(choice.proxy->variable)
                                     : json::Value());
      step.facts.set("user", choice.proxy && choice.proxy->username
                                 ? json::Value(util::to_utf8_lossy(*choice.proxy->username))
                                 : json::Value());
    }
  }
  step.summary = ways.front();
  // One line says it when every endpoint goes the same way.
  if (std::all_of(ways.begin(), ways.end(),
                  [&](const std::string& way) { return way == ways.front(); })) {
    step.details.push_back("every endpoint: " + ways.front());
  } else {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      step.details.push_back(std::string(kEndpoints[k].method) + " " +
                             std::string(kEndpoints[k].path) + ": " + ways[k]);
    }
  }
  // Runs before the judgement is applied, while the verdict and advice still owe nothing to a
  // cause of the way; that lets the two lines below save the variables' part by itself.
  ignored_variables(step, env);
  const Verdict variables = step.verdict;
  const std::string advice = step.advice;
  judgement.apply_to(step);
  // The variables' own warning stays beside a cause of the way.
  step.verdict = std::max(step.verdict, variables);
  // Puts the variables' advice back after that of the cause: with a local service behind a proxy
  // and an unreadable ALL_PROXY, it reads "exempt it: NO_PROXY=...; unset ALL_PROXY, ...". When no
  // cause was applied, the two texts are equal and nothing is added twice.
  if (!advice.empty() && step.advice != advice) {
    step.advice += (step.advice.empty() ? "" : "; ") + advice;
  }
  return step;
}

}  // namespace doctor
