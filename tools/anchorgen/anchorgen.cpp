// Writes the C++ table of compiled-in trust anchors at build time:
//   tervalin-anchorgen OUT.cpp CERTDATA.txt CONSTRAINTS.txt [EXTRA.pem]
// CERTDATA is Mozilla's certdata.txt (as Debian's ca-certificates source ships it): every
// certificate that a trust object marks as a trusted delegator for server authentication is an
// anchor, with its server distrust-after date (CKA_NSS_SERVER_DISTRUST_AFTER) when it has one.
// CONSTRAINTS holds the name constraints that NSS imposes in code, by subject. An anchor is the
// whole root certificate in DER, so that everything it says binds the chains below it, with
// the OpenSSL hash of its subject so that a lookup decodes only the roots a chain names.
// EXTRA is for tests and benchmarks against a local server: a PEM bundle whose certificates may
// each be preceded by "# Name", "# server-distrust-after: 2024-11-30T23:59:59Z" and
// "# permitted-dns: .example .test" lines; its roots are marked so that a package check can
// refuse a build that has them.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Root {
  std::string name;
  Bytes der;
  unsigned long hash = 0;
  std::string subject;  // RFC 2253
  std::int64_t distrust_after = 0;
  std::vector<std::string> permitted_dns;  // imposed name constraints
  Bytes name_constraints;                  // the same as a DER NameConstraints
};

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The certificate's subject hash and RFC 2253 subject; throws for what is no certificate.
void describe(Root& root) {
  const unsigned char* p = root.der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.der.size()));
  if (cert == nullptr) throw std::runtime_error("not a certificate: " + root.name);
  int ok = 0;
  root.hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  root.subject.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  if (ok == 0) throw std::runtime_error("cannot hash the subject of " + root.name);
}

// --- certdata.txt ---------------------------------------------------------------------------

// One object of certdata.txt: each attribute's type and value ("CK_BBOOL CK_FALSE"), or the
// bytes of a MULTILINE_OCTAL value.
using Object = std::map<std::string, std::string>;

// The bytes that a line of "\ooo" octal escapes stands for.
std::string octal_bytes(const std::string& line) {
  std::string bytes;
  for (std::size_t k = 0; k + 3 < line.size();) {
    if (line[k] != '\\') {
      ++k;
      continue;
    }
    bytes += static_cast<char>(std::stoi(line.substr(k + 1, 3), nullptr, 8));
    k += 4;
  }
  return bytes;
}

// The objects after BEGINDATA: attribute lines "NAME TYPE VALUE", octal blocks up to END, an
// empty line after each object.
std::vector<Object> read_objects(const std::string& text) {
  std::vector<Object> objects;
  Object object;
  bool data = false;
  std::string octal_name;
  for (const std::string& line : lines_of(text)) {
    if (!data) {
      data = line.rfind("BEGINDATA", 0) == 0;
    } else if (!octal_name.empty()) {
      if (line.rfind("END", 0) == 0) {
        octal_name.clear();
      } else {
        object[octal_name] += octal_bytes(line);
      }
    } else if (line.empty()) {
      if (!object.empty()) objects.push_back(std::move(object));
      object = Object{};
    } else if (line[0] != '#') {
      const auto words = words_of(line);
      if (words.size() < 2) throw std::runtime_error("certdata: bad line: " + line);
      if (words[1] == "MULTILINE_OCTAL") {
        octal_name = words[0];
        object[octal_name].clear();
      } else {
        object[words[0]] = line.substr(line.find(words[1], words[0].size()));
      }
    }
  }
  if (!object.empty()) objects.push_back(std::move(object));
  return objects;
}

std::string label_of(const Object& object) {
  std::string label = object.at("CKA_LABEL");  // UTF8 "..."
  const std::size_t open = label.find('"');
  if (open == std::string::npos || label.size() < open + 2) return label;
  return label.substr(open + 1, label.size() - open - 2);
}

// "241130235959Z" (UTCTime, years 1950-2049) as seconds since 1970.
std::int64_t utc_time(const std::string& text) {
  if (text.size() != 13 || text.back() != 'Z') throw std::runtime_error("bad date " + text);
  std::tm tm{};
  const int year = std::stoi(text.substr(0, 2));
  tm.tm_year = (year < 50 ? 2000 + year : 1900 + year) - 1900;
  tm.tm_mon = std::stoi(text.substr(2, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(4, 2));
  tm.tm_hour = std::stoi(text.substr(6, 2));
  tm.tm_min = std::stoi(text.substr(8, 2));
  tm.tm_sec = std::stoi(text.substr(10, 2));
  return static_cast<std::int64_t>(timegm(&tm));
}

// The server-authentication roots of certdata.txt: certificates whose trust object (found by
// issuer and serial number, as NSS finds it) is CKT_NSS_TRUSTED_DELEGATOR for server auth.
std::vector<Root> read_certdata(const char* path) {
  const auto objects = read_objects(read_text(path));
  std::map<std::string, std::string> server_trust;  // issuer + serial -> trust
  for (const Object& object : objects) {
    if (object.at("CKA_CLASS") != "CK_OBJECT_CLASS CKO_NSS_TRUST") continue;
    server_trust[object.at("CKA_ISSUER") + object.at("CKA_SERIAL_NUMBER")] =
        object.at("CKA_TRUST_SERVER_AUTH");
  }
  std::vector<Root> roots;
  for (const Object& object : objects) {
    if (object.at("CKA_CLASS") != "CK_OBJECT_CLASS CKO_CERTIFICATE") continue;
    const auto trust = server_trust.find(object.at("CKA_ISSUER") + object.at("CKA_SERIAL_NUMBER"));
    if (trust == server_trust.end() || trust->second != "CK_TRUST CKT_NSS_TRUSTED_DELEGATOR") {
      continue;
    }
    Root root;
    root.name = label_of(object);
    const std::string& value = object.at("CKA_VALUE");
    root.der.assign(value.begin(), value.end());
    // A date as the UTCTime text of its octal value; CK_BBOOL CK_FALSE when there is none.
    const auto distrust = object.find("CKA_NSS_SERVER_DISTRUST_AFTER");
    if (distrust != object.end() && distrust->second != "CK_BBOOL CK_FALSE") {
      root.distrust_after = utc_time(distrust->second);
    }
    describe(root);
    roots.push_back(std::move(root));
  }
  if (roots.empty())
    throw std::runtime_error(std::string("no server-authentication root in ") + path);
  return roots;
}

// --- Name constraints -----------------------------------------------------------------------

// A NameConstraints of permitted DNS subtrees, in DER.
Bytes name_constraints_der(const std::vector<std::string>& permitted) {
  NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  for (const std::string& dns : permitted) {
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
    GENERAL_NAME_set0_value(subtree->base, GEN_DNS, text);
    sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree);
  }
  unsigned char* out = nullptr;
  const int n =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(nc), &out, ASN1_ITEM_rptr(NAME_CONSTRAINTS));
  NAME_CONSTRAINTS_free(nc);
  if (n <= 0) throw std::runtime_error("cannot encode name constraints");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

void constrain(Root& root, std::vector<std::string> permitted) {
  root.permitted_dns = std::move(permitted);
  root.name_constraints = name_constraints_der(root.permitted_dns);
}

// Applies the "subject:" / "permitted-dns:" entries of the constraints file; an entry that
// names no root is an error, so that the data never goes stale unnoticed.
void apply_constraints(const char* path, std::vector<Root>& roots) {
  std::string subject;
  for (const std::string& line : lines_of(read_text(path))) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("subject: ", 0) == 0) {
      subject = line.substr(9);
      continue;
    }
    if (line.rfind("permitted-dns: ", 0) != 0 || subject.empty()) {
      throw std::runtime_error(std::string(path) + ": bad line: " + line);
    }
    bool found = false;
    for (Root& root : roots) {
      if (root.subject != subject) continue;
      constrain(root, words_of(line.substr(15)));
      found = true;
    }
    if (!found)
      throw std::runtime_error(std::string(path) + ": no root has the subject " + subject);
    subject.clear();
  }
}

// --- The extra PEM bundle -------------------------------------------------------------------

// "2024-11-30T23:59:59Z" as seconds since 1970.
std::int64_t iso_time(const std::string& text) {
  std::tm tm{};
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    throw std::runtime_error("bad date " + text);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Every certificate of a bundle, with the attributes of the comment lines before it.
std::vector<Root> read_bundle(const char* path, const std::string& suffix) {
  const std::string text = read_text(path);
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  std::vector<Root> roots;
  Root next;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    if (line.rfind("# server-distrust-after: ", 0) == 0) {
      next.distrust_after = iso_time(line.substr(25));
    } else if (line.rfind("# permitted-dns: ", 0) == 0) {
      constrain(next, words_of(line.substr(17)));
    } else if (line.rfind("# ", 0) == 0) {
      next.name = line.substr(2);
    } else if (line.rfind(begin, 0) == 0) {
      const std::size_t stop = text.find(end, at);
      if (stop == std::string::npos) throw std::runtime_error("unterminated certificate");
      const std::string pem = text.substr(at, stop + end.size() - at);
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (cert == nullptr) throw std::runtime_error(std::string("bad certificate in ") + path);
      unsigned char* der = nullptr;
      const int size = i2d_X509(cert, &der);
      next.der.assign(der, der + size);
      OPENSSL_free(der);
      X509_free(cert);
      if (next.name.empty()) next.name = "root " + std::to_string(roots.size());
      next.name += suffix;
      describe(next);
      roots.push_back(std::move(next));
      next = Root{};
      eol = stop + end.size();
    }
    at = eol + 1;
  }
  return roots;
}

// --- The table ------------------------------------------------------------------------------

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

void write_bytes(std::ostream& out, const char* name, const std::vector<Root>& roots,
                 Bytes Root::*field) {
  out << "constexpr unsigned char " << name << "[] = {0,";  // never empty
  std::size_t column = 1;
  for (const Root& root : roots) {
    for (const unsigned char byte : root.*field) {
      out << (column++ % 24 == 0 ? "\n" : "") << static_cast<unsigned>(byte) << ',';
    }
  }
  out << "\n};\n\n";
}

void write_entries(std::ostream& out, const std::vector<Root>& roots) {
  out << "constexpr std::array<Entry, " << roots.size() << "> kEntries = {{\n";
  std::size_t der = 1;
  std::size_t name = 0;
  std::size_t nc = 1;
  std::size_t permitted = 0;
  for (const Root& root : roots) {
    char hash[32];
    std::snprintf(hash, sizeof hash, "0x%08lxUL", root.hash);
    const std::string text = joined(root.permitted_dns);
    out << "    {" << der << ", " << root.der.size() << ", " << name << ", " << root.name.size()
        << ", " << hash << ", " << root.distrust_after << ", " << nc << ", "
        << root.name_constraints.size() << ", " << permitted << ", " << text.size() << "},  // "
        << root.name << "\n";
    der += root.der.size();
    name += root.name.size();
    nc += root.name_constraints.size();
    permitted += text.size();
  }
  out << "}};\n\n";
}

// The roots as blobs of DER, names and constraints, indexed by offsets: the table holds no
// pointer, so the program carries no relocation for it; the pointers are made on first use,
// by a request that needs them. `marker` is kept in the binary for tools/check-package.
void write_table(std::ostream& out, const std::vector<Root>& roots, const std::string& marker,
                 bool extra) {
  out << "// Generated at build time by tools/anchorgen from data/trust-anchors. Do not edit.\n"
         "#include \"http/trust_anchors.hpp\"\n\n#include <array>\n#include <cstdint>\n#include "
         "<vector>\n\nnamespace http {\n\nnamespace {\n\n"
         "struct Entry {\n  std::uint32_t der_offset, der_size, name_offset, name_size;\n"
         "  unsigned long subject_hash;\n  std::int64_t distrust_after;\n"
         "  std::uint32_t nc_offset, nc_size, permitted_offset, permitted_size;\n};\n\n";
  write_bytes(out, "kDer", roots, &Root::der);
  write_bytes(out, "kConstraints", roots, &Root::name_constraints);
  out << "constexpr char kNames[] = \"\"";
  for (const Root& root : roots) out << "\n    " << quoted(root.name);
  out << ";\n\nconstexpr char kPermitted[] = \"\"";
  for (const Root& root : roots) {
    if (!root.permitted_dns.empty()) out << "\n    " << quoted(joined(root.permitted_dns));
  }
  out << ";\n\n";
  write_entries(out, roots);
  out << "}  // namespace\n\n"
         "extern const char kAnchorDataMarker[];\n"
         "const char kAnchorDataMarker[] = "
      << quoted(marker) << ";\n\n";
  if (extra) {
    out << "extern const char kExtraAnchorMarker[];\n"
           "const char kExtraAnchorMarker[] = \"TERVALIN_EXTRA_TRUST_ANCHOR compiled in\";\n\n";
  }
  out << "std::span<const TrustAnchor> public_trust_anchors() {\n"
         "  static const auto table = [] {\n"
         "    std::vector<TrustAnchor> anchors;\n"
         "    anchors.reserve(kEntries.size());\n"
         "    for (const Entry& e : kEntries) {\n"
         "      anchors.push_back({kDer + e.der_offset, e.der_size, e.subject_hash,\n"
         "                         std::string_view(kNames + e.name_offset, e.name_size),\n"
         "                         e.distrust_after,\n"
         "                         std::span<const unsigned char>(kConstraints + e.nc_offset,\n"
         "                                                        e.nc_size),\n"
         "                         std::string_view(kPermitted + e.permitted_offset,\n"
         "                                          e.permitted_size)});\n"
         "    }\n"
         "    return anchors;\n"
         "  }();\n"
         "  return table;\n"
         "}\n\n}  // namespace http\n";
}

// What tools/check-package looks for: the public set carries Mozilla's dates and NSS's
// constraints (a build from data without them would trust what Firefox refuses).
std::string data_marker(const std::vector<Root>& roots) {
  int dated = 0;
  int constrained = 0;
  for (const Root& root : roots) {
    dated += root.distrust_after != 0 ? 1 : 0;
    constrained += root.name_constraints.empty() ? 0 : 1;
  }
  if (dated == 0 || constrained == 0) return "tervalin anchors: no distrust data";
  const auto roots_text = [](int n) { return std::to_string(n) + (n == 1 ? " root" : " roots"); };
  return "tervalin anchors: Mozilla's server distrust dates (" + roots_text(dated) +
         ") and NSS's imposed name constraints (" + roots_text(constrained) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: tervalin-anchorgen OUT.cpp CERTDATA.txt CONSTRAINTS.txt [EXTRA.pem]\n";
    return 2;
  }
  try {
    std::vector<Root> roots = read_certdata(argv[2]);
    apply_constraints(argv[3], roots);
    const std::string marker = data_marker(roots);
    if (argc == 5) {
      for (Root& root : read_bundle(argv[4], " (extra, not for release)")) {
        roots.push_back(std::move(root));
      }
    }
    std::ostringstream table;
    write_table(table, roots, marker, argc == 5);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << table.str();
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "tervalin-anchorgen: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
