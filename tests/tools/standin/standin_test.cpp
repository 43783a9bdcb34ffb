// The stand-in service as an operator runs it: its command line, its state file, the wire, load
// from many tervalin processes at once, and a crash in the middle of a burst.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/read.hpp"
#include "support/acceptor.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::TempDir;

// A running stand-in and where it listens.
struct Standin {
  // Port 0 lets the kernel pick a free port, so the real one is known only from the first line the
  // process prints. If that line has no loopback URL, as when the start was refused, `port` stays
  // 0, and the tests assert that it is not 0 before they connect.
  explicit Standin(const std::string& state)
      : process(TERVALIN_STANDIN, {"--port", "0", "--state", state}) {
    const std::string banner = process.read_line();
    const auto at = banner.find("http://127.0.0.1:");
    if (at != std::string::npos) {
      // Takes the banner from the URL to its end, so the URL has to be the last thing on that line
      // for `--base-url` to accept it.
      base_url = banner.substr(at);
      port = static_cast<std::uint16_t>(std::stoi(banner.substr(at + 17)));
    }
  }
  test_support::BackgroundProcess process;
  std::string base_url;
  // Zero means that no address was read from the banner.
  std::uint16_t port = 0;
};

// One request over a fresh connection, written by a second thread while this one reads, so a
// server that answers before it has read everything is still heard.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = test_support::connect_loopback(port, 60);
  if (fd < 0) return "<connect failed>";
  // The thread borrows `request` and `fd` by reference and value, which holds only because it is
  // joined before this function returns.
  std::thread writer([fd, &request] {
    std::size_t done = 0;
    while (done < request.size()) {
      // A send may take only part of a large request, hence the loop. MSG_NOSIGNAL turns a write
      // to a closed connection into an error return; without it SIGPIPE would end the whole test
      // program.
      const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  std::string reply;
  char buffer[4096];
  ssize_t n;
  // Reads until the server closes the connection or the receive limit runs out. Requests passed in
  // here therefore ask for `Connection: close` or expect a refusal that closes; on a connection
  // kept open this would sit out the limit.
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    reply.append(buffer, static_cast<std::size_t>(n));
  // The join comes before the close: otherwise the writer could send on a descriptor number that
  // has already been given to something else.
  writer.join();
  ::close(fd);
  return reply;
}

// Runs the client to its end. Callers either give a temporary `home`, under which the client keeps
// `.config/tervalin/client.json`, or name a config with `--config` and pass "/" as home.
test_support::ProcessResult tervalin(const std::vector<std::string>& args,
                                     const std::string& home) {
  test_support::ProcessOptions options;
  options.env = {{"HOME", home}};
  options.timeout_seconds = 120;
  return test_support::run_process(test_support::tervalin_binary(), args, options);
}

// The names of the watches that `account status` lists, each with how often it is listed.
std::map<std::string, int> listed_watches(const std::string& base_url, const std::string& config) {
  const auto status =
      tervalin({"--base-url", base_url, "--config", config, "account", "status"}, "/");
  // A map of counts rather than a set, so that a watch recorded twice shows up as 2 instead of
  // vanishing among the names.
  std::map<std::string, int> names;
  // An EXPECT and not an ASSERT, because ASSERT returns without a value and this function has to
  // return a map.
  EXPECT_EQ(status.status, 0) << status.err;
  auto reply = json::read_document(status.out);
  // Output that is not JSON gives an empty map, which then fails the callers' checks on names and
  // counts.
  if (!reply) return names;
  for (const auto& watch : reply->find("account")->find("watches")->items()) {
    const json::Value* name = watch.find("watch_name");
    // A watch whose name is null is skipped, so the size of the map is the number of distinct
    // names and can be lower than the number of watches.
    if (name != nullptr && name->is_string()) ++names[std::string(name->as_string())];
  }
  return names;
}

TEST(Standin, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string tail =
      "\nUsage: tervalin-standin [OPTIONS]\n\nFor more information, try '--help'.\n";
  // The whole of stderr is compared, so a change of wording fails here. 65536 is one more than a
  // 16-bit port can hold, and "-1" is taken for an option because of its dash, not for a bad port
  // number. Usage errors exit with 2, help with 0.
  const Case cases[] = {
      {{"--port", "abc"},
       2,
       "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string\n" + tail},
      {{"--port", "65536"},
       2,
       "error: invalid value '65536' for '--port <PORT>': number too large to fit in target "
       "type\n" +
           tail},
      {{"--port", "-1"}, 2, "error: unexpected argument '-1' found\n" + tail},
      {{"--state"},
       2,
       "error: a value is required for '--state <FILE>' but none was supplied\n" + tail},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    // For a single argument, front and back are the same element, so the trace of the bare
    // `--state` case shows it twice.
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto r = test_support::run_process(TERVALIN_STANDIN, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // The case above showed that help leaves stderr empty; this run shows that the text goes to
  // stdout.
  const auto help = test_support::run_process(TERVALIN_STANDIN, {"--help"});
  EXPECT_NE(help.out.find("--state FILE  keeps the accounts"), std::string::npos) << help.out;
}

TEST(Standin, StateFilesThatCannotBeUnderstoodStopTheStart) {
  TempDir dir;
  // Has the right form for a `key_sha256`, 64 lower-case hex digits, so the "records" case gets
  // past the key and fails on `watches` alone.
  const std::string hash(64, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string problem;
  };
  // Each text breaks one rule and is otherwise well formed up to that point, so the expected
  // message is unambiguous. The "json" text is 14 characters long and ends where an object should
  // go on, hence column 14; the empty file ends at column 0.
  const Case cases[] = {
      {"array", "[]", "the state is not a JSON object"},
      {"accounts", R"({"accounts":[],"next_id":1})", "`accounts` is not an object"},
      {"next", R"({"accounts":{},"next_id":0})", "`next_id` is not a positive integer"},
      {"account", R"({"accounts":{"a":{"key_sha256":5,"qa_runs":[],"watches":[]}},"next_id":1})",
       "account `a`: `key_sha256` is not 64 lower-case hex digits"},
      {"records",
       R"({"accounts":{"a":{"key_sha256":")" + hash +
           R"(","qa_runs":[],"watches":{}}},"next_id":1})",
       "account `a`: `watches` is not an array"},
      {"json", R"({"accounts":{})", "EOF while parsing an object at line 1 column 14"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (c.name + ".json");
    test_support::write_file(path, c.text);
    const auto r = test_support::run_process(TERVALIN_STANDIN, {"--state", path});
    EXPECT_EQ(r.status, 1);
    // Nothing on stdout means that no banner was printed, so a supervisor waiting for the address
    // never sees one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tervalin-standin: state file '" + path + "': " + c.problem + "\n");
    // A refused start must not rewrite, truncate or replace the file, so the operator can still
    // repair it.
    EXPECT_EQ(test_support::read_file(path), c.text);
  }
  // A path that exists but cannot be read as a file reports the system's own error, here EISDIR,
  // number 21.
  const auto directory = test_support::run_process(TERVALIN_STANDIN, {"--state", dir.path()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err,
            "tervalin-standin: state file '" + dir.path() + "': Is a directory (os error 21)\n");
}

TEST(Standin, TheWire) {
  TempDir dir;
  Standin standin(dir / "state.json");
  ASSERT_NE(standin.port, 0);
  const std::string wrong = raw_exchange(standin.port,
                                         "DELETE /watch/api/start HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n");
  // `rfind` with position 0 can match only at the very start, so this is a prefix test: the status
  // line must come first in the reply.
  EXPECT_EQ(wrong.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << wrong;
  EXPECT_NE(wrong.find("\r\nAllow: POST\r\n"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("\"error\": \"method_not_allowed\""), std::string::npos) << wrong;

  const std::string unknown =
      raw_exchange(standin.port, "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(unknown.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("application/json"), std::string::npos) << unknown;

  // 2 << 20 is 2,097,152 bytes. The request declares that length truthfully, so it is the size
  // that gets refused and not a mismatch between header and body.
  const std::string body(std::size_t{2} << 20, 'a');
  const std::string large =
      raw_exchange(standin.port,
                   "POST /watch/api/start HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(large.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << large.substr(0, 200);
  EXPECT_NE(large.find("\"error\": \"payload_too_large\""), std::string::npos);

  // A key sent with the scheme in lower case is a key.
  const std::string home = dir.path();
  // This request is made without a key, and the client leaves the one it receives in its config
  // under `home`. The raw request below needs that key, so the order matters.
  ASSERT_EQ(
      tervalin({"--base-url", standin.base_url, "watch", "request", "--url", "https://x"}, home)
          .status,
      0);
  auto config =
      json::read_document(test_support::read_file(home + "/.config/tervalin/client.json"));
  ASSERT_TRUE(config);
  const std::string lower = raw_exchange(standin.port,
                                         "GET /watch/api/account HTTP/1.1\r\nHost: x\r\n"
                                         "Authorization: bearer " +
                                             std::string(config->find("api_key")->as_string()) +
                                             "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(lower.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << lower;
}

// Eight tervalin processes at a time, forty requests each: every watch is recorded once.
TEST(Standin, SlowConcurrentClientsLoseNothing) {
  TempDir dir;
  Standin standin(dir / "state.json");
  ASSERT_NE(standin.port, 0);
  const std::string first = dir / "first.json";
  // The first request makes the account and writes its key to `first`. It has to finish before the
  // threads start, since each of them copies that file.
  ASSERT_EQ(tervalin({"--base-url", standin.base_url, "--config", first, "watch", "request",
                      "--url", "https://x", "--name", "first"},
                     "/")
                .status,
            0);
  constexpr int kClients = 8;
  constexpr int kRequests = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value because the loop changes it while the thread runs; the rest is
    // shared by reference and outlives the joins.
    clients.emplace_back([&, c] {
      const std::string config = dir / ("client-" + std::to_string(c) + ".json");
      // All eight clients use one account, so their writes meet in the same records, but each has
      // its own config file and they do not compete for that.
      test_support::write_file(config, test_support::read_file(first));
      for (int r = 0; r < kRequests; ++r) {
        const auto result = tervalin(
            {"--base-url", standin.base_url, "--config", config, "watch", "request", "--url",
             "https://x", "--name", "c" + std::to_string(c) + "-" + std::to_string(r)},
            "/");
        // Threads only count failures; the test thread checks the total once after the joins.
        if (result.status != 0) ++failures;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  const auto names = listed_watches(standin.base_url, first);
  // 8 * 40 requests and the one named "first" make 321 distinct names.
  EXPECT_EQ(names.size(), std::size_t{kClients * kRequests + 1});
  for (int c = 0; c < kClients; ++c) {
    for (int r = 0; r < kRequests; ++r) {
      const std::string name = "c" + std::to_string(c) + "-" + std::to_string(r);
      const auto it = names.find(name);
      // A write lost between two clients leaves the name out, and one applied twice gives a count
      // of 2; either fails for a name such as "c3-17".
      EXPECT_TRUE(it != names.end() && it->second == 1) << name;
    }
  }
}

// SIGKILL in the middle of a burst: after a restart, every request that got a 2xx is there.
TEST(Standin, AcknowledgedRequestsSurviveACrash) {
  TempDir dir;
  const std::string state = dir / "state.json";
  const std::string config = dir / "client.json";
  // Declared outside the block because it has to outlive the first process and be compared with
  // what the second one loads.
  std::set<std::string> acknowledged;
  {
    // The block ends this instance before `restarted` opens the same state, which only one process
    // may hold at a time.
    Standin standin(state);
    ASSERT_NE(standin.port, 0);
    ASSERT_EQ(tervalin({"--base-url", standin.base_url, "--config", config, "watch", "request",
                        "--url", "https://x", "--name", "first"},
                       "/")
                  .status,
              0);
    for (int c = 0; c < 4; ++c) {
      test_support::write_file(dir / ("c" + std::to_string(c) + ".json"),
                               test_support::read_file(config));
    }
    std::mutex mutex;
    std::condition_variable progress;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int r = 0; !stop; ++r) {
          const std::string name = "c" + std::to_string(c) + "-" + std::to_string(r);
          const auto result = tervalin({"--base-url", standin.base_url, "--config",
                                        dir / ("c" + std::to_string(c) + ".json"), "watch",
                                        "request", "--url", "https://x", "--name", name},
                                       "/");
          // The lock covers the set that the waiting test thread also reads. A name goes in only
          // after the client has exited with 0, so a request that was recorded but whose reply was
          // cut off is not counted as acknowledged.
          const std::lock_guard<std::mutex> lock(mutex);
          if (result.status == 0) acknowledged.insert(name);
          progress.notify_all();
        }
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Waits for 40 acknowledged requests or 120 seconds. Running out of time is not checked here
      // but by the assertion after the block, because leaving now would destroy threads that have
      // not been joined and terminate the program.
      progress.wait_for(lock, std::chrono::seconds(120), [&] { return acknowledged.size() >= 40; });
    }
    // The kill comes before `stop`, so the clients are still sending when it strikes. With the
    // order reversed the burst could run dry first and the crash would hit an idle service.
    standin.process.kill_now();
    stop = true;
    // Requests in flight fail once the process is gone, and each loop then sees `stop`. After the
    // joins the set no longer changes and is read without the lock.
    for (auto& client : clients) client.join();
  }
  ASSERT_GE(acknowledged.size(), 40u);
  Standin restarted(state);
  ASSERT_NE(restarted.port, 0) << "the state file did not load after the crash";
  const auto names = listed_watches(restarted.base_url, config);
  // Only one direction is checked: the restarted service may list more than was acknowledged, at
  // least "first" and perhaps requests whose reply never arrived. The count of 1 also rules out
  // that recovery applied a record twice.
  for (const auto& name : acknowledged) {
    const auto it = names.find(name);
    EXPECT_TRUE(it != names.end() && it->second == 1) << name;
  }
  std::printf("%zu requests acknowledged before the kill, %zu watches after the restart\n",
              acknowledged.size(), names.size());
}

// A connection to the stand-in, blocking, with a receive time limit.
int connect_to(std::uint16_t port) {
  return test_support::connect_loopback(port, 10);
}

// Two hundred clients that send their request a byte at a time hold up no one: a probe on a
// new connection is answered within a second, every time.
TEST(Standin, SlowClientsHoldUpNoOne) {
  TempDir dir;
  Standin standin(dir / "state.db");
  ASSERT_NE(standin.port, 0);
  std::vector<int> drippers;
  for (int k = 0; k < 200; ++k) {
    const int fd = connect_to(standin.port);
    ASSERT_GE(fd, 0);
    drippers.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // There is no blank line in this text, so the request never completes, even when the index
    // wraps round to its start.
    const std::string head = "POST /watch/api/start HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    // Each round sends the same single byte to all the clients. With quick probes the test lasts
    // about 1.5 seconds, some eight rounds, so the server has seen little more than "POST /wa"
    // from each.
    for (std::size_t at = 0; !stop; ++at) {
      for (const int fd : drippers) {
        ::send(fd, head.data() + at % head.size(), 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  for (int probe = 0; probe < 10; ++probe) {
    // The time covers the connect, the request and the reply up to the close. The steady clock is
    // not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    const std::string reply =
        raw_exchange(standin.port, "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
    EXPECT_LT(took, std::chrono::seconds(1)) << "probe " << probe;
    // The pause spreads the probes over several drip rounds instead of letting them all fall
    // between two.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  stop = true;
  // The drip thread walks over the descriptors, so it has to end before they are closed.
  drip.join();
  for (const int fd : drippers) ::close(fd);
}

// Sends `head` and then `filler` over and over, at most `cap` bytes in all, and then waits for
// the reply without sending more; the reply's status line. A limit far below `cap` must answer
// long before the client is done, without reading (or keeping) the rest: a server that waited
// for more would time out here, however fast or slow the machine.
std::string send_until_answered(std::uint16_t port, const std::string& head,
                                const std::string& filler, std::size_t cap) {
  const int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  std::atomic<bool> answered{false};
  std::thread writer([&] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
    // Stops before a whole filler would pass `cap`. With 8 MiB and a filler of 65536 bytes that
    // allows 127 full fillers, because the head uses up a part of the 128th.
    for (std::size_t sent = head.size(); !answered && sent + filler.size() <= cap;) {
      const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string reply;
  char buffer[4096];
  // Reads no further than the first line break, as only the status line is compared.
  while (reply.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // `answered` ends the loop between two sends, and the shutdown frees a writer that is blocked in
  // a send because the server has stopped reading. Without the shutdown the join could wait
  // forever. The close comes last, when nobody uses the descriptor any more.
  answered = true;
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  // If no line break arrived, `find` gives npos and the result is whatever was received, perhaps
  // nothing, so the failed comparison shows it.
  return reply.substr(0, reply.find("\r\n"));
}

TEST(Standin, OversizedHeadsAndBodiesAreRefusedUnread) {
  TempDir dir;
  Standin standin(dir / "state.db");
  ASSERT_NE(standin.port, 0);
  // 10000 in hex is 65536, the length of the data, so each filler is a valid chunk and only the
  // sum of them can be refused.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string filler;
    std::string status;
  };
  // The first two cases go past the header limit in different ways: one header that never ends,
  // and headers of 110 bytes each where only the total is too large. In the last case the
  // chunk-size line opens an extension after "10;" that never ends, which is a malformed request
  // (400) and not a large body (413).
  const Case cases[] = {
      {"an endless header", "GET /watch/api/account HTTP/1.1\r\nHost: x\r\nX-Big: ",
       std::string(65536, 'h'), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"endless headers", "GET /watch/api/account HTTP/1.1\r\nHost: x\r\n",
       "X-Many: " + std::string(100, 'h') + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"an endless chunked body",
       "POST /watch/api/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       "HTTP/1.1 413 Payload Too Large"},
      {"an endless chunk line",
       "POST /watch/api/start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10;x=",
       std::string(65536, 'e'), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send_until_answered(standin.port, c.head, c.filler, std::size_t{8} << 20), c.status);
  }
  // The service is still there for everyone else.
  EXPECT_EQ(raw_exchange(standin.port, "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 404 ", 0),
            0u);
}

// With the service paused, a burst of connections waits in the listen queue (SOMAXCONN long)
// instead of being dropped, and each is answered once it resumes.
TEST(Standin, ABurstOfConnectionsWaitsInTheListenQueue) {
  TempDir dir;
  Standin standin(dir / "state.db");
  ASSERT_NE(standin.port, 0);
  // A stopped process cannot accept anything, so whatever completes from here on is done by the
  // kernel alone.
  standin.process.signal(SIGSTOP);
  std::vector<pollfd> connecting;
  for (int k = 0; k < 300; ++k) {
    // Non-blocking, so that all 300 connects are started without waiting for one another.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(standin.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A socket becomes writable when its connect has finished, hence POLLOUT.
    connecting.push_back(pollfd{fd, POLLOUT, 0});
  }
  // Every handshake completes in the kernel's queue, however long the service sleeps.
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (connected < 300 && std::chrono::steady_clock::now() < deadline) {
    // Each pass counts all the sockets afresh; carrying the number over would count the same
    // connection more than once.
    connected = 0;
    ::poll(connecting.data(), connecting.size(), 100);
    for (auto& p : connecting) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      // A failed connect also reports the socket as writable, so SO_ERROR has to be 0 as well.
      if ((p.revents & POLLOUT) != 0 && error == 0) ++connected;
    }
  }
  // An EXPECT, so that a failure still goes on to resume the process and close the sockets.
  EXPECT_EQ(connected, 300);
  standin.process.signal(SIGCONT);
  int answered = 0;
  for (auto& p : connecting) {
    // Back to blocking mode, or the receive below would return at once when the reply is not there
    // yet. The limit of 20 seconds keeps one unanswered connection from hanging the test.
    const int flags = ::fcntl(p.fd, F_GETFL);
    ::fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval limit{20, 0};
    ::setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The status is in the first 12 bytes, so 64 are plenty; the rest of the reply is dropped with
    // the close.
    char buffer[64];
    const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 404", 0) == 0) {
      ++answered;
    }
    ::close(p.fd);
  }
  EXPECT_EQ(answered, 300);
}

// The wire details a client meets: an empty authorization or one without a key is refused and
// creates nothing; requests sent back to back on one connection get their replies in order; a
// HEAD reply has no body.
TEST(Standin, WireDetails) {
  TempDir dir;
  Standin standin(dir / "state.db");
  ASSERT_NE(standin.port, 0);
  const std::string body =
      R"({"auth_mode":"api_key_only","contact_email":null,"expected_text":null,)"
      R"("interval_seconds":60,"mode":"http","target_url":"https://x",)"
      R"("watch_name":null,"webhook_url":null})";
  // Both forms send the header without a usable key. They must not be treated like a request with
  // no such header, which, as the next request shows, opens a new account.
  for (const std::string authorization : {"Authorization: \r\n", "Authorization: Bearer\r\n"}) {
    SCOPED_TRACE(authorization);
    const std::string reply =
        raw_exchange(standin.port, "POST /watch/api/start HTTP/1.1\r\nHost: x\r\n" + authorization +
                                       "Content-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
  }
  const std::string created = raw_exchange(
      standin.port, "POST /watch/api/start HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // Ids are given out in order, so the first one still being free shows that the two refused
  // requests created no watch.
  EXPECT_NE(created.find("\"id\": \"w_1\""), std::string::npos) << created;  // nothing before it

  // Both requests go out together. The first does not ask to close, so the connection must stay
  // open for the second; the HEAD carries no key and therefore gets 401, which tells its reply
  // from the 404 before it.
  const std::string two = raw_exchange(standin.port,
                                       "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                                       "HEAD /watch/api/account HTTP/1.1\r\nHost: x\r\n"
                                       "Connection: close\r\n\r\n");
  const auto second = two.find("HTTP/1.1 401 Unauthorized\r\n");
  ASSERT_NE(second, std::string::npos) << two;
  EXPECT_EQ(two.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << two;
  EXPECT_NE(two.find("no such endpoint: /one"), std::string::npos);
  // There are at least four characters here, since the assertion above found the second status
  // line.
  EXPECT_EQ(two.substr(two.size() - 4), "\r\n\r\n");  // the HEAD reply ends with its head

  // A transfer-encoding other than chunked alone is refused, and what follows the head is not
  // read as a second request.
  const std::string smuggled = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // None of these is a plain single "chunked": an unknown name, chunked not in last place,
  // identity, and chunked given twice. A server that ignored the header and took the body as empty
  // would read the trailing GET as a new request, and its 404 would show in the reply.
  for (const std::string coding :
       {"Transfer-Encoding: xchunked\r\n", "Transfer-Encoding: chunked, identity\r\n",
        "Transfer-Encoding: identity\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(coding);
    const std::string reply = raw_exchange(
        standin.port, "POST /watch/api/start HTTP/1.1\r\nHost: x\r\n" + coding + "\r\n" + smuggled);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("404"), std::string::npos) << reply;
  }
}

// A watch's request body with the given name.
std::string watch_body(const std::string& name) {
  // The name is pasted into the JSON as it is, so it must not contain quotes, backslashes or
  // control characters.
  return R"({"auth_mode":"api_key_only","contact_email":null,"expected_text":null,)"
         R"("interval_seconds":60,"mode":"http","target_url":"https://x",)"
         R"("watch_name":")" +
         name + R"(","webhook_url":null})";
}

// Keep-alive clients as they are: Python's http.client and curl with several URLs send request
// after request on one connection, and each reads exactly one reply per request.
TEST(Standin, KeepAliveClientsGetOneReplyPerRequest) {
  TempDir dir;
  Standin standin(dir / "state.db");
  ASSERT_NE(standin.port, 0);
  ASSERT_TRUE(test_support::exists("/usr/bin/python3")) << "tools/install-deps test installs it";
  // `call` reads each reply to its end, which http.client needs before it can reuse the
  // connection, and notes the identity of the socket. The client silently opens a new socket if
  // the server closed the old one, and the set of identities would show that.
  const std::string script = R"py(
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
watch = {"auth_mode": "api_key_only", "contact_email": None, "expected_text": None,
         "interval_seconds": 60, "mode": "http", "target_url": "https://x",
         "watch_name": "one", "webhook_url": None}
qa = {"cadence": "one_time", "contact_email": None, "page_paths": "/",
      "priority_concern": None, "qa_focus": "visual", "repo_url": None, "site_url": "https://x"}
sockets = set()
def call(method, path, body=None, key=None):
    headers = {"Authorization": "Bearer " + key} if key else {}
    if body is not None: headers["Content-Type"] = "application/json"
    c.request(method, path, json.dumps(body) if body is not None else None, headers)
    sockets.add(id(c.sock))
    r = c.getresponse()
    return r.status, json.loads(r.read())
s, first = call("POST", "/watch/api/start", watch)
key = first["account"]["api_key"]["token"]
out = [s]
out.append(call("POST", "/watch/api/start", dict(watch, watch_name="two"), key)[0])
out.append(call("POST", "/watch/api/start", {"bad": 1}, key)[0])
out.append(call("POST", "/qa/api/start", qa, key)[0])
s, account = call("GET", "/watch/api/account", None, key)
out.append(s)
out.append(call("GET", "/nope")[0])
out.append(call("POST", "/watch/api/start", dict(watch, watch_name="three"), key)[0])
print(*out, sorted(w["watch_name"] for w in account["account"]["watches"]),
      len(account["account"]["qa_runs"]), "connections:", len(sockets))
)py";
  const auto python =
      test_support::run_process("/usr/bin/python3", {"-c", script, std::to_string(standin.port)});
  // The statuses follow the calls: 201 for the request that makes the account, 200 with its key,
  // 400 for the malformed body, then 200, 200, 404 and 200. The account is fetched before "three"
  // is sent, so it lists two watches, and the malformed request has left none.
  EXPECT_EQ(python.out, "201 200 400 200 200 404 200 ['one', 'two'] 1 connections: 1\n")
      << python.err;

  ASSERT_TRUE(test_support::exists("/usr/bin/curl")) << "tools/install-deps test installs it";
  const std::string url = standin.base_url + "/watch/api/start";
  // Three posts without a key, so each makes an account of its own and gets 201. The second number
  // is the count of new connections for that transfer: 1, then 0 and 0 when the first is reused.
  const auto curl = test_support::run_process(
      "/usr/bin/curl",
      {"-sS", "-w", "%{http_code} %{num_connects}\\n", "-H", "Content-Type: application/json", "-d",
       watch_body("curl"), url, "-o", "/dev/null", url, "-o", "/dev/null", url, "-o", "/dev/null"});
  EXPECT_EQ(curl.out, "201 1\n201 0\n201 0\n") << curl.err;
  EXPECT_EQ(curl.err, "");
}

// Requests pipelined on one connection are answered once each, in order, however they are cut:
// a POST's reply going out never costs the half-read request behind it.
TEST(Standin, PipelinedRequestsAreAnsweredOnceInOrder) {
  TempDir dir;
  Standin standin(dir / "state.db");
  ASSERT_NE(standin.port, 0);
  const std::string home = dir.path();
  ASSERT_EQ(tervalin({"--base-url", standin.base_url, "watch", "request", "--url", "https://x",
                      "--name", "first"},
                     home)
                .status,
            0);
  auto config =
      json::read_document(test_support::read_file(home + "/.config/tervalin/client.json"));
  ASSERT_TRUE(config);
  const std::string key(config->find("api_key")->as_string());
  const auto post = [&](const std::string& name) {
    const std::string body = watch_body(name);
    return "POST /watch/api/start HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  constexpr int kRequests = 200;
  std::string pipelined;
  for (int k = 0; k < kRequests; ++k) {
    // Every tenth request is a GET that gets 404 (k = 9, 19, up to 199), so a reply that is lost
    // or out of place shifts the pattern of statuses.
    pipelined += k % 10 == 9 ? "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" : post(std::to_string(k));
  }
  // Only this last request asks to close, which is what ends the read loop below.
  pipelined += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  const int fd = connect_to(standin.port);
  ASSERT_GE(fd, 0);
  // The first request and a part of the second, then the rest once the first reply is here.
  const std::size_t cut = post("0").size() + 30;
  // The 30 bytes beyond the first request are exactly "POST /watch/api/start HTTP/1.1", so the
  // second is cut just before the line break of its request line.
  ASSERT_EQ(::send(fd, pipelined.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
  std::string replies;
  char buffer[65536];
  // Waits for the end of the first reply's head, which proves that the server answered while it
  // held only a part of the second request. Anything read beyond that stays in `replies` for the
  // count.
  while (replies.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    replies.append(buffer, static_cast<std::size_t>(n));
  }
  // Sent from a second thread while this one reads; with one thread both sides could fill their
  // buffers and wait for each other.
  std::thread writer(
      [&] { ::send(fd, pipelined.data() + cut, pipelined.size() - cut, MSG_NOSIGNAL); });
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    replies.append(buffer, static_cast<std::size_t>(n));
  writer.join();
  ::close(fd);

  std::string statuses;
  // Skips the nine characters of "HTTP/1.1 " and takes the three digits of the status. This relies
  // on no reply body containing that text.
  for (auto at = replies.find("HTTP/1.1 "); at != std::string::npos;
       at = replies.find("HTTP/1.1 ", at + 1)) {
    statuses += replies.substr(at + 9, 3) + " ";
  }
  std::string expected;
  for (int k = 0; k < kRequests; ++k) expected += k % 10 == 9 ? "404 " : "200 ";
  EXPECT_EQ(statuses, expected + "404 ");
  EXPECT_NE(replies.find("no such endpoint: /last"), std::string::npos);
  const auto names = listed_watches(standin.base_url, home + "/.config/tervalin/client.json");
  // 200 requests less the 20 GETs, and "first", make 181 names.
  EXPECT_EQ(names.size(), std::size_t{kRequests - kRequests / 10 + 1});
  for (const auto& [name, times] : names) EXPECT_EQ(times, 1) << name;
}

// The state is held by one stand-in at a time, is checked whole before anything is written to
// it, and only its owner may read it.
TEST(Standin, TheStateIsOneStandinsWholeAndPrivate) {
  TempDir dir;
  const std::string path = dir / "state.db";
  {
    Standin first(path);
    ASSERT_NE(first.port, 0);
    EXPECT_EQ(test_support::mode_of(path), 0600u);
    // The file beside the state is checked too while the service runs, since private records would
    // be of no use next to a readable companion.
    EXPECT_EQ(test_support::mode_of(path + "-wal"), 0600u);
    // The second start has to end by itself with status 1 while the first still holds the state.
    const auto second = test_support::run_process(TERVALIN_STANDIN, {"--state", path});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "tervalin-standin: state file '" + path +
                              "': in use by another process (another tervalin-standin on the "
                              "same state?)\n");
    // The first one still answers and keeps what it is sent.
    ASSERT_EQ(tervalin({"--base-url", first.base_url, "watch", "request", "--url", "https://x"},
                       dir.path())
                  .status,
              0);
  }
  // A migrated state is as private as a new one.
  const std::string migrated = dir / "old.json";
  test_support::write_file(migrated, R"({"accounts":{},"next_id":1})");
  ::chmod(migrated.c_str(), 0644);
  {
    // The mode was set to 0644 by hand, whatever the umask, so 0600 afterwards can only come from
    // the start.
    Standin standin(migrated);
    ASSERT_NE(standin.port, 0);
    EXPECT_EQ(test_support::mode_of(migrated), 0600u);
  }
  // A page overwritten in the middle of the records: the start stops, and the file stays.
  std::string bytes = test_support::read_file(path);
  // More than 12288 bytes, so the range overwritten next lies well inside the file and has data
  // behind it.
  ASSERT_GT(bytes.size(), std::size_t{3} * 4096);
  // Overwrites bytes 4196 to 8191, the second block of 4096 except for its first 100 bytes. The
  // first block stays intact, so the beginning of the file still looks like a proper state and the
  // damage has to be found further in.
  for (std::size_t k = 4096 + 100; k < 2 * 4096; ++k) bytes[k] = '\x5a';
  test_support::write_file(path, bytes);
  const auto damaged = test_support::run_process(TERVALIN_STANDIN, {"--state", path});
  EXPECT_EQ(damaged.status, 1);
  // Only the start of the message and the word "damaged" are fixed; the wording between them is
  // free to change.
  EXPECT_EQ(damaged.err.rfind("tervalin-standin: state file '" + path + "': ", 0), 0u)
      << damaged.err;
  EXPECT_NE(damaged.err.find("damaged"), std::string::npos) << damaged.err;
  // Compared byte for byte: a start that finds damage must not try to mend the file or write to
  // it.
  EXPECT_EQ(test_support::read_file(path), bytes);
}

}  // namespace
