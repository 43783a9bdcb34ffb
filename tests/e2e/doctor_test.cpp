// The built tervalin-doctor: its command line, its exit status, and a name that does not
// resolve (a private hosts file in a mount namespace of the child's own, with no DNS asked).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "support/acceptor.hpp"
#include "support/http_server.hpp"
#include "support/other_user.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"
#include "support/transport.hpp"

namespace {

// The doctor as a process; with `hosts`, taking names from that hosts file alone.
test_support::ProcessResult doctor(const std::vector<std::string>& args, const std::string& home,
                                   const std::string& hosts = "") {
  test_support::ProcessOptions options;
  options.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
  if (hosts.empty()) return test_support::run_process(TERVALIN_DOCTOR, args, options);
  std::vector<std::string> wrapped = {hosts, TERVALIN_DOCTOR};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return test_support::run_process(TERVALIN_WITH_HOSTS, wrapped, options);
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
  // Nothing stored yet: a warning, a GET without a key that finds the service, no problem.
  const auto fresh = doctor({"--base-url", base}, home.path());
  EXPECT_EQ(fresh.status, 0) << fresh.out;
  EXPECT_NE(fresh.out.find("[warning] configuration"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("a tervalin service answers"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("result: no problem found\n"), std::string::npos) << fresh.out;
}

// A chain refused under TLS 1.2 stops the handshake before its end, while the cipher is still
// pending: the facts name it and the version all the same, in a process of the doctor's own.
TEST(DoctorProgram, ARefusedTls12ChainStillShowsTheCipher) {
  test_support::TempDir home;
  test_support::TestPki pki;  // not compiled in: the chain is refused
  auto identity = pki.leaf({"127.0.0.1"});
  identity->max_version = TLS1_2_VERSION;
  identity->ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384";
  test_support::TestServer server(test_support::always(test_support::reply(200, "{}")), identity);
  const auto run = doctor({"--base-url", server.url(), "--json"}, home.path());
  EXPECT_EQ(run.status, 1);
  const auto document = json::read_document(run.out);
  ASSERT_TRUE(document) << run.out << run.err;
  for (const json::Value& step : document->find("steps")->items()) {
    if (step.find("name")->as_string() != "TLS") continue;
    const json::Value& handshake = step.find("facts")->find("handshakes")->items()[0];
    ASSERT_TRUE(handshake.find("cipher")->is_string()) << run.out;
    EXPECT_EQ(handshake.find("cipher")->as_string(), "ECDHE-ECDSA-AES256-GCM-SHA384");
    EXPECT_EQ(handshake.find("version")->as_string(), "TLSv1.2");
    ASSERT_TRUE(handshake.find("verify_error")->is_u64()) << run.out;
    EXPECT_EQ(handshake.find("verify_error")->as_u64(), 20U);
  }
}

// The doctor maps OpenSSL as tervalin does: on the first TLS handshake, not at its start, and
// its binary does not name it.
TEST(DoctorProgram, LoadsTlsOnlyForAHandshake) {
  test_support::TempDir home;
  test_support::TestServer plain(test_support::always(
      test_support::reply(401, R"({"error":"unauthorized"})", {"content-type: application/json"})));
  test_support::ProcessOptions options;
  options.env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"LD_DEBUG", "files"}};
  const auto run = test_support::run_process(TERVALIN_DOCTOR, {"--base-url", plain.url()}, options);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.err.find("file="), std::string::npos) << "the loader reported nothing";
  EXPECT_EQ(run.err.find("libssl"), std::string::npos);
  EXPECT_EQ(run.err.find("libcrypto"), std::string::npos);
  options.env.erase("LD_DEBUG");
  const auto needed =
      test_support::run_process("/usr/bin/readelf", {"-d", TERVALIN_DOCTOR}, options);
  ASSERT_EQ(needed.status, 0) << needed.err;
  EXPECT_EQ(needed.out.find("libssl"), std::string::npos) << needed.out;
  EXPECT_EQ(needed.out.find("libcrypto"), std::string::npos) << needed.out;
}

// On a terminal the steps that are done show at once, and one line says what the doctor waits
// for, and for how long at most, while a black hole is waited out.
TEST(DoctorProgram, ATerminalSeesTheWaitAsItHappens) {
  test_support::TempDir home;
  test_support::FullListener black_hole;
  ASSERT_NE(black_hole.port(), 0);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(black_hole.port());
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(slave, STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    const std::string home_env = "HOME=" + home.path();
    char* const env[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("TERM=dumb"),
                         nullptr};
    ::execle(TERVALIN_DOCTOR, TERVALIN_DOCTOR, "--base-url", base.c_str(),
             static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  ::close(slave);
  const std::string wanted =
      "connecting to 127.0.0.1 port " + std::to_string(black_hole.port()) + " (at most 30 s)";
  std::string seen;
  const auto deadline = started + std::chrono::seconds(20);
  while (seen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(master);
  ASSERT_NE(seen.find(wanted), std::string::npos) << seen;
  EXPECT_LT(waited, std::chrono::seconds(1)) << seen;
  EXPECT_NE(seen.find("[warning] configuration"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[ok]      name resolution"), std::string::npos) << seen;
  EXPECT_LT(seen.find("[ok]      proxy"), seen.find(wanted)) << seen;
}

TEST(DoctorProgram, ANameThatDoesNotResolve) {
  if (const auto problem = test_support::private_mounts_problem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  test_support::TempDir home;
  test_support::write_file(home / "hosts", "127.0.0.1 localhost\n");
  const auto text = doctor({"--base-url", "http://nowhere.test:8080"}, home.path(), home / "hosts");
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("[problem] name resolution nowhere.test: no such name"),
            std::string::npos)
      << text.out;
  const auto json =
      doctor({"--base-url", "http://nowhere.test:8080", "--json"}, home.path(), home / "hosts");
  EXPECT_EQ(json.status, 1);
  const auto document = json::read_document(json.out);
  ASSERT_TRUE(document) << json.out;
  EXPECT_FALSE(document->find("ok")->as_bool());
  EXPECT_EQ(document->find("first_problem")->find("step")->as_string(), "name resolution");
  EXPECT_EQ(document->find("version")->as_u64(), 2U);
  const json::Value& resolution = document->find("steps")->items()[3];
  EXPECT_EQ(resolution.find("facts")->find("host")->as_string(), "nowhere.test");
  EXPECT_EQ(resolution.find("facts")->find("error")->as_string(), "no such name");
  EXPECT_TRUE(resolution.find("took_ms")->is_number());
}

}  // namespace
