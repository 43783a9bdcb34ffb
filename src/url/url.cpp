// The WHATWG URL Standard's basic URL parser and the serialisations of the URL API.
//
// The file, in order:
//   code point sets and percent-encoding           is_alpha .. encode
//   schemes, Windows drive letters, dot segments   is_special_scheme .. is_double_dot
//   hosts: forbidden code points, IPv4 (numbers in every base, "ends in a number"), IPv6
//     (Ipv6Parser, the longest zero run), opaque hosts, percent-decoding, parse_host
//     (domain to ASCII through url/idna)
//   the state machine: class Parser, one method per group of states (scheme, no scheme,
//     relative, slashes, authority, host, port, file, file host, path, the rest)
//   Url: parse, the getters (host, pathname, search, hash) and the serialisations
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "url/idna.hpp"
#include "util/text.hpp"

namespace url {

namespace {

// Lies outside 0 to 255, the values the `at` helpers give for bytes, so no input byte can be
// mistaken for the end.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr auto is_digit = util::is_ascii_digit;
using util::hex_value;
bool is_hex(int c) {
  return hex_value(c) >= 0;
}
constexpr auto lower = util::ascii_lower;

bool in(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

// The percent-encode sets, for one byte of UTF-8.
bool c0_set(unsigned char c) {
  // Bytes from 0x80 up are in the set, so a multi-byte UTF-8 sequence is escaped byte by byte:
  // U+00E9 is C3 A9 and comes out as %C3%A9.
  return c < 0x20 || c > 0x7E;
}
bool fragment_set(unsigned char c) {
  return c0_set(c) || in(static_cast<char>(c), " \"<>`");
}
bool query_set(unsigned char c) {
  return c0_set(c) || in(static_cast<char>(c), " \"#<>");
}
bool special_query_set(unsigned char c) {
  return query_set(c) || c == '\'';
}
bool path_set(unsigned char c) {
  // The sets build on one another, so a character added to query_set is also escaped in paths and
  // in credentials. "|" is left out here, which lets a drive letter written "C|" reach the path
  // state unescaped.
  return query_set(c) || in(static_cast<char>(c), "?^`{}");
}
bool userinfo_set(unsigned char c) {
  return path_set(c) || in(static_cast<char>(c), "/:;=@[\\]|");
}

// Appends `c` to `out`, escaped if `set` holds for it. None of the sets contains "%", so escapes
// already in the input pass through once: "%20" does not become "%2520".
template <class Set>
void encode_byte(char c, Set set, std::string& out) {
  const auto b = static_cast<unsigned char>(c);
  if (!set(b)) {
    out.push_back(c);
    return;
  }
  out.push_back('%');
  out.push_back(util::hex_digit(b >> 4u, true));
  // Passes the whole byte, so this relies on hex_digit looking at the low four bits alone.
  out.push_back(util::hex_digit(b, true));
}

template <class Set>
std::string encode(std::string_view text, Set set) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) encode_byte(c, set, out);
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter must stand alone or be followed by a delimiter: "C:" and "C|/x" match, "C:x" does
// not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || in(s[2], "/\\?#"));
}

// Segments are compared while still percent-encoded, so the escaped spelling of a dot has to be
// listed beside the plain one.
bool is_single_dot(std::string_view s) {
  return s == "." || util::ascii_iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || util::ascii_iequals(s, ".%2e") || util::ascii_iequals(s, "%2e.") ||
         util::ascii_iequals(s, "%2e%2e");
}

bool forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Applied to a domain after percent-decoding and conversion to ASCII, so a "%" still present at
// that point makes the host invalid.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The IPv4 number parser: decimal, 0x hex or 0 octal; nullopt on failure. Values past 2^32
// saturate, which is enough to fail every range check later.
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A lone "0" is too short for either prefix and is read as decimal. "0x" leaves no digits after
  // its prefix, so the loop is skipped and the result is 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Above 2^40 the value stays put while the remaining digits are still checked. The largest
    // product formed is 2^40 * 16 plus a digit, well within 64 bits.
    value = value > (std::uint64_t{1} << 40)
                ? value
                : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// A text with n dots gives n + 1 parts, empty ones included, so the result has at least one
// element and callers may use back(). "1.2." gives "1", "2" and "". The parts are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must read the host as IPv4. One trailing dot is ignored, so
// "1.2.3.4." counts; an empty input does not.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where ipv4_number would refuse them. "a.09" is therefore sent to
  // parse_ipv4 and fails there, instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Each number but the last stands for exactly one byte of the address.
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    if (numbers[k] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // The last number fills the bytes that are left, 5 - n of them. "1.256" has n = 2, so the limit
  // is 2^24; 256 plus 1 << 24 then gives 1.0.1.0. As n is 1 to 4, the shift is at most 32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t k = 0; k + 1 < n; ++k) address += numbers[k] << (8 * (3 - k));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// The IPv6 parser of the Standard, as small steps over the input.
class Ipv6Parser {
 public:
  explicit Ipv6Parser(std::string_view input) : input_(input) {}

  std::optional<Ipv6Address> run() {
    if (at(p_) == ':') {
      // A leading colon is valid only as half of "::".
      if (at(p_ + 1) != ':') return std::nullopt;
      p_ += 2;
      // The "::" takes one piece for itself, which stays zero, and compress_ records the index
      // after it. For "1::2" the pieces are 1, 0, 2 and compress_ is 2.
      compress_ = ++piece_;
    }
    while (at(p_) != kEof) {
      // Tested before a piece is read, so hex_piece has a free slot to write to. A ninth piece, or
      // a "::" after eight pieces, fails here.
      if (piece_ == 8) return std::nullopt;
      if (at(p_) == ':') {
        if (compress_) return std::nullopt;
        ++p_;
        compress_ = ++piece_;
        continue;
      }
      if (!hex_piece()) return std::nullopt;
      if (ended_by_ipv4_) break;
    }
    // Without "::" there is no gap to fill, so exactly eight pieces are required.
    if (!compress_) return piece_ == 8 ? std::optional<Ipv6Address>(address_) : std::nullopt;
    // The pieces after "::" move to the end; zeros fill the gap.
    std::size_t swaps = piece_ - *compress_;
    // Works from the back, so the last piece lands in slot 7. For "1::2" swaps is 3 - 2 = 1, and
    // slot 2 trades places with slot 7, leaving 1, six zeros and 2.
    for (std::size_t k = 7; k != 0 && swaps > 0; --k, --swaps) {
      std::swap(address_[k], address_[*compress_ + swaps - 1]);
    }
    return address_;
  }

 private:
  int at(std::size_t k) const {
    // Without the cast, a byte of 0xFF would be -1 where char is signed and would look like kEof.
    return k < input_.size() ? static_cast<unsigned char>(input_[k]) : kEof;
  }

  // Up to four hex digits and the colon after them, or the start of an IPv4 tail.
  bool hex_piece() {
    unsigned value = 0;
    std::size_t length = 0;
    // A fifth hex digit is not consumed, so it meets the checks below as a stray character and
    // fails.
    for (; length < 4 && is_hex(at(p_)); ++length, ++p_) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p_)));
    }
    if (at(p_) == '.') {
      // The tail needs two pieces, so it may start at index 6 at the latest, and its first number
      // must have a digit before the dot.
      if (length == 0 || piece_ > 6) return false;
      // The digits were read as hex, so they are given back for ipv4_tail to read again as
      // decimal.
      p_ -= length;
      ended_by_ipv4_ = true;
      return ipv4_tail();
    }
    if (at(p_) == ':') {
      ++p_;
      // A single colon at the end, as in "1:", has no piece after it. In "1::" the second colon is
      // still there, and run() takes it as the gap.
      if (at(p_) == kEof) return false;
    } else if (at(p_) != kEof) {
      return false;
    }
    address_[piece_++] = static_cast<std::uint16_t>(value);
    return true;
  }

  // A dotted IPv4 address filling the last two pieces.
  bool ipv4_tail() {
    int numbers_seen = 0;
    for (; at(p_) != kEof; ++numbers_seen) {
      if (numbers_seen > 0) {
        // Once four numbers are read, further input of whatever kind fails here.
        if (at(p_) != '.' || numbers_seen >= 4) return false;
        ++p_;
      }
      if (!is_digit(at(p_))) return false;
      std::optional<unsigned> number;
      for (; is_digit(at(p_)); ++p_) {
        if (number && *number == 0) return false;  // no leading zeros
        number = number.value_or(0) * 10 + static_cast<unsigned>(at(p_) - '0');
        if (*number > 255) return false;
      }
      // Two numbers share a piece, high byte first: 192 and 168 give 192 * 256 + 168 = 0xC0A8. The
      // index moves on after the second and the fourth.
      address_[piece_] = static_cast<std::uint16_t>(address_[piece_] * 0x100 + *number);
      if (numbers_seen == 1 || numbers_seen == 3) ++piece_;
    }
    // The loop also ends when the input stops early, so a short form such as "::1.2.3" is refused
    // here.
    return numbers_seen == 4;
  }

  std::string_view input_;
  std::size_t p_ = 0;
  Ipv6Address address_{};
  std::size_t piece_ = 0;
  std::optional<std::size_t> compress_;
  bool ended_by_ipv4_ = false;
};

// Where the first longest run of two or more zero pieces starts (8 when there is none).
std::size_t longest_zero_run(const Ipv6Address& address) {
  std::size_t best_start = 8;
  // Starting at 1 with a strict comparison makes a lone zero lose and the first of two equal runs
  // win: 1:0:0:2:0:0:3:4 gives index 1.
  std::size_t best_length = 1;
  for (std::size_t k = 0; k < 8;) {
    std::size_t end = k;
    while (end < 8 && address[end] == 0) ++end;
    if (end - k > best_length) {
      best_start = k;
      best_length = end - k;
    }
    // A nonzero piece leaves `end` at `k`, so one step is forced to keep the loop moving.
    k = end == k ? k + 1 : end;
  }
  return best_start;
}

// The bracketed serialisation, with that run written as "::".
std::string serialise_ipv6(const Ipv6Address& address) {
  const std::size_t compressed = longest_zero_run(address);
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (k == compressed) {
      // After the first piece, the previous one has already written its own colon, so one more
      // completes the "::". At index 0 both must be written here.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[k];
    // The body runs at least once, so a zero piece outside the compressed run is written as "0".
    // Stopping at zero drops leading zeros.
    do {
      piece.insert(piece.begin(), util::hex_digit(v));
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  const auto address = Ipv6Parser(input).run();
  if (!address) return std::nullopt;
  return serialise_ipv6(*address);
}

// The host of a scheme that is not special. It is neither decoded nor converted to ASCII; controls
// and non-ASCII bytes are escaped and the rest keeps its spelling and case.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (c != '%' && forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return encode(input, c0_set);
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    // A "%" without two hex digits after it is copied as it stands. Decoded output is not scanned
    // again, so "%2541" becomes "%41". The result may be invalid UTF-8, which parse_host repairs.
    if (text[k] == '%' && k + 2 < text.size() && is_hex(text[k + 1]) && is_hex(text[k + 2])) {
      out.push_back(static_cast<char>(hex_value(text[k + 1]) * 16 + hex_value(text[k + 2])));
      k += 2;
    } else {
      out.push_back(text[k]);
    }
  }
  return out;
}

namespace {

// "file" has no default port although it is a special scheme, so it falls through to nullopt like
// an unknown one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::pair<std::string, HostKind>> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return std::make_pair(std::move(*address), HostKind::Ipv6);
  }
  if (!special) {
    auto host = parse_opaque_host(input);
    if (!host) return std::nullopt;
    // std::move is a mere cast here. The string is moved inside make_pair, after its arguments are
    // evaluated, so empty() still sees the text.
    return std::make_pair(std::move(*host), host->empty() ? HostKind::Empty : HostKind::Opaque);
  }
  // Decoding comes before the conversion, so "ex%61mple.com" and "example.com" name the same host.
  const std::string domain = util::to_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked after decoding, so a delimiter hidden in an escape, such as "%2F" for "/", makes the
  // host invalid as well.
  for (const char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return std::make_pair(std::move(*address), HostKind::Ipv4);
  }
  return std::make_pair(std::move(*ascii), HostKind::Domain);
}

util::Error parse_failure(ParseError error) {
  // Indexed by ParseError, so the texts must follow the order of its enumerators. The same number
  // becomes the error's code.
  constexpr const char* kTexts[] = {"missing scheme, non-relative URL", "invalid host",
                                    "invalid port", "host missing", "invalid credentials"};
  return util::Error{kTexts[static_cast<int>(error)], static_cast<int>(error)};
}

}  // namespace

// The basic URL parser, one state per step as the Standard writes it.
class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  util::Result<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // One step of the state machine at the code point `c` (or kEof); false when the input
  // cannot be a URL, with the reason in error_. A step may move p_ back or ahead.
  bool step(int c);
  bool scheme(int c);
  bool no_scheme(int c);
  bool relative(int c);
  bool slashes(int c);
  bool authority(int c);
  bool host(int c);
  bool port(int c);
  bool file(int c);
  bool file_host(int c);
  bool path(int c);
  bool rest(int c);
  bool fail(ParseError error) {
    error_ = error;
    return false;
  }
  // Goes to `next` and reads the same code point again there.
  void again(State next) {
    state_ = next;
    // run() advances p_ after the step, so going back by one makes it land on the same character,
    // or on the end again.
    --p_;
  }
  void start_query() {
    url_.query_ = "";
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment_ = "";
    state_ = State::Fragment;
  }
  // Whether `c` ends an authority, a host or a port.
  bool ends_host(int c) const {
    // A backslash works as a slash in special schemes only; in others it is ordinary text.
    return c == kEof || c == '/' || c == '?' || c == '#' || (url_.is_special() && c == '\\');
  }

  int at(std::ptrdiff_t k) const {
    return k >= 0 && static_cast<std::size_t>(k) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(k)])
               : kEof;
  }
  std::string_view remaining_from(std::ptrdiff_t k) const {
    const auto start = static_cast<std::size_t>(std::max<std::ptrdiff_t>(k, 0));
    return start < input_.size() ? std::string_view(input_).substr(start) : std::string_view();
  }
  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }
  // Needs scheme_ to be set, since it decides how the text is parsed. On failure the host fields
  // keep their old values.
  bool set_host(std::string_view text) {
    auto host = parse_host(text, url_.is_special());
    if (!host) return false;
    url_.host_ = std::move(host->first);
    url_.host_kind_ = host->second;
    return true;
  }
  void copy_authority_from_base() {
    // Requires a base. no_scheme fails without one, and the scheme state checks for one before it
    // goes to SpecialRelativeOrAuthority.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  std::string input_;
  // Not owned, and null when there is no base; it must outlive run().
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Text collected by the current state, shared by scheme, authority, host, port, path segment and
  // query. A state clears it before handing over, except that file_host leaves a drive letter in
  // it for the path state.
  std::string buffer_;
  // Signed, because reading again at position 0 sets it to -1 until run() advances it.
  std::ptrdiff_t p_ = 0;  // the pointer into input_
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // Holds a reason only after a step has returned false.
  ParseError error_{};
};

bool Parser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
    case State::Scheme:
      return scheme(c);
    case State::NoScheme:
      return no_scheme(c);
    case State::SpecialRelativeOrAuthority:
    case State::PathOrAuthority:
    case State::Relative:
      return relative(c);
    case State::RelativeSlash:
    case State::SpecialAuthoritySlashes:
    case State::SpecialAuthorityIgnoreSlashes:
      return slashes(c);
    case State::Authority:
      return authority(c);
    case State::Host:
      return host(c);
    case State::Port:
      return port(c);
    case State::File:
      return file(c);
    case State::FileSlash:
    case State::FileHost:
      return file_host(c);
    case State::PathStart:
    case State::Path:
      return path(c);
    case State::OpaquePath:
    case State::Query:
    case State::Fragment:
      return rest(c);
  }
  return true;
}

// The scheme: the states "scheme start" and "scheme".
bool Parser::scheme(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (is_alpha(c)) {
        buffer_.push_back(lower(static_cast<char>(c)));
        state_ = State::Scheme;
      } else {
        again(State::NoScheme);
      }
      return true;
    case State::Scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(lower(static_cast<char>(c)));
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        // A moved-from string has unspecified contents, so it must be emptied before the next
        // state collects into it.
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (url_.is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          // With a base of the same special scheme, "http:foo" is a relative reference; without
          // such a base, "foo" would be read as the host.
          state_ = State::SpecialRelativeOrAuthority;
        } else if (url_.is_special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (at(p_ + 1) == '/') {
          state_ = State::PathOrAuthority;
          // Skips the slash that was just looked at, so the next state sees what follows it.
          ++p_;
        } else {
          // No slash after the colon, as in "mailto:x": the rest is one piece of text that is not
          // split into segments.
          url_.opaque_path_ = true;
          state_ = State::OpaquePath;
        }
      } else {
        // What looked like a scheme had no colon, as in "foo/bar". The input is read again from
        // its start, since run() raises -1 to 0, and the scheme states are not entered a second
        // time.
        buffer_.clear();
        state_ = State::NoScheme;
        p_ = -1;
      }
      return true;
    default:
      return true;
  }
}

// No scheme: a reference relative to the base URL, if there is one.
bool Parser::no_scheme(int c) {
  // An opaque path has no segments to resolve against, so only a fragment can be applied to such a
  // base.
  if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
    return fail(ParseError::MissingSchemeNonRelativeUrl);
  }
  if (base_->opaque_path_ && c == '#') {
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = true;
    url_.opaque_ = base_->opaque_;
    url_.query_ = base_->query_;
    start_fragment();
  } else {
    // A "file" base has a state of its own because of drive letters.
    state_ = base_->scheme_ != "file" ? State::Relative : State::File;
    --p_;
  }
  return true;
}

// A reference relative to the base URL, or the start of an authority.
bool Parser::relative(int c) {
  switch (state_) {
    case State::SpecialRelativeOrAuthority:
      if (c == '/' && at(p_ + 1) == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        again(State::Relative);
      }
      return true;
    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        again(State::Path);
      }
      return true;
    case State::Relative:
      url_.scheme_ = base_->scheme_;
      if (c == '/' || (url_.is_special() && c == '\\')) {
        state_ = State::RelativeSlash;
      } else {
        copy_authority_from_base();
        // Path and query are copied first, then `c` decides what is replaced: "?q" keeps the path,
        // "#f" keeps path and query, and an empty reference keeps both. The base's fragment is not
        // copied.
        url_.segments_ = base_->segments_;
        url_.query_ = base_->query_;
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // A new path drops the base's query and last segment: "c" against "/a/b" gives "/a/c".
          url_.query_.reset();
          shorten_path();
          again(State::Path);
        }
      }
      return true;
    default:
      return true;
  }
}

// The slashes before an authority.
bool Parser::slashes(int c) {
  switch (state_) {
    case State::RelativeSlash:
      if (url_.is_special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        // One slash keeps the base's authority but starts an empty path. That slash has been
        // consumed, so the path state begins with the first segment.
        copy_authority_from_base();
        again(State::Path);
      }
      return true;
    case State::SpecialAuthoritySlashes:
      if (c == '/' && at(p_ + 1) == '/') {
        ++p_;
      } else {
        // The slashes may be missing, and "http:example.com" still names a host. Stepping back
        // lets the next state read this character.
        --p_;
      }
      state_ = State::SpecialAuthorityIgnoreSlashes;
      return true;
    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        again(State::Authority);
      }
      return true;
    default:
      return true;
  }
}

// The user name and password, up to the last "@" of the authority.
bool Parser::authority(int c) {
  if (c == '@') {
    // An earlier "@" turned out to belong to the credentials, so it is put back in escaped form.
    // For "a@b@h" the user name becomes "a%40b" and the host is "h".
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (const char b : buffer_) {
      // The first colon separates the two parts and is dropped. Later ones belong to the password
      // and are escaped as %3A.
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      encode_byte(b, userinfo_set, password_token_seen_ ? url_.password_ : url_.username_);
    }
    buffer_.clear();
  } else if (ends_host(c)) {
    if (at_sign_seen_ && buffer_.empty()) {
      return fail(ParseError::InvalidCredentials);
    }
    // The buffer holds what followed the last "@", which is the host and port. Going back by its
    // length plus one lets run() land on its first character: with "h:80" buffered, that is 5 back
    // and 1 forward. This needs the buffer to hold the unescaped input bytes.
    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
  return true;
}

// The host, up to a port or the path.
bool Parser::host(int c) {
  // Within brackets a colon belongs to the IPv6 address, so in "[::1]:80" only the last one starts
  // the port.
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) {
      return fail(ParseError::HostMissing);
    }
    if (!set_host(buffer_)) {
      return fail(ParseError::InvalidHost);
    }
    buffer_.clear();
    state_ = State::Port;
  } else if (ends_host(c)) {
    --p_;
    if (url_.is_special() && buffer_.empty()) {
      return fail(ParseError::HostMissing);
    }
    if (!set_host(buffer_)) {
      return fail(ParseError::InvalidHost);
    }
    buffer_.clear();
    state_ = State::PathStart;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
  }
  return true;
}

// The port, in decimal.
bool Parser::port(int c) {
  if (is_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
  } else if (ends_host(c)) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (const char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        // Checked after each digit, so the value is at most 65535 * 10 + 9 and cannot overflow,
        // however long the digits run.
        if (port > 65535) {
          return fail(ParseError::InvalidPort);
        }
      }
      if (default_port(url_.scheme_) == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    again(State::PathStart);
  } else {
    return fail(ParseError::InvalidPort);
  }
  return true;
}

// A "file" URL after its scheme.
bool Parser::file(int c) {
  // The scheme is set here too, because a relative reference arrives from no_scheme without one.
  // The host is empty rather than absent, which makes serialise() write "//".
  url_.scheme_ = "file";
  url_.host_ = "";
  url_.host_kind_ = HostKind::Empty;
  if (c == '/' || c == '\\') {
    state_ = State::FileSlash;
  } else if (base_ != nullptr && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.segments_ = base_->segments_;
    url_.query_ = base_->query_;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query_.reset();
      if (!starts_with_windows_drive_letter(remaining_from(p_))) {
        shorten_path();
      } else {
        url_.segments_.clear();
      }
      again(State::Path);
    }
  } else {
    again(State::Path);
  }
  return true;
}

// The slashes and the host of a "file" URL.
bool Parser::file_host(int c) {
  switch (state_) {
    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          if (!starts_with_windows_drive_letter(remaining_from(p_)) && !base_->segments_.empty() &&
              is_normalized_windows_drive_letter(base_->segments_[0])) {
            url_.segments_.push_back(base_->segments_[0]);
          }
        }
        again(State::Path);
      }
      return true;
    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (is_windows_drive_letter(buffer_)) {
          state_ = State::Path;
        } else if (buffer_.empty()) {
          url_.host_ = "";
          url_.host_kind_ = HostKind::Empty;
          state_ = State::PathStart;
        } else {
          if (!set_host(buffer_)) {
            return fail(ParseError::InvalidHost);
          }
          if (url_.host_ == "localhost") {
            url_.host_ = "";
            url_.host_kind_ = HostKind::Empty;
          }
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return true;
    default:
      return true;
  }
}

// The hierarchical path, segment by segment.
bool Parser::path(int c) {
  switch (state_) {
    case State::PathStart:
      if (url_.is_special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --p_;
      } else if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --p_;
      }
      return true;
    case State::Path: {
      const bool slash = c == '/' || (url_.is_special() && c == '\\');
      if (c == kEof || slash || c == '?' || c == '#') {
        if (is_double_dot(buffer_)) {
          shorten_path();
          // Without a slash after it, a dot segment still ends in a directory, so an empty segment
          // stands for the final slash: "/a/b/.." gives "/a/". With a slash, the next segment
          // supplies that.
          if (!slash) url_.segments_.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
          url_.segments_.emplace_back();
        } else if (!is_single_dot(buffer_)) {
          if (url_.scheme_ == "file" && url_.segments_.empty() &&
              is_windows_drive_letter(buffer_)) {
            // A drive is stored with a colon, the one form that shorten_path and the relative
            // rules recognise. This applies to the first segment of a "file" path only.
            buffer_[1] = ':';
          }
          url_.segments_.push_back(buffer_);
        }
        buffer_.clear();
        if (c == '?') {
          start_query();
        }
        if (c == '#') {
          start_fragment();
        }
      } else {
        // Segments are escaped as they are read, so buffer_ can be stored without another pass.
        encode_byte(static_cast<char>(c), path_set, buffer_);
      }
      return true;
    }
    default:
      return true;
  }
}

// An opaque path, the query and the fragment.
bool Parser::rest(int c) {
  switch (state_) {
    case State::OpaquePath:
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c == ' ') {
        // Only the space directly before "?" or "#" is escaped: two spaces before a "?" come out
        // as " %20". Spaces at the end of the whole input were trimmed by Url::parse.
        const int next = at(p_ + 1);
        url_.opaque_ += next == '?' || next == '#' ? "%20" : " ";
      } else if (c != kEof) {
        encode_byte(static_cast<char>(c), c0_set, url_.opaque_);
      }
      return true;
    case State::Query:
      // The query is collected unescaped and encoded once at its end, with a set that depends on
      // the scheme: an apostrophe is escaped in special URLs only.
      if (c == '#' || c == kEof) {
        if (url_.is_special()) {
          *url_.query_ += encode(buffer_, special_query_set);
        } else {
          *url_.query_ += encode(buffer_, query_set);
        }
        buffer_.clear();
        if (c == '#') {
          start_fragment();
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return true;
    case State::Fragment:
      // A further "#" is ordinary text here, so "#a#b" has the fragment "a#b".
      if (c != kEof) encode_byte(static_cast<char>(c), fragment_set, *url_.fragment_);
      return true;
    default:
      return true;
  }
}

util::Result<Url> Parser::run() {
  const auto n = static_cast<std::ptrdiff_t>(input_.size());
  // The bound includes n, so the states get a step at kEof, where they store what they have
  // collected. A state that rereads the end brings the loop back for one more step.
  for (p_ = 0; p_ <= n; ++p_) {
    if (!step(at(p_))) return parse_failure(error_);
  }
  url_.serialise();
  // url_ is a member, so it would be copied without the move. The parser is spent afterwards.
  return std::move(url_);
}

util::Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    // Removed wherever they stand, even within the scheme, so no state has to deal with them.
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // Runs after the removal, so bytes that a dropped tab had kept apart are judged together.
  // Invalid UTF-8 is replaced, not refused.
  util::make_utf8_lossy(cleaned);
  return Parser(std::move(cleaned), base).run();
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  // port_ is unset when the input named the default port, so the default is looked up again: an
  // "https" URL without a port gives 443.
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  // An IPv6 host already carries its brackets, so the port can simply follow.
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::path_text() const {
  if (opaque_path_) return opaque_;
  std::string out;
  // The slash goes before each segment: no segments give "", one empty segment gives "/", and "a"
  // followed by an empty one gives "/a/".
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::pathname() const {
  return path_text();
}

std::string Url::search() const {
  // An empty query gives "" here although the href keeps its "?".
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

void Url::serialise() {
  // Builds the stored href from the parts, so code that changes a part must call this again.
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    // A password without a user name is still written, as ":pw@".
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += '@';
    }
    href_ += host();
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without a host, a path that starts with an empty segment would begin with "//" and be read
    // back as an authority. Segments "" and "x" are therefore written as "foo:/.//x", which parses
    // to the same segments.
    href_ += "/.";
  }
  href_ += path_text();
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

std::string Url::without_credentials() const {
  // Works on a copy, so this URL and its href stay as they are.
  Url copy = *this;
  copy.username_.clear();
  copy.password_.clear();
  copy.serialise();
  return copy.href_;
}

std::string Url::without_credentials_and_fragment() const {
  Url copy = *this;
  copy.username_.clear();
  copy.password_.clear();
  // Reset rather than cleared, since an empty fragment would still be written as "#".
  copy.fragment_.reset();
  copy.serialise();
  return copy.href_;
}

}  // namespace url
