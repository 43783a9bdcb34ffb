#include "config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/env.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace {

using config::StoredConfig;
using test_support::TempDir;

// Turns success into "ok", so that one EXPECT_EQ covers both outcomes and prints the message when
// they differ.
std::string error_of(const util::Result<void>& result) {
  return result ? "ok" : result.error().message;
}

TEST(ConfigPath, ExplicitPathIsReturnedUnchanged) {
  auto path = config::resolve_config_path(std::string("rel/./x.json"), util::no_env());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "rel/./x.json");
}

TEST(ConfigPath, JoinsHome) {
  struct Case {
    const char* home;
    const char* path;
  };
  const Case cases[] = {
      {"/home/u", "/home/u/.config/tervalin/client.json"},
      {"/home/u/", "/home/u/.config/tervalin/client.json"},
      {"/", "/.config/tervalin/client.json"},
      {"", ".config/tervalin/client.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    auto path = config::resolve_config_path(std::nullopt, test_support::env_of({{"HOME", c.home}}));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, c.path);
  }
  auto missing = config::resolve_config_path(std::nullopt, util::no_env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "HOME is not set");
}

TEST(ConfigFile, MissingFileReadsAsDefaultAndWriteCreatesDirectories) {
  TempDir dir;
  const std::string path = dir / "a/b/client.json";
  auto stored = config::read_config(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, StoredConfig{});
  // Reading must leave no trace on disk; the directories appear only with the write below.
  EXPECT_FALSE(test_support::exists(dir / "a"));

  ASSERT_EQ(error_of(config::write_config(path, StoredConfig{})), "ok");
  // Absent values are written as null rather than left out, and the text has no newline at its
  // end.
  EXPECT_EQ(test_support::read_file(path),
            "{\n  \"base_url\": null,\n  \"account_id\": null,\n  \"api_key\": null\n}");
  EXPECT_EQ(test_support::mode_of(path), 0600u);
}

TEST(ConfigFile, RoundTripsAwkwardText) {
  TempDir dir;
  const std::string path = dir / "client.json";
  const StoredConfig written{"https://x.example", "line\nfeed \"quoted\"", "caf\xC3\xA9\\"};
  ASSERT_EQ(error_of(config::write_config(path, written)), "ok");
  // Line feeds, quotes and backslashes are escaped, while the two bytes of the é go out as raw
  // UTF-8.
  EXPECT_EQ(test_support::read_file(path),
            "{\n  \"base_url\": \"https://x.example\",\n"
            "  \"account_id\": \"line\\nfeed \\\"quoted\\\"\",\n"
            "  \"api_key\": \"caf\xC3\xA9\\\\\"\n}");
  auto back = config::read_config(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, written);
}

TEST(ConfigFile, UnknownMembersAreDroppedOnTheNextWrite) {
  TempDir dir;
  const std::string path = dir / "client.json";
  // "extra" is accepted on reading, but StoredConfig has no place for it, so writing the value
  // back loses it.
  test_support::write_file(path, R"({"extra":[1,{"a":2}],"api_key":"k"})");
  auto stored = config::read_config(path);
  ASSERT_TRUE(stored);
  ASSERT_EQ(error_of(config::write_config(path, *stored)), "ok");
  EXPECT_EQ(test_support::read_file(path),
            "{\n  \"base_url\": null,\n  \"account_id\": null,\n  \"api_key\": \"k\"\n}");
}

TEST(ConfigFile, ReadFailures) {
  TempDir dir;
  test_support::write_file(dir / "bad.json", "{\"api_key\":\"\xFF\"}");
  test_support::write_file(dir / "broken.json", "{\"api_key\":5}");
  // A configuration is read to at most 1 MiB: a file of exactly that is read (and parsed), one
  // byte more is not, nor a device that never ends.
  const std::string limit(std::size_t{1} << 20, ' ');
  test_support::write_file(dir / "limit.json", "{}" + limit.substr(2));
  test_support::write_file(dir / "over.json", "{}" + limit.substr(1));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.path(), "read config '" + dir.path() + "': Is a directory (os error 21)"},
      {dir / "bad.json",
       "read config '" + dir / "bad.json" + "': stream did not contain valid UTF-8"},
      {dir / "broken.json",
       "parse config '" + dir / "broken.json" +
           "': invalid type: integer `5`, expected a string at line 1 column 12"},
      {dir / "over.json", "read config '" + dir / "over.json" + "': larger than 1048576 bytes"},
      {"/dev/zero", "read config '/dev/zero': larger than 1048576 bytes"},
  };
  EXPECT_TRUE(config::read_config(dir / "limit.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto stored = config::read_config(c.path);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, c.error);
  }
}

TEST(ConfigFile, PathsInErrorsAreShownAsText) {
  TempDir dir;
  // E9 alone is not valid UTF-8. The system gets the path with its raw bytes, but the message
  // shows U+FFFD in place of that byte, which is EF BF BD in the expected text.
  const std::string odd = dir / "caf\xE9";
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  auto stored = config::read_config(odd);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message,
            "read config '" + dir.path() + "/caf\xEF\xBF\xBD': Is a directory (os error 21)");
}

TEST(ConfigFile, UnreadableFileFailsWithTheSystemError) {
  TempDir dir;
  // The other user must be able to search the directory. Otherwise the refusal would come from the
  // directory and not from the file's own mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "client.json";
  test_support::write_file(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // For root the open would succeed despite mode 0. The outcome comes back as text, which is
  // compared outside.
  const std::string error = test_support::run_unprivileged([&] {
    auto stored = config::read_config(path);
    return stored ? std::string("ok") : stored.error().message;
  });
  EXPECT_EQ(error, "read config '" + path + "': Permission denied (os error 13)");
}

TEST(ConfigFile, ParentThatIsAFileFailsToBeCreated) {
  TempDir dir;
  test_support::write_file(dir / "file", "x");
  // The two depths fail differently: creating "file" as a directory finds something already there,
  // while creating "file/sub" has to pass through a regular file.
  EXPECT_EQ(error_of(config::write_config(dir / "file/client.json", StoredConfig{})),
            "create config dir '" + dir / "file" + "': File exists (os error 17)");
  EXPECT_EQ(error_of(config::write_config(dir / "file/sub/client.json", StoredConfig{})),
            "create config dir '" + dir / "file/sub" + "': Not a directory (os error 20)");
}

TEST(ConfigFile, DirectoryAsPathFailsToBeWritten) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  EXPECT_EQ(error_of(config::write_config(dir / "d", StoredConfig{})),
            "write config '" + dir / "d" + "': Is a directory (os error 21)");
}

TEST(ConfigFile, ExistingModeIsKept) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Mode 0600 is for files that the write creates; one that exists keeps what its owner chose.
  ASSERT_EQ(error_of(config::write_config(path, StoredConfig{std::nullopt, "a", "k"})), "ok");
  EXPECT_EQ(test_support::mode_of(path), 0640u);
}

TEST(ConfigFile, SymlinkIsFollowedAndKept) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  test_support::write_file(dir / "real/target.json", "{}");
  // The target is relative to the directory of the link, not to the working directory.
  ASSERT_EQ(::symlink("real/target.json", (dir / "link.json").c_str()), 0);
  ASSERT_EQ(error_of(config::write_config(dir / "link.json", StoredConfig{"b", "a", "k"})), "ok");
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and could not tell whether the link
  // had been replaced by a regular file.
  ASSERT_EQ(::lstat((dir / "link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  auto back = config::read_config(dir / "real/target.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->api_key, "k");
}

TEST(ConfigFile, WriteProtectedFileFailsWithTheSystemError) {
  TempDir dir;
  const std::string path = dir / "client.json";
  const std::string old_text = "{\"api_key\":\"old\"}";
  test_support::write_file(path, old_text);
  // Only root can give files away. Once the directory and the file belong to the other user, the
  // read-only mode set below is what stands in the way of the write.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
    ASSERT_EQ(::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const std::string error = test_support::run_unprivileged([&] {
    return error_of(config::write_config(path, StoredConfig{std::nullopt, "a", "new"}));
  });
  EXPECT_EQ(error, "write config '" + path + "': Permission denied (os error 13)");
  // A refused write must leave the old content whole, neither truncated nor replaced.
  EXPECT_EQ(test_support::read_file(path), old_text);
}

TEST(ConfigFile, ClearRemovesOnlyTheFile) {
  TempDir dir;
  const std::string path = dir / "sub/client.json";
  ASSERT_EQ(error_of(config::write_config(path, StoredConfig{})), "ok");
  EXPECT_EQ(error_of(config::clear_config(path)), "ok");
  EXPECT_FALSE(test_support::exists(path));
  EXPECT_TRUE(test_support::exists(dir / "sub"));
  // Clearing what is already gone succeeds, so the call can be repeated. A directory at that path
  // is still an error.
  EXPECT_EQ(error_of(config::clear_config(path)), "ok");
  EXPECT_EQ(error_of(config::clear_config(dir / "sub")),
            "remove config '" + dir / "sub" + "': Is a directory (os error 21)");
}

}  // namespace
