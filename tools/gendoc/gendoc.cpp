// Writes tervalin's man page and shell completions from the grammar declaration itself, so
// that none of them can drift from the parser.
//
//   tervalin-gendoc man|bash|zsh|fish              tervalin's
//   tervalin-gendoc doctor-man|doctor-bash|...     tervalin-doctor's
//
// The file, in order:
//   the command tree's levels, global and own options
//   tervalin(1): roff text, options, synopsis, commands, environment, files and exit status,
//     troubleshooting, examples
//   the completions' shared parts: cases per level, choices of values, option names, paths
//   bash, zsh, fish
//   tervalin-doctor: its man page and completions (one command, options only)
//   main: which file to write
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"
#include "doctor/command_line.hpp"
#include "doctor/steps.hpp"

namespace {

using cli::CommandSpec;
using cli::OptionSpec;

// A node of the command tree, as the man page and completions see it. The path leaves out the
// root, so the root is the level whose path is empty, and callers test for that. The spec is
// borrowed: it points into the object behind cli::grammar() and is valid only as long as that
// object lives.
struct Level {
  std::vector<std::string_view> path;  // names below the root
  const CommandSpec* spec;
};

// Flattens the tree in preorder: a command is appended before its subcommands, and siblings keep
// their declared order. A root with auth, which in turn has show, gives the paths "", "auth" and
// "auth show". The order shows in the man page and in the order of the case arms.
void walk(const CommandSpec& spec, const std::vector<std::string_view>& path,
          std::vector<Level>& out) {
  out.push_back(Level{path, &spec});
  for (const CommandSpec& sub : spec.subcommands) {
    // A copy per child, so that one sibling's name does not end up in the path of the next.
    auto next = path;
    next.push_back(sub.name);
    walk(sub, next, out);
  }
}

std::vector<Level> levels() {
  std::vector<Level> out;
  walk(cli::grammar(), {}, out);
  return out;
}

// Looks at the root's options alone, while own_options() drops global options at whatever level it
// is given. A global option therefore has to be declared on the root to show up in the man page
// and in the word lists of the levels.
std::vector<const OptionSpec*> globals() {
  std::vector<const OptionSpec*> out;
  for (const OptionSpec& option : cli::grammar().options) {
    if (option.global) out.push_back(&option);
  }
  return out;
}

// The complement of globals(): at the root the two lists split the options without overlap, so
// callers can put one after the other and name no option twice. The pointers lead into
// spec.options and must not outlive it.
std::vector<const OptionSpec*> own_options(const CommandSpec& spec) {
  std::vector<const OptionSpec*> out;
  for (const OptionSpec& option : spec.options) {
    if (!option.global) out.push_back(&option);
  }
  return out;
}

// An empty path gives an empty string, which is also the value that `path` starts with in the
// generated bash and zsh scripts, so the root needs no special case there.
std::string joined(const std::vector<std::string_view>& path, std::string_view separator) {
  std::string out;
  for (const auto name : path) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// roff: a leading dot or quote would start a request; backslashes and hyphens are escaped.
std::string roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // The prefix \& prints nothing but keeps the line from starting with a control character:
  // ".gov.tr" becomes "\&.gov.tr". Only the start of the whole text is guarded, not what follows a
  // line feed inside it, so text whose later lines may start with a dot has to come in line by
  // line, as doctor_man() does with its description.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Builds the sentences that follow from an option's declaration, in a fixed order. A required
// option with the choices a and b gives "Required. Possible values: a, b.". The result is empty
// when nothing applies, and man_option() has a substitute text for that. It is plain text: the
// caller passes it through roff().
std::string option_details(const OptionSpec& option) {
  std::string text;
  // The space goes before a part and only when something is already there, so the text neither
  // starts nor ends with one, whichever parts are left out.
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (option.required) add("Required.");
  if (option.repeatable) add("May be repeated.");
  if (!option.env.empty()) add("Environment variable: " + std::string(option.env) + ".");
  if (option.default_text) add("Default: " + std::string(*option.default_text) + ".");
  if (!option.choices.empty()) {
    std::string values;
    for (const auto choice : option.choices)
      values += (values.empty() ? "" : ", ") + std::string(choice);
    add("Possible values: " + values + ".");
  }
  if (option.type == cli::ValueType::Unsigned) add("An unsigned 64-bit decimal integer.");
  if (option.type == cli::ValueType::Path) add("A file path; must not be empty.");
  return text;
}

// Prints a value name without looking at the option's type, so it suits options that take a value.
// The doctor's flags are handled in doctor_man() instead.
void man_option(const OptionSpec& option) {
  std::printf(".TP\n\\fB\\-\\-%s\\fR \\fI%s\\fR\n", roff(option.name).c_str(),
              roff(option.value_name).c_str());
  const std::string details = option_details(option);
  // The string that roff() returns here is a temporary; it lives until the end of the whole printf
  // statement, so the pointer from c_str() stays valid while it is printed.
  std::printf("%s\n", details.empty() ? "Optional text." : roff(details).c_str());
}

void man_synopsis() {
  std::printf(".SH SYNOPSIS\n");
  for (const Level& level : levels()) {
    // A level with subcommands is a group and gets no line of its own; only the leaves are listed
    // as commands to run.
    if (!level.spec->subcommands.empty()) continue;
    std::printf(".B tervalin %s\n", roff(joined(level.path, " ")).c_str());
    std::printf("[\\fIOPTIONS\\fR]");
    for (const OptionSpec* option : own_options(*level.spec)) {
      // Required options are spelled out in the synopsis line; the others are covered by the
      // [OPTIONS] printed before them.
      if (option->required) {
        std::printf(" \\fB\\-\\-%s\\fR \\fI%s\\fR", roff(option->name).c_str(),
                    roff(option->value_name).c_str());
      }
    }
    for (const auto& positional : level.spec->positionals) {
      std::printf(" \\fI%s\\fR", roff(positional.value_name).c_str());
    }
    // roff fills lines, so without .br the synopses of successive commands would run together into
    // one paragraph.
    std::printf("\n.br\n");
  }
  std::printf(".B tervalin\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n");
}

void man_commands() {
  std::printf(".SH COMMANDS\n");
  for (const Level& level : levels()) {
    if (!level.spec->subcommands.empty()) continue;
    const std::string path = joined(level.path, " ");
    std::printf(".SS \"tervalin %s\"\n", roff(path).c_str());
    std::printf("%s\n", roff(level.spec->summary).c_str());
    for (const auto& positional : level.spec->positionals) {
      // The two literals are already in roff form, with \- for a hyphen, and are printed as they
      // are. Passing them through roff() would make their backslashes visible.
      std::printf(".TP\n\\fI%s\\fR\n%s\n", roff(positional.value_name).c_str(),
                  positional.required ? "Required. A value starting with \\- is given after \\-\\-."
                                      : "Optional.");
    }
    for (const OptionSpec* option : own_options(*level.spec)) man_option(*option);
  }
  // Global options are described once here rather than under each command, which is why the loop
  // above asks for own_options() only.
  std::printf(".SH OPTIONS\nThese options are accepted after any command name.\n");
  for (const OptionSpec* option : globals()) man_option(*option);
  std::printf(
      ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrints the help of the command it follows.\n");
  std::printf(
      ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrints the version (directly after "
      "\\fBtervalin\\fR only).\n");
}

void man_environment() {
  std::printf(".SH ENVIRONMENT\n");
  // This table is typed in by hand, not taken from the grammar, so a change in what the program
  // reads from its environment has to be repeated here. The texts are plain; roff() escapes them
  // in the loop below, for instance the hyphens of --base-url.
  const std::pair<const char*, const char*> variables[] = {
      {"TERVALIN_BASE_URL", "The service's base URL when --base-url is not given."},
      {"TERVALIN_CONFIG_PATH",
       "The configuration file when --config is not given; must not be empty."},
      {"HOME", "The default configuration file lives under it."},
      {"HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY",
       "Proxies, upper case before lower case: http, https, socks4, socks4a, socks5, socks5h "
       "(socks means socks5); a proxy of any other kind makes the request fail. A proxy is "
       "used for local hosts too. NO_PROXY lists what is reached directly: host names (each "
       "also covers its subdomains; a leading dot allowed), * (every host name, but no IP "
       "address), IP addresses and CIDR ranges."},
      {"REQUEST_METHOD", "When set, no proxy is used."},
      {"NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM, CI", "Colour of help and usage errors."},
  };
  for (const auto& [name, text] : variables) {
    std::printf(".TP\n.B %s\n%s\n", roff(name).c_str(), roff(text).c_str());
  }
  std::printf(
      ".PP\n%s\n",
      roff("Nothing else is read: TLS trusts only the public roots compiled into tervalin, which "
           "are Mozilla's root store as Firefox applies it: the roots Mozilla trusts for server "
           "authentication, a certificate issued after a root's distrust date refused (the "
           "Entrust and AffirmTrust roots after 2024-11-30, GLOBALTRUST 2020 after 2024-06-30), "
           "and the TUBITAK Kamu SM root limited to the names NSS allows it (.gov.tr, .edu.tr "
           "and seven more). The system's certificate store, SSL_CERT_FILE, SSL_CERT_DIR and "
           "OpenSSL's configuration are never read.")
          .c_str());
}

void man_files_and_status() {
  std::printf(
      ".SH FILES\n.TP\n.I ~/.config/tervalin/client.json\n%s\n",
      roff("The stored base URL, account id and API key, as a JSON object. A new file is created "
           "with mode 0600; an existing one keeps its owner, group and mode, and is replaced "
           "atomically (or written in place where a replacement could not keep them). The key "
           "is written only into a regular file, and never into one that another user may "
           "have planted: owned by neither you nor the directory's owner, in a directory that "
           "others can write.")
          .c_str());
  std::printf(
      ".SH EXIT STATUS\n.TP\n.B 0\nSuccess, help or version.\n.TP\n.B 1\n%s\n.TP\n.B 2\n%s\n",
      roff("The command failed; the error line is on standard error.").c_str(),
      roff("The command line was rejected; a usage error is on standard error.").c_str());
  std::printf(".SH DIAGNOSTICS\n%s\n",
              roff("An error line is the error text and one line feed, with no prefix, "
                   "for example: no stored api key; run `tervalin watch request`, "
                   "`tervalin qa request`, or `tervalin auth import-key` first")
                  .c_str());
  std::printf(".SH OUTPUT FOR SCRIPTS\n%s\n",
              roff("On success, exactly one JSON document on standard output: two-space "
                   "indentation, object members in ascending order of their names, one line "
                   "feed at the end, an API key only as its preview. On failure, nothing on "
                   "standard output. On a terminal, control characters in JSON strings and in "
                   "the error line are shown as \\u00XX escapes; pipes and files get the bytes "
                   "unchanged.")
                  .c_str());
}

void man_troubleshooting() {
  std::printf(
      ".SH TROUBLESHOOTING\n%s\n",
      roff("tervalin-doctor(1) runs each step of a request as tervalin would and says in words "
           "which one fails. What the short error texts can mean:")
          .c_str());
  const std::pair<const char*, const char*> troubles[] = {
      {"error sending request",
       "No reply head: a name that does not resolve, a refused or silent connection, a proxy "
       "from the environment that fails (also for 127.0.0.1 and localhost; exempt them with "
       "NO_PROXY), a certificate that does not chain to the compiled-in public roots, names "
       "another host or has expired, a head that is not HTTP/1.1, or no head within 30 "
       "seconds."},
      {"error decoding response body",
       "The body broke off, was framed wrongly, or took longer than 30 seconds."},
      {"parse json response (status N)",
       "A reply came whose body is not JSON, quoted after body=: a network's login page (a "
       "captive portal), a proxy's or gateway's HTML error page (502, 503, 504), a base URL "
       "whose path leads to a web site instead of the service, or an empty reply."},
      {"builder error",
       "The base URL is not an http or https URL with a host, or the stored key holds a "
       "control character or a line end (account status says: invalid api key). Import the "
       "key again without stray white space."},
  };
  for (const auto& [text, meaning] : troubles) {
    std::printf(".TP\n.B %s\n%s\n", roff(text).c_str(), roff(meaning).c_str());
  }
}

void man_examples() {
  // Between .nf and .fi roff keeps the line breaks as given, so each example stays on its own
  // line. The examples go through roff() one at a time because it guards only the start of what it
  // gets.
  std::printf(".SH EXAMPLES\n.nf\n");
  const char* examples[] = {
      "tervalin watch request --url https://shop.example/item --mode html --expect 'In stock'",
      ("tervalin qa request --site https://shop.example --path / --path /pricing --focus "
       "visual-copy"),
      "tervalin account status",
      "tervalin auth import-key tv_live_0123456789abcdef --account-id acct_123",
      "tervalin auth show",
      "TERVALIN_BASE_URL=http://127.0.0.1:8080 tervalin account status",
      "NO_PROXY=127.0.0.1 tervalin --base-url http://127.0.0.1:8080 account status",
  };
  for (const char* example : examples) std::printf("%s\n", roff(example).c_str());
  // .fi has to come before the next section, or the text after it would stay unfilled. .BR sets
  // its arguments in turn in bold and roman and joins them without a space, which gives
  // "tervalin-doctor(1)".
  std::printf(".fi\n.SH SEE ALSO\n.BR tervalin\\-doctor (1)\n");
}

// The date on the man pages (YYYY-MM-DD): the build's, given on the command line.
std::string page_date;

// Prints the sections in the order in which they appear on the page. .TH has to be the first
// request, since it sets up the page header that the man macros rely on. page_date must have been
// set before the call, which main() does.
void man() {
  const CommandSpec& root = cli::grammar();
  std::printf(".TH TERVALIN 1 \"%s\" \"tervalin %s\" \"User Commands\"\n", page_date.c_str(),
              std::string(cli::kVersion).c_str());
  std::printf(
      ".SH NAME\ntervalin \\- %s\n",
      roff("command-line client for the hosted tervalin service's page watches and site QA runs")
          .c_str());
  man_synopsis();
  std::printf(".SH DESCRIPTION\n%s\n.PP\n", roff(root.about).c_str());
  std::printf(
      "%s\n",
      roff("Every successful command prints one JSON document, pretty-printed with two-space "
           "indentation and followed by one line feed, on standard output. A failed command "
           "prints one error line on standard error and nothing on standard output.")
          .c_str());
  man_commands();
  man_environment();
  man_files_and_status();
  man_troubleshooting();
  man_examples();
}

// The completion scripts share one shape: find the command path among the words typed so far
// (skipping options and their values), then offer that level's subcommands and options, the
// value set of the option being completed, or files for --config.
std::string level_cases(const char* indent, const char* format_level, const char* format_end) {
  // format_level is used as a printf format and must hold exactly three %s, for the indent, the
  // path and the words, in that order. With the bash format, a level x with the subcommands a and
  // b and one global option g gives the arm "x") candidates="a b help --g --help -h" ;;.
  std::string out;
  for (const Level& level : levels()) {
    std::string words;
    for (const CommandSpec& sub : level.spec->subcommands) words += std::string(sub.name) + " ";
    // "help" is not a subcommand in the grammar, so it is added by hand wherever there are
    // subcommands to ask about. It is no command path either: in `help auth` the scripts pass over
    // the first word and go on to the path "auth".
    if (!level.spec->subcommands.empty()) words += "help ";
    for (const OptionSpec* option : own_options(*level.spec))
      words += "--" + std::string(option->name) + " ";
    // The version options are accepted only directly after the program name, so only the root,
    // whose path is empty, offers them.
    if (level.path.empty()) words += "--version -V ";
    for (const OptionSpec* option : globals()) words += "--" + std::string(option->name) + " ";
    words += "--help -h";
    // snprintf cuts the text at the buffer's size, so a level's whole arm, with its subcommands
    // and options, has to fit in 4095 characters.
    char buffer[4096];
    std::snprintf(buffer, sizeof buffer, format_level, indent, joined(level.path, " ").c_str(),
                  words.c_str());
    out += buffer;
  }
  out += format_end;
  return out;
}

std::string choices_cases(const char* format) {
  std::string out;
  for (const Level& level : levels()) {
    // Arms are chosen by option name alone, without the command path. If two levels declare the
    // same option, both arms are written and the shell takes the first, so options that share a
    // name need the same choices. Global options are covered too, since they are among the root's
    // options.
    for (const OptionSpec& option : level.spec->options) {
      if (option.choices.empty()) continue;
      std::string values;
      for (const auto choice : option.choices)
        values += (values.empty() ? "" : " ") + std::string(choice);
      char buffer[1024];
      // The format takes two %s, the option name and then its values separated by spaces. An
      // option mode with the choices a and b gives, in bash, an arm for --mode that completes from
      // "a b". The whole arm has to fit in 1023 characters.
      std::snprintf(buffer, sizeof buffer, format, std::string(option.name).c_str(),
                    values.c_str());
      out += buffer;
    }
  }
  return out;
}

// Every option ("--name") or subcommand name of the grammar once, each after a space.
std::string distinct_names(bool options) {
  std::vector<std::string> names;
  for (const Level& level : levels()) {
    std::vector<std::string> here;
    if (options) {
      for (const OptionSpec& option : level.spec->options)
        here.push_back("--" + std::string(option.name));
    } else {
      for (const CommandSpec& sub : level.spec->subcommands) here.emplace_back(sub.name);
    }
    // Several commands may declare the same name. The first occurrence is kept and the order of
    // discovery preserved, so the generated scripts come out the same for the same grammar.
    for (auto& name : here) {
      if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(std::move(name));
    }
  }
  std::string out;
  // The space before each name lets fish() append the result directly to `set -l value_options`;
  // with no names the command is still complete.
  for (const auto& name : names) out += " " + name;
  return out;
}

// The scripts look for " --name " with a space on both sides, so that --path is not found inside a
// longer name such as --path-x. The list holds the grammar's options without regard to type, so
// the scripts take the word after any of them as its value; --help and --version are not in it and
// swallow nothing.
std::string value_options() {
  return distinct_names(true) + " ";
}

// Shell `case` arms that recognise each command path below the root.
std::string path_cases() {
  std::string cases;
  for (const Level& level : levels()) {
    // The root needs no arm, since the scripts start with an empty path. The other arms match the
    // full path: with path "account" and the next word "status", the script looks up "account
    // status", so "status" counts as a command only in its place. A word that matches no arm
    // leaves the path unchanged.
    if (level.path.empty()) continue;
    const std::string path = joined(level.path, " ");
    cases += "        \"";
    cases += path;
    cases += "\") path=\"";
    cases += path;
    cases += "\" ;;\n";
  }
  return cases;
}

// The bash completion: the shape is fixed, the tables come from the grammar.
constexpr const char* kBashTemplate =
    R"(# bash completion for tervalin; generated from its grammar by tervalin-gendoc.
_tervalin() {
  local cur prev words cword
  # bash splits "--option=value" at "="; the words are put together again first.
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion -n = || return
  else
    local -a joined=()
    local k at=0
    for ((k = 0; k < ${#COMP_WORDS[@]}; k++)); do
      if ((k > 0)) && [[ ${COMP_WORDS[k]} == = || ${COMP_WORDS[k-1]} == = ]] &&
        [[ ${joined[-1]} == --* ]]; then
        joined[-1]+=${COMP_WORDS[k]}
      else
        joined+=("${COMP_WORDS[k]}")
      fi
      ((k == COMP_CWORD)) && at=$((${#joined[@]} - 1))
    done
    words=("${joined[@]}")
    cword=$at
    cur=${words[cword]}
    prev=${words[cword-1]}
  fi
  local value_options="%s" path="" word i=1
  while (( i < cword )); do
    word=${words[i]}
    if [[ $word == -- ]]; then break; fi
    if [[ $word == -* ]]; then
      [[ $word != *=* && " $value_options " == *" $word "* ]] && (( i++ ))
    else
      case "${path:+$path }$word" in
%s        *) ;;
      esac
    fi
    (( i++ ))
  done
  # The value after "=" is what bash replaces: only it is completed.
  if [[ $cur == --*=* ]]; then
    prev=${cur%%%%=*}
    cur=${cur#*=}
  fi
  case "$prev" in
%s    --config)
      if declare -F _filedir >/dev/null 2>&1; then
        _filedir
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return ;;
  esac
  if [[ " $value_options " == *" $prev "* ]]; then
    COMPREPLY=()
    return
  fi
  local candidates
  case "$path" in
%s  esac
  COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}
complete -F _tervalin tervalin
)";

// The arguments fill the template's %s in order: value options, path arms, choice arms, level
// arms. The template is itself the printf format, so a literal percent sign in it is doubled: %%%%
// reaches the script as %%, which cuts at the first "=". For --mode=ab the script then has prev
// "--mode" and cur "ab".
void bash() {
  std::printf(
      kBashTemplate, value_options().c_str(), path_cases().c_str(),
      choices_cases("    --%s) COMPREPLY=($(compgen -W \"%s\" -- \"$cur\")); return ;;\n").c_str(),
      level_cases("    ", "%s\"%s\") candidates=\"%s\" ;;\n", "").c_str());
}

// Works like the bash script, with zsh's counting: words[1] is the command itself, so the scan
// starts at 2 and stops before CURRENT. The choice arms are needed twice, once for --option=value
// and once for a value in its own word. In the first case the option name is read from PREFIX
// before compset moves the part up to "=" out of it. Choices and candidates are pasted in as
// separate shell words, so they must not need quoting.
void zsh() {
  std::printf(R"(#compdef tervalin
# zsh completion for tervalin; generated from its grammar by tervalin-gendoc.
_tervalin() {
  local value_options="%s" path="" word i=2
  while (( i < CURRENT )); do
    word=${words[i]}
    if [[ $word == -- ]]; then break; fi
    if [[ $word == -* ]]; then
      [[ $word != *=* && " $value_options " == *" $word "* ]] && (( i++ ))
    else
      case "${path:+$path }$word" in
%s        *) ;;
      esac
    fi
    (( i++ ))
  done
  # A value given in the same word, --option=value: what follows "=" is completed.
  if [[ $PREFIX == --*=* ]]; then
    local option=${PREFIX%%%%=*}
    compset -P '*='
    case "$option" in
%s      --config) _files; return ;;
    esac
    return 1
  fi
  local prev=${words[CURRENT-1]}
  case "$prev" in
%s    --config) _files; return ;;
  esac
  if [[ " $value_options " == *" $prev "* ]]; then
    return 1
  fi
  local -a candidates
  case "$path" in
%s  esac
  compadd -- $candidates
}
_tervalin "$@"
)",
              value_options().c_str(), path_cases().c_str(),
              choices_cases("      --%s) compadd -- %s; return ;;\n").c_str(),
              choices_cases("    --%s) compadd -- %s; return ;;\n").c_str(),
              level_cases("    ", "%s\"%s\") candidates=(%s) ;;\n", "").c_str());
}

// The fish completions of one option at the level `condition` selects.
void fish_option(const std::string& condition, const OptionSpec& option) {
  std::string values;
  for (const auto choice : option.choices) {
    if (!values.empty()) values += ' ';
    values += choice;
  }
  const std::string name(option.name);
  // The type is tested before the choices, so a path option gets files in any case. fish()
  // switches file completion off for the whole command, and -F brings it back for this option; -x
  // instead requires a value and offers no files, just the words given with -a.
  if (option.type == cli::ValueType::Path) {
    std::printf("complete -c tervalin %s -l %s -r -F\n", condition.c_str(), name.c_str());
  } else if (!values.empty()) {
    std::printf("complete -c tervalin %s -l %s -x -a '%s'\n", condition.c_str(), name.c_str(),
                values.c_str());
  } else {
    std::printf("complete -c tervalin %s -l %s -x\n", condition.c_str(), name.c_str());
  }
}

void fish_level(const Level& level) {
  // The condition is evaluated while completing: __tervalin_path prints the command path typed so
  // far, and string match compares the whole of it, so "auth" does not hold for "auth show". At
  // the root both sides are empty. The path sits in double quotes inside single quotes, so command
  // names must contain neither.
  const std::string condition =
      "-n '__tervalin_path | string match -q -- \"" + joined(level.path, " ") + "\"'";
  for (const CommandSpec& sub : level.spec->subcommands) {
    std::printf("complete -c tervalin %s -a %s\n", condition.c_str(),
                std::string(sub.name).c_str());
  }
  if (!level.spec->subcommands.empty()) {
    std::printf("complete -c tervalin %s -a help\n", condition.c_str());
  }
  std::vector<const OptionSpec*> options = own_options(*level.spec);
  for (const OptionSpec* option : globals()) options.push_back(option);
  for (const OptionSpec* option : options) fish_option(condition, *option);
  std::printf("complete -c tervalin %s -s h -l help\n", condition.c_str());
  if (level.path.empty()) {
    std::printf("complete -c tervalin %s -s V -l version\n", condition.c_str());
  }
}

void fish() {
  std::printf("# fish completion for tervalin; generated from its grammar by tervalin-gendoc.\n");
  // Here too the raw string is a printf format, with two %s for the option names and the
  // subcommand names. The function walks the complete words before the cursor, without the program
  // name. A known option without "=" makes it skip the next word, so a value that happens to equal
  // a subcommand name does not enter the path.
  std::printf(R"(function __tervalin_path
  set -l value_options%s
  set -l subcommands%s
  set -l words (commandline -opc)
  set -l path
  set -l skip 0
  for word in $words[2..-1]
    if test $skip = 1
      set skip 0
      continue
    end
    if test "$word" = "--"
      break
    end
    if string match -q -- '-*' $word
      if not string match -q -- '*=*' $word; and contains -- $word $value_options
        set skip 1
      end
      continue
    end
    if contains -- $word $subcommands
      set path $path $word
    end
  end
  echo (string join ' ' $path)
end
complete -c tervalin -f
)",
              distinct_names(true).c_str(), distinct_names(false).c_str());
  for (const Level& level : levels()) fish_level(level);
}

// --- tervalin-doctor: one command, options only ----------------------------------------------

// The doctor's steps, how long it takes and its JSON document, from its own tables.
void doctor_sections() {
  // The step table is walked twice: here for what the steps do, and again after the JSON members
  // for the facts they report. A step added to the table appears in both places without a change
  // here.
  std::printf(".SH STEPS\n");
  for (const doctor::StepInfo& step : doctor::step_table()) {
    std::printf(".TP\n.B %s\n%s\n", roff(step.name).c_str(), roff(step.man).c_str());
  }
  std::printf(".SH DURATION\n%s\n", roff(doctor::kDuration).c_str());
  std::printf(".SH JSON OUTPUT\n%s\n",
              roff("With --json, standard output is one JSON document, valid UTF-8 whatever a "
                   "server sent, with these members:")
                  .c_str());
  for (const doctor::Term& member : doctor::json_members()) {
    std::printf(".TP\n.B %s\n%s\n", roff(member.name).c_str(), roff(member.text).c_str());
  }
  std::printf(".PP\n%s\n", roff("The facts of each step, by its name:").c_str());
  for (const doctor::StepInfo& step : doctor::step_table()) {
    std::printf(".TP\n.B %s\n%s\n", roff(step.name).c_str(), roff(step.facts).c_str());
  }
}

void doctor_man() {
  const CommandSpec& spec = doctor::command_line();
  std::printf(".TH TERVALIN-DOCTOR 1 \"%s\" \"tervalin %s\" \"User Commands\"\n", page_date.c_str(),
              std::string(cli::kVersion).c_str());
  std::printf(".SH NAME\ntervalin-doctor \\- %s\n",
              roff("say why a request of tervalin fails, in words").c_str());
  std::printf(".SH SYNOPSIS\n.B tervalin-doctor\n");
  for (const OptionSpec& option : spec.options) {
    // The last three %s are empty for a flag and together form the value name otherwise. A flag
    // json gives "[--json]", and an option url with the value name URL gives "[--url URL]", apart
    // from the font escapes.
    std::printf("[\\fB\\-\\-%s\\fR%s%s%s]\n", roff(option.name).c_str(),
                option.type == cli::ValueType::Flag ? "" : " \\fI",
                option.type == cli::ValueType::Flag ? "" : roff(option.value_name).c_str(),
                option.type == cli::ValueType::Flag ? "" : "\\fR");
  }
  std::printf(".SH DESCRIPTION\n");
  // Splits the description at line feeds so that roff() can guard the start of each line. Without
  // a further line feed, line_end is npos, substr takes the rest and the loop ends. After a final
  // line feed the remainder is empty, so no extra blank line is printed; an empty line in the
  // middle is kept and separates paragraphs.
  for (std::string_view about = spec.about; !about.empty();) {
    const auto line_end = about.find('\n');
    std::printf("%s\n", roff(about.substr(0, line_end)).c_str());
    about = line_end == std::string_view::npos ? "" : about.substr(line_end + 1);
  }
  std::printf(".PP\n%s\n", roff("Each step gets a verdict, ok, warning, problem or skipped (not "
                                "reached, or nothing to do "
                                "here), and a line that says why; "
                                "the last line names the first problem and what to do about it.")
                               .c_str());
  std::printf(".SH OPTIONS\n");
  for (const OptionSpec& option : spec.options) {
    if (option.type == cli::ValueType::Flag) {
      std::printf(".TP\n\\fB\\-\\-%s\\fR\n%s\n", roff(option.name).c_str(),
                  roff(option.help).c_str());
    } else {
      // option_details() adds what follows from the declaration, such as the default or the
      // environment variable, after the option's own help text. Flags, handled above, get the help
      // text alone.
      std::printf(".TP\n\\fB\\-\\-%s\\fR \\fI%s\\fR\n%s\n", roff(option.name).c_str(),
                  roff(option.value_name).c_str(),
                  roff(std::string(option.help) + " " + option_details(option)).c_str());
    }
  }
  std::printf(".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrints the help.\n");
  std::printf(".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrints the version.\n");
  doctor_sections();
  std::printf(
      ".SH EXIT STATUS\n.TP\n.B 0\nNo step found a problem.\n.TP\n.B 1\n%s\n.TP\n.B 2\n%s\n",
      roff("A step found a problem.").c_str(),
      roff("The command line was rejected; a usage error is on standard error.").c_str());
  std::printf(
      ".SH EXAMPLES\n.nf\ntervalin\\-doctor\ntervalin\\-doctor \\-\\-json\n"
      "HTTPS_PROXY=http://proxy.example:3128 tervalin\\-doctor\n.fi\n");
  std::printf(".SH SEE ALSO\n.BR tervalin (1)\n");
}

// The option names of the doctor, and those that take a file.
std::string doctor_words() {
  std::string words;
  for (const OptionSpec& option : doctor::command_line().options) {
    // Each name brings its own trailing space, so the fixed words can be appended directly: a
    // single option json gives "--json --help -h --version -V".
    words += "--" + std::string(option.name) + " ";
  }
  return words + "--help -h --version -V";
}

// Only the word list comes from the doctor's option table. The arms for --config and --base-url
// are written out in the script, so a new option that takes a value needs an arm here as well, or
// the option names would be offered in place of its value.
void doctor_bash() {
  std::printf(R"(# bash completion for tervalin-doctor; generated by tervalin-gendoc.
_tervalin_doctor() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion -n = || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
  fi
  if [[ $cur == --*=* ]]; then
    prev=${cur%%%%=*}
    cur=${cur#*=}
  fi
  case "$prev" in
    --config)
      if declare -F _filedir >/dev/null 2>&1; then _filedir; else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return ;;
    --base-url) COMPREPLY=(); return ;;
  esac
  COMPREPLY=($(compgen -W "%s" -- "$cur"))
}
complete -F _tervalin_doctor tervalin-doctor
)",
              doctor_words().c_str());
}

// Written out in full rather than built from doctor::command_line(), so a change to the doctor's
// options has to be made here too. The "=" after an option name lets _arguments accept the value
// in the same word or in the next, and "(- *)" stops further offers once help or version has been
// typed.
void doctor_zsh() {
  std::printf(R"(#compdef tervalin-doctor
# zsh completion for tervalin-doctor; generated by tervalin-gendoc.
_arguments \
  '--base-url=[the service base URL]:url:' \
  '--config=[the configuration file]:file:_files' \
  '--json[one JSON document with the same facts]' \
  '(- *)'{-h,--help}'[print help]' \
  '(- *)'{-V,--version}'[print version]'
)");
}

// Also a fixed text that has to follow the doctor's option table by hand. The first rule turns
// file names off for the command; -F turns them on again for --config.
void doctor_fish() {
  std::printf(R"(# fish completion for tervalin-doctor; generated by tervalin-gendoc.
complete -c tervalin-doctor -f
complete -c tervalin-doctor -l base-url -x
complete -c tervalin-doctor -l config -r -F
complete -c tervalin-doctor -l json
complete -c tervalin-doctor -s h -l help
complete -c tervalin-doctor -s V -l version
)");
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument this is the empty string, which matches no name below and so ends in the
  // usage message and status 2.
  const std::string what = argc > 1 ? argv[1] : "";
  // Set before the dispatch because man() and doctor_man() read it for their .TH line; the
  // completions do not use it. The date is printed as given, without a check of its form, and is
  // empty when left out.
  page_date = argc > 2 ? argv[2] : "";
  if (what == "man") {
    man();
  } else if (what == "bash") {
    bash();
  } else if (what == "zsh") {
    zsh();
  } else if (what == "fish") {
    fish();
  } else if (what == "doctor-man") {
    doctor_man();
  } else if (what == "doctor-bash") {
    doctor_bash();
  } else if (what == "doctor-zsh") {
    doctor_zsh();
  } else if (what == "doctor-fish") {
    doctor_fish();
  } else {
    std::fprintf(stderr, "usage: tervalin-gendoc [doctor-]man|bash|zsh|fish [YYYY-MM-DD]\n");
    return 2;
  }
  return 0;
}
