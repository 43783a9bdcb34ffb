// The built tervalin as a process: exact stdout, stderr and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/other_user.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::TempDir;

using Env = std::map<std::string, std::string>;

// Takes options by value, so one ProcessOptions can serve several runs without being changed here.
// The env argument replaces whatever options.env held; a caller sets the other fields, such as
// argv0 or stdout_path, and passes the environment separately.
ProcessResult tervalin(const std::vector<std::string>& args, const Env& env,
                       ProcessOptions options = {}) {
  options.env = env;
  return test_support::run_process(test_support::tervalin_binary(), args, options);
}

// Starts with a newline because the text before it ends its own line, so "error: x\n" plus this
// tail leaves one blank line before "Usage:". The comparisons are exact, so a change to the
// closing hint belongs here and not in the single cases.
std::string usage_tail(const std::string& usage) {
  return "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// gtest builds a new fixture for each test, so a configuration saved by one test is not seen by
// the next. Within one test the runs share the same home directory, and several tests rely on that
// to look at what an earlier run left behind.
class CommandLine : public ::testing::Test {
 protected:
  // Must stay declared before env: members are initialised in declaration order, and env's
  // initialiser calls home.path().
  TempDir home;
  Env env{{"HOME", home.path()}};
  // Where the program looks when HOME is set and no --config is given. This only builds the
  // string; neither the file nor its directories are created.
  std::string config_path() const { return home.path() + "/.config/tervalin/client.json"; }
};

TEST_F(CommandLine, VersionAndHelp) {
  for (const std::string flag : {"--version", "-V"}) {
    const auto r = tervalin({flag}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tervalin 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
  const auto top = tervalin({"--help"}, env);
  EXPECT_EQ(top.status, 0);
  // The three spellings of top-level help are compared with each other, so the literal check below
  // on one of them covers the rest.
  EXPECT_EQ(top.out, tervalin({"-h"}, env).out);
  EXPECT_EQ(top.out, tervalin({"help"}, env).out);
  // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
  EXPECT_EQ(top.out.rfind("Thin command-line client for the hosted tervalin service", 0), 0u);

  const auto watch = tervalin({"watch", "request", "--help"}, env);
  EXPECT_EQ(watch.status, 0);
  EXPECT_EQ(watch.out, tervalin({"help", "watch", "request"}, env).out);
  EXPECT_EQ(watch.out, tervalin({"watch", "help", "request"}, env).out);
  // Each fragment is searched for on its own, so their order and the text between them are not
  // pinned down. The "[env: TERVALIN_BASE_URL=]" fragment is empty after the equals sign because
  // env does not set that variable; the run further down sets it and expects the value to show.
  for (const std::string part :
       {"Usage: tervalin watch request [OPTIONS] --url <URL>\n", "--every <INTERVAL_SECONDS>",
        "[default: http] [possible values: http, html, ai-html, ai-image]", "[default: 60]",
        "[default: api-key-only] [possible values: api-key-only, api-key-plus-email]",
        "[env: TERVALIN_BASE_URL=]", "[default: https://tervalin.com]"}) {
    EXPECT_NE(watch.out.find(part), std::string::npos) << part;
  }
  Env with_env = env;
  with_env["TERVALIN_BASE_URL"] = "http://x";
  EXPECT_NE(
      tervalin({"auth", "show", "-h"}, with_env).out.find("[env: TERVALIN_BASE_URL=http://x]"),
      std::string::npos);
}

TEST_F(CommandLine, UsageLineNamesTheProgramAsStarted) {
  ProcessOptions options;
  // The usage line takes the last path component of argv[0], so "/opt/bin/tv" gives "tv". The
  // version line does not follow it and still says "tervalin".
  options.argv0 = "/opt/bin/tv";
  const auto r = tervalin({"qa", "request"}, env, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: the following required arguments were not provided:\n  --site <SITE>\n" +
                       usage_tail("tv qa request [OPTIONS] --site <SITE>"));
  EXPECT_EQ(tervalin({"-V"}, env, options).out, "tervalin 0.1.0\n");
}

TEST_F(CommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string top = usage_tail("tervalin [OPTIONS] <COMMAND>");
  const std::string watch = usage_tail("tervalin watch request [OPTIONS] --url <URL>");
  // The common start of the --every messages, up to the opening quote; each row continues it with
  // the rejected text, the closing quote and the reason. It is a std::string so that the rows can
  // append literals with +.
  const std::string every = "error: invalid value '";
  // The usage tail shows the level at which parsing stopped: --url before "watch" is reported
  // against the top level, which has no such option. Among the --every values,
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and "-1" is read
  // as an unknown argument, not as a number. The byte 0xFF never occurs in valid UTF-8.
  const Case cases[] = {
      {{"watc"},
       "error: unrecognized subcommand 'watc'\n\n  tip: a similar subcommand exists: 'watch'\n" +
           top},
      {{"wutch"},
       "error: unrecognized subcommand 'wutch'\n\n  tip: some similar subcommands exist: 'auth', "
       "'watch'\n" +
           top},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n" + top},
      {{"--url", "x", "watch", "request"}, "error: unexpected argument '--url' found\n" + top},
      {{"watch", "request", "--url", "u", "--mdoe", "html"},
       "error: unexpected argument '--mdoe' found\n\n  tip: a similar argument exists: '--mode'\n" +
           watch},
      {{"watch", "--version"},
       "error: unexpected argument '--version' found\n" +
           usage_tail("tervalin watch [OPTIONS] <COMMAND>")},
      {{"auth", "import-key", "a", "b"},
       "error: unexpected argument 'b' found\n" +
           usage_tail("tervalin auth import-key [OPTIONS] <TOKEN>")},
      {{"auth", "show", "x"},
       "error: unexpected argument 'x' found\n" + usage_tail("tervalin auth show [OPTIONS]")},
      {{"auth", "import-key"},
       "error: the following required arguments were not provided:\n  <TOKEN>\n" +
           usage_tail("tervalin auth import-key [OPTIONS] <TOKEN>")},
      {{"watch", "request"},
       "error: the following required arguments were not provided:\n  --url <URL>\n" + watch},
      {{"watch", "request", "--url"},
       "error: a value is required for '--url <URL>' but none was supplied\n" + watch},
      {{"--config=", "auth", "show"},
       "error: a value is required for '--config <CONFIG>' but none was supplied\n" + top},
      {{"watch", "request", "--url", "u", "--mode", "HTTP"},
       "error: invalid value 'HTTP' for '--mode <MODE>'\n  [possible values: http, html, ai-html, "
       "ai-image]\n\n"
       "  tip: a similar value exists: 'http'\n" +
           watch},
      {{"watch", "request", "--url", "u", "--mode", "ai_html"},
       "error: invalid value 'ai_html' for '--mode <MODE>'\n  [possible values: http, html, "
       "ai-html, ai-image]\n\n"
       "  tip: a similar value exists: 'ai-html'\n" +
           watch},
      {{"watch", "request", "--url", "u", "--every", "18446744073709551616"},
       every +
           "18446744073709551616' for '--every <INTERVAL_SECONDS>': number too large to fit in "
           "target type\n" +
           watch},
      {{"watch", "request", "--url", "u", "--every", "1.5"},
       every + "1.5' for '--every <INTERVAL_SECONDS>': invalid digit found in string\n" + watch},
      {{"watch", "request", "--url", "u", "--every="},
       every + "' for '--every <INTERVAL_SECONDS>': cannot parse integer from empty string\n" +
           watch},
      {{"watch", "request", "--url", "u", "--every", "-1"},
       "error: unexpected argument '-1' found\n" + watch},
      {{"watch", "request", "--url", "a", "--url", "b"},
       "error: the argument '--url <URL>' cannot be used multiple times\n" + watch},
      {{"watch", "request", "--url", "\xFF"},
       "error: invalid UTF-8 was detected in one or more arguments\n" + watch},
  };
  for (const auto& c : cases) {
    // The last word labels a failure, so every row needs at least one argument. The label is not
    // unique: "b" and "request" each end more than one row.
    SCOPED_TRACE(c.args.back());
    const auto r = tervalin(c.args, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A mistyped name after `help` fails exactly as it would in place of `help`.
TEST_F(CommandLine, HelpWithAMistypedName) {
  // plain_args is help_args with the word "help" taken out, wherever it stood. An empty tip means
  // that no suggestion may appear.
  struct Case {
    std::vector<std::string> help_args;
    std::vector<std::string> plain_args;
    std::string tip;
  };
  const Case cases[] = {
      {{"help", "wach"}, {"wach"}, "  tip: a similar subcommand exists: 'watch'\n"},
      {{"help", "wutch"}, {"wutch"}, "  tip: some similar subcommands exist: 'auth', 'watch'\n"},
      {{"help", "auth", "shwo"}, {"auth", "shwo"}, "  tip: a similar subcommand exists: 'show'\n"},
      {{"auth", "help", "shwo"}, {"auth", "shwo"}, "  tip: a similar subcommand exists: 'show'\n"},
      {{"help", "qa", "requets"},
       {"qa", "requets"},
       "  tip: a similar subcommand exists: 'request'\n"},
      {{"help", "frobnicate"}, {"frobnicate"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.help_args.back());
    const auto helped = tervalin(c.help_args, env);
    const auto plain = tervalin(c.plain_args, env);
    EXPECT_EQ(helped.status, 2);
    EXPECT_EQ(helped.out, "");
    // The full message is not spelled out here, only required to match the plain run. The two tip
    // checks below keep the test from passing when both runs lose the suggestion together.
    EXPECT_EQ(helped.err, plain.err);
    EXPECT_EQ(plain.status, 2);
    // Searching for an empty string succeeds at once, so this line proves nothing for the
    // "frobnicate" row. The next one covers that row by requiring "tip:" to be absent exactly when
    // the expected tip is empty.
    EXPECT_EQ(helped.err.find(c.tip) != std::string::npos, true) << helped.err;
    EXPECT_EQ(helped.err.find("tip:") != std::string::npos, !c.tip.empty()) << helped.err;
  }
}

// Words typed and environment values are echoed harmlessly on a terminal, as they are on a pipe.
TEST_F(CommandLine, EchoedInputOnATerminal) {
  ProcessOptions terminal;
  terminal.stderr_terminal = true;
  terminal.stdout_terminal = true;
  const auto typed = tervalin({"wa\x1b[2Jtch"}, env, terminal);
  EXPECT_EQ(typed.status, 2);
  EXPECT_EQ(typed.err, "error: unrecognized subcommand 'wa\\u001b[2Jtch'\n" +
                           usage_tail("tervalin [OPTIONS] <COMMAND>"));
  // The same word without a terminal keeps its raw escape byte, so a program reading the pipe gets
  // exactly what was typed.
  EXPECT_EQ(tervalin({"wa\x1b[2Jtch"}, env).err, "error: unrecognized subcommand 'wa\x1b[2Jtch'\n" +
                                                     usage_tail("tervalin [OPTIONS] <COMMAND>"));

  Env with_env = env;
  with_env["TERVALIN_BASE_URL"] = "http://x\x07\n";
  const auto help = tervalin({"auth", "show", "--help"}, with_env, terminal);
  EXPECT_NE(help.out.find("[env: TERVALIN_BASE_URL=http://x\\u0007\\u000a]"), std::string::npos)
      << help.out;
  EXPECT_NE(tervalin({"auth", "show", "--help"}, with_env)
                .out.find("[env: TERVALIN_BASE_URL=http://x\x07\n]"),
            std::string::npos);
}

TEST_F(CommandLine, CommandsWithoutTheirSubcommand) {
  for (const std::string group : {"auth", "account", "watch", "qa"}) {
    SCOPED_TRACE(group);
    const auto help = tervalin({group}, env);
    // A group named without its subcommand prints the same text as --help, but on stderr and with
    // status 2, so a script does not take it for success.
    EXPECT_EQ(help.status, 2);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err, tervalin({group, "--help"}, env).out);
  }
  const auto bare = tervalin({}, env);
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, tervalin({"--help"}, env).out);

  // A value for any option, even one that comes from the environment, turns the full help into the
  // short "requires a subcommand" error. The --config run below shows the same one level down, on
  // "watch".
  Env with_url = env;
  with_url["TERVALIN_BASE_URL"] = "http://x";
  const auto top = tervalin({}, with_url);
  EXPECT_EQ(top.status, 2);
  EXPECT_EQ(top.err,
            "error: 'tervalin' requires a subcommand but one was not provided\n"
            "  [subcommands: auth, account, watch, qa, help]\n" +
                usage_tail("tervalin [OPTIONS] <COMMAND>"));
  const auto watch = tervalin({"watch", "--config", "c.json"}, env);
  EXPECT_EQ(watch.status, 2);
  EXPECT_EQ(watch.err,
            "error: 'tervalin watch' requires a subcommand but one was not provided\n"
            "  [subcommands: request, help]\n" +
                usage_tail("tervalin watch [OPTIONS] <COMMAND>"));

  // A variable that is set but empty counts as a supplied empty value and is refused like
  // "--config=", not treated as unset.
  Env empty_config = env;
  empty_config["TERVALIN_CONFIG_PATH"] = "";
  const auto rejected = tervalin({"auth", "show"}, empty_config);
  EXPECT_EQ(rejected.status, 2);
  EXPECT_EQ(rejected.err,
            "error: a value is required for '--config <CONFIG>' but none was supplied\n" +
                usage_tail("tervalin auth show [OPTIONS]"));
  // --version is still answered when the configuration variable is empty.
  EXPECT_EQ(tervalin({"--version"}, empty_config).status, 0);
  // --config at the last level only leaves the levels above it to the empty variable.
  const struct {
    std::vector<std::string> words;
    // The deepest level that has no --config of its own and so falls back to the empty variable.
    // With --config only after "show", that is "auth"; with it after "auth" and "show", only the
    // top level is left; with it at the top and after "show", "auth" is left again.
    std::string usage;
  } partial[] = {
      {{"auth", "show", "--config", "c.json"}, "tervalin auth [OPTIONS] <COMMAND>"},
      {{"auth", "--config", "c.json", "show", "--config", "c.json"},
       "tervalin [OPTIONS] <COMMAND>"},
      {{"--config", "c.json", "auth", "show", "--config", "c.json"},
       "tervalin auth [OPTIONS] <COMMAND>"},
  };
  for (const auto& c : partial) {
    SCOPED_TRACE(c.usage);
    const auto result = tervalin(c.words, empty_config);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "error: a value is required for '--config <CONFIG>' but none was supplied\n" +
                  usage_tail(c.usage));
  }
}

TEST_F(CommandLine, Colour) {
  Env forced = env;
  // Forces styling although this run asks for no terminal.
  forced["CLICOLOR_FORCE"] = "1";
  const auto styled = tervalin({"wutch"}, forced);
  EXPECT_EQ(styled.status, 2);
  EXPECT_EQ(styled.err.rfind(
                "\x1b[1m\x1b[31merror:\x1b[0m unrecognized subcommand '\x1b[33mwutch\x1b[0m'", 0),
            0u);
  // Removes each escape sequence through its closing 'm': the inner loop stops on the 'm', and
  // continue lets the outer ++i step past it. "\x1b[33mwutch\x1b[0m" becomes "wutch". The result
  // must equal the unstyled run, so colour may add sequences but not alter the wording.
  std::string stripped;
  for (std::size_t i = 0; i < styled.err.size(); ++i) {
    if (styled.err[i] == '\x1b') {
      while (styled.err[i] != 'm') ++i;
      continue;
    }
    stripped += styled.err[i];
  }
  EXPECT_EQ(stripped, tervalin({"wutch"}, env).err);

  // Both variables are set here, and NO_COLOR has to win over CLICOLOR_FORCE.
  Env no_color = forced;
  no_color["NO_COLOR"] = "1";
  EXPECT_EQ(tervalin({"wutch"}, no_color).err, stripped);
  EXPECT_NE(tervalin({"--help"}, forced).out.find("\x1b[1m\x1b[4mUsage:\x1b[0m"),
            std::string::npos);
}

TEST_F(CommandLine, LocalCommandsWithoutAFile) {
  const auto show = tervalin({"auth", "show"}, env);
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.err, "");
  // A missing file is not an error: the fields are null or false, and config_path still says where
  // the file would be.
  EXPECT_EQ(show.out,
            "{\n  \"account_id\": null,\n  \"api_key_present\": false,\n"
            "  \"api_key_preview\": null,\n  \"authenticated\": false,\n"
            "  \"base_url\": null,\n  \"config_path\": \"" +
                config_path() + "\"\n}\n");
  // Showing the state must not create the configuration directory as a side effect.
  EXPECT_FALSE(test_support::exists(home.path() + "/.config"));

  // Clearing succeeds even though there is nothing to remove, so it can be repeated.
  const auto clear = tervalin({"auth", "clear"}, env);
  EXPECT_EQ(clear.status, 0);
  EXPECT_EQ(clear.out, "{\n  \"cleared\": true,\n  \"config_path\": \"" + config_path() +
                           "\",\n  \"ok\": true\n}\n");
}

// root importing a key into a user's file (with --config) leaves the file that user's.
TEST_F(CommandLine, RootSavingAUsersFileLeavesItTheirs) {
  // Giving a file to another user takes root, so without it the situation cannot be set up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string path = home / "client.json";
  ASSERT_EQ(tervalin({"auth", "import-key", "old-key", "--config", path}, env).status, 0);
  ASSERT_EQ(::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  // 0640 differs from the 0600 that a newly created configuration gets in ImportShowAndClear, so a
  // save that replaced the file without restoring its mode would show up below.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const auto r = tervalin({"auth", "import-key", "new-key", "--config", path}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, test_support::kOtherUser);
  EXPECT_EQ(st.st_gid, test_support::kOtherGroup);
  // The mask drops the file-type bits of st_mode and keeps the permission bits together with
  // setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Proves that the file was really rewritten; without this the owner and mode checks would also
  // pass for a file left untouched.
  EXPECT_NE(test_support::read_file(path).find("new-key"), std::string::npos);
}

TEST_F(CommandLine, ImportShowAndClear) {
  const auto imported = tervalin({"auth", "import-key", "tv_0123456789abcdef"}, env);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "{\n  \"account_id\": null,\n  \"authenticated\": true,\n"
            "  \"base_url\": \"https://tervalin.com\",\n  \"config_path\": \"" +
                config_path() + "\",\n  \"ok\": true\n}\n");
  // The saved file has its own key order, differing from the printed output, and ends without a
  // newline. The comparison is byte for byte, so either change would fail here.
  EXPECT_EQ(test_support::read_file(config_path()),
            "{\n  \"base_url\": \"https://tervalin.com\",\n  \"account_id\": null,\n"
            "  \"api_key\": \"tv_0123456789abcdef\"\n}");
  EXPECT_EQ(test_support::mode_of(config_path()), 0600u);

  ASSERT_EQ(tervalin({"auth", "import-key", "k1", "--account-id", "acct"}, env).status, 0);
  // Thirteen characters, the shortest key in this test whose preview shows any of it: the first
  // eight and last four give "01234567...9abc" and one character stays hidden.
  ASSERT_EQ(tervalin({"auth", "import-key", "0123456789abc"}, env).status, 0);  // keeps the id
  // The --base-url given here does not appear in the output: show reports the address stored in
  // the file, not the one for this run.
  const auto show = tervalin({"--base-url", "http://elsewhere", "auth", "show"}, env);
  EXPECT_EQ(show.out,
            "{\n  \"account_id\": \"acct\",\n  \"api_key_present\": true,\n"
            "  \"api_key_preview\": \"01234567...9abc\",\n  \"authenticated\": true,\n"
            "  \"base_url\": \"https://tervalin.com\",\n  \"config_path\": \"" +
                config_path() + "\"\n}\n");

  // Twelve characters, so first eight plus last four would reveal the whole key; the preview must
  // be just "...". The --base-url given to an import is stored, as the later show confirms.
  ASSERT_EQ(tervalin({"auth", "import-key", "short-key-12", "--base-url", "http://b"}, env).status,
            0);
  const auto after = tervalin({"auth", "show"}, env);
  EXPECT_NE(after.out.find("\"api_key_preview\": \"...\""), std::string::npos);
  EXPECT_NE(after.out.find("\"base_url\": \"http://b\""), std::string::npos);

  EXPECT_EQ(tervalin({"auth", "clear"}, env).status, 0);
  EXPECT_FALSE(test_support::exists(config_path()));
  // Clearing removes the file but leaves its directory in place.
  EXPECT_TRUE(test_support::exists(home.path() + "/.config/tervalin"));
}

TEST_F(CommandLine, PreviewNeverSplitsACharacterNorShowsTheKey) {
  // "é" straddles the cut after 8 bytes and "€" the one before the last 4.
  const std::string key = "abcdefg\xC3\xA9yz\xE2\x82\xACqr";
  // Guards the byte layout that the test depends on: seven ASCII bytes, "é" in bytes 8 and 9,
  // "yz", "€" in bytes 12 to 14, then "qr". The head shrinks from eight bytes to seven and the
  // tail from four to two, so neither half of a split character is printed and the preview is
  // "abcdefg...qr".
  ASSERT_EQ(key.size(), 16u);
  ASSERT_EQ(tervalin({"auth", "import-key", key}, env).status, 0);
  const auto show = tervalin({"auth", "show"}, env);
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("\"api_key_preview\": \"abcdefg...qr\""), std::string::npos) << show.out;
}

TEST_F(CommandLine, BrokenConfigFailsEveryCommand) {
  const std::string dir = home.path() + "/.config/tervalin";
  // mkdir creates a single level, so the parent has to come first.
  ASSERT_EQ(::mkdir((home.path() + "/.config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Well-formed JSON with the wrong type for the key. The 5 is the twelfth character, after one
  // brace, nine characters of quoted name and a colon, which gives the "column 12" below.
  test_support::write_file(config_path(), "{\"api_key\":5}");
  const std::string error = "parse config '" + config_path() +
                            "': invalid type: integer `5`, expected a string at line 1 column 12\n";
  // Includes the commands that would replace or delete the file, and those that would need the
  // service: all must stop at the unreadable configuration with the same message.
  for (const auto& args : std::vector<std::vector<std::string>>{{"auth", "show"},
                                                                {"auth", "clear"},
                                                                {"auth", "import-key", "k"},
                                                                {"account", "status"},
                                                                {"watch", "request", "--url", "u"},
                                                                {"qa", "request", "--site", "s"}}) {
    SCOPED_TRACE(args[1]);
    const auto r = tervalin(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error);
  }
  // Neither clear nor import-key may touch a file that could not be parsed, so its contents can
  // still be repaired by hand.
  EXPECT_EQ(test_support::read_file(config_path()), "{\"api_key\":5}");
}

TEST_F(CommandLine, HomeNotSet) {
  // An empty environment, without even HOME, so the default path cannot be worked out.
  const auto r = tervalin({"auth", "show"}, Env{});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HOME is not set\n");
  // An explicit path makes HOME unnecessary, and the file it names need not exist.
  const std::string explicit_path = home.path() + "/x.json";
  const auto with_path = tervalin({"auth", "show", "--config", explicit_path}, Env{});
  EXPECT_EQ(with_path.status, 0);
  EXPECT_NE(with_path.out.find("\"config_path\": \"" + explicit_path + "\""), std::string::npos);
}

TEST_F(CommandLine, OutputThatCannotBeWritten) {
  ProcessOptions full;
  // On Linux every write to /dev/full fails with "no space left", error 28, which gives a full
  // disk without filling one.
  full.stdout_path = "/dev/full";
  const auto r = tervalin({"auth", "show"}, env, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write output: No space left on device (os error 28)\n");
  // Help goes through the same check: its usual status 0 becomes 1 when the text cannot be
  // delivered.
  EXPECT_EQ(tervalin({"--help"}, env, full).status, 1);

  ProcessOptions closed;
  closed.close_stdout = true;
  EXPECT_EQ(tervalin({"auth", "show"}, env, closed).status, 1);

  ProcessOptions broken;
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process before
  // it can report anything. Status 1 and the message for error 32 show that the failure came back
  // from the write instead.
  broken.broken_pipe_stdout = true;
  const auto piped = tervalin({"auth", "show"}, env, broken);
  EXPECT_EQ(piped.status, 1);  // not killed by SIGPIPE
  EXPECT_EQ(piped.err, "write output: Broken pipe (os error 32)\n");
}

// A configuration path that names a pipe: a FIFO that no one writes to reads as an empty file
// at once (no command waits for ever), and a process substitution is read as the file it
// stands for.
TEST_F(CommandLine, ConfigurationsReadFromPipes) {
  const std::string fifo = home.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProcessOptions options;
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here would
  // hang; the time limit keeps the test from waiting for ever.
  options.timeout_seconds = 20;
  for (const std::string command : {"show", "clear"}) {
    const auto r = tervalin({"--config", fifo, "auth", command}, env, options);
    EXPECT_EQ(r.status, 1);
    // Column 0 because not one byte was read. An empty file is a parse error, unlike a missing
    // one, which show and clear accept.
    EXPECT_EQ(r.err, "parse config '" + fifo + "': EOF while parsing a value at line 1 column 0\n");
  }
  // The run below starts bash directly and not through the tervalin helper, so the environment has
  // to be filled in here.
  options.env = env;
  // With -c, bash takes the first argument after the script as $0, so the binary's path needs no
  // quoting inside the script. The sleep holds the data back while the writer already has the pipe
  // open, so the program must wait for it and not take the pipe for empty, as it does with the
  // FIFO above.
  const auto substituted = test_support::run_process(
      "/bin/bash",
      {"-c",
       "\"$0\" --config <(sleep 0.2; printf '{\"api_key\":\"tv_live_0123456789abcdef\"}') "
       "auth show",
       test_support::tervalin_binary()},
      options);
  EXPECT_EQ(substituted.status, 0) << substituted.err;
  EXPECT_NE(substituted.out.find("\"api_key_preview\": \"tv_live_...cdef\""), std::string::npos)
      << substituted.out;
}

}  // namespace
