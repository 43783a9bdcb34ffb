// The built tervalin-doctor: its command line, its exit status, and a name that does not
// resolve (a private hosts file in a mount namespace of the child's own, with no DNS asked).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/read.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs the built doctor program as a child process and compares its exit status and text with
// fixed expectations. One helper starts it for both tests with a throwaway home directory and,
// when given a wrapper script, through a shell in a new mount namespace. Exit status 2 stands for
// a bad command line, 1 for a problem found, and 0 for help or a run without problems; a warning
// alone still ends in 0.
test_support::ProcessResult doctor(const std::vector<std::string>& args, const std::string& home,
                                   const std::string& wrapper = "") {
  test_support::ProcessOptions options;
  options.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
  if (wrapper.empty()) return test_support::run_process(TERVALIN_DOCTOR, args, options);
  // The shell takes the word after the script as $0, so "sh" fills that place and "$@" in the
  // wrapper is the program followed by its arguments.
  std::vector<std::string> wrapped = {"-m", "/bin/sh", "-c", wrapper, "sh", TERVALIN_DOCTOR};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return test_support::run_process("/usr/bin/unshare", wrapped, options);
}

TEST(DoctorProgram, CommandLineAndExitStatus) {
  test_support::TempDir home;
  const auto usage = doctor({"--bogus"}, home.path());
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("unexpected argument '--bogus' found"), std::string::npos) << usage.err;
  const auto with_value = doctor({"--json=yes"}, home.path());
  EXPECT_EQ(with_value.status, 2);
  EXPECT_NE(with_value.err.find("unexpected value 'yes' for '--json' found"), std::string::npos);
  const auto help = doctor({"--help"}, home.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--json"), std::string::npos);

  test_support::BackgroundProcess standin(TERVALIN_STANDIN, {"--port", "0"});
  const std::string banner = standin.read_line();
  const std::string base = banner.substr(banner.find("http://"));
  // Nothing stored yet: a warning, no request, and no problem.
  const auto fresh = doctor({"--base-url", base}, home.path());
  EXPECT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_NE(fresh.out.find("[warning] configuration"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("result: no problem found\n"), std::string::npos) << fresh.out;
}

TEST(DoctorProgram, ANameThatDoesNotResolve) {
  test_support::TempDir home;
  test_support::write_file(home / "hosts", "127.0.0.1 localhost\n");
  test_support::write_file(home / "nsswitch.conf", "hosts: files\n");
  // Both mounts come before exec, so the resolver sees the private files from the program's start;
  // if a mount fails, && stops the script and the program never runs.
  const std::string private_names = "/bin/mount --bind " + home / "hosts" + " /etc/hosts && " +
                                    "/bin/mount --bind " + home / "nsswitch.conf" +
                                    " /etc/nsswitch.conf && exec \"$@\"";
  const auto text = doctor({"--base-url", "http://nowhere.test:8080"}, home.path(), private_names);
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("[problem] name resolution nowhere.test: no such name"),
            std::string::npos)
      << text.out;
  const auto json =
      doctor({"--base-url", "http://nowhere.test:8080", "--json"}, home.path(), private_names);
  EXPECT_EQ(json.status, 1);
  const auto document = json::read_document(json.out);
  ASSERT_TRUE(document) << json.out;
  EXPECT_FALSE(document->find("ok")->as_bool());
  EXPECT_EQ(document->find("first_problem")->find("step")->as_string(), "name resolution");
}

}  // namespace
