// What the doctor's tests share: a case (what the doctor is pointed at and what a right
// diagnosis holds), the examination in process (so that it can trust a test root and use short
// limits) on loopback, in a child with a private /etc/hosts for a case that needs names, and the
// properties every report must have: valid JSON that agrees with the text, no secret, no byte a
// terminal would obey, bounded size, advice for every problem, and a verdict that
// `tervalin account status` bears out.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "doctor/checks.hpp"
#include "doctor/report.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"

namespace doctor_test {

using namespace std::chrono_literals;

inline const std::string kKey = "KEYSECRET-5d2f-doctor";
inline const std::string kProxyPassword = "PROXYPASS-77ab";
inline const std::string kUrlPassword = "URLPASS-31c0";

// A configuration file's bytes with `key` (a line end escaped) and `base_url` ("" for null).
std::string stored(const std::string& key, const std::string& base_url = "");

// One case: what the doctor is pointed at, and what it must find.
struct Case {
  std::string name;
  std::string base_url;
  std::string config;  // the configuration file's bytes; "" for no file
  std::string step;    // the step that must carry the verdict
  doctor::Verdict verdict;
  std::string words;   // in that step's summary or details
  std::string advice;  // in that step's advice
  test_support::Env env{};
  std::string hosts{};                    // a private /etc/hosts, for a case that needs names
  std::chrono::milliseconds limit = 10s;  // the transport's time limits
  std::function<void(const std::string& path)> prepare{};  // the file, after it is written
  std::string cause{};                                     // the cause the step names, when given
  std::vector<std::string> more_advice{};                  // further words of the advice
  bool unprivileged = false;  // examined without root's power over file permissions
  std::string config_name{};  // the file's name in the case's directory, instead of NAME.json
};

// What the doctor said, in both forms, and what `tervalin account status` did beside it.
struct Said {
  std::string text;
  std::string json;
  bool account_ok = false;
  std::string account;  // its document or its error
};

// Whether a report holds a byte that a terminal would obey or a format control that reorders
// text (bidi), and where; "" when none.
std::string obeyed_byte(std::string_view text);

// A TCP server that resets each connection once the request has come.
class ResettingServer {
 public:
  ResettingServer();
  ~ResettingServer();
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class DoctorHarness : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::TestPki pki;
  http::TrustAnchor anchor = pki.anchor();

  std::string config_path(const Case& c) const;
  Said examine(const Case& c);
  // Examines, then checks every property; returns what was said (text "skip: …" when the case
  // could not run here).
  Said check(const Case& c);
};

}  // namespace doctor_test
