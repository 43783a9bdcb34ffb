// What the doctor must never show, and what it shows of text that comes from outside (a server,
// a certificate, a file): the stored key only as its preview, no password of a URL or proxy,
// and outside text cut to a bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "doctor/inputs.hpp"
#include "doctor/report.hpp"

namespace doctor {

// The most of one outside text a step quotes, in characters; a longer one is cut and ends in
// "…".
inline constexpr std::size_t kOutsideChars = 200;

// `text` cut to kOutsideChars characters (at a character's boundary), with "…" when cut.
std::string outside(std::string_view text);

// The secrets of one examination: the stored key, the passwords of every proxy variable and of
// the base URLs (in use and stored), each as written and percent-decoded.
class Secrets {
 public:
  Secrets(const Inputs& inputs, const std::optional<std::string>& stored_key,
          const std::optional<std::string>& stored_base_url);

  // Every text of `step` (summary, details, advice, facts) with each secret replaced: the key
  // by its preview, a password by "********".
  void redact(Step& step) const;
  std::string redacted(std::string text) const;

 private:
  void add_url_password(std::string_view url);
  void add(std::string secret, std::string shown);

  std::vector<std::pair<std::string, std::string>> secrets_;  // longest first
};

// A URL as the doctor may show it: without user name and password (also one that does not
// parse, whose "user:password@" is taken out as text).
std::string without_credentials(std::string_view url);

}  // namespace doctor
