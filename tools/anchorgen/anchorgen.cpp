// Writes the C++ table of compiled-in trust anchors from PEM bundles, at build time:
//   tervalin-anchorgen OUT.cpp PUBLIC.pem [EXTRA.pem]
// Each certificate in a bundle may be preceded by a line "# Name", which names it. An anchor is
// the whole root certificate in DER, so that everything it says binds the chains below it
// (its name constraints too), with the OpenSSL hash of its subject so that a lookup decodes only
// the roots a chain names. EXTRA is for tests and benchmarks against a local server: its roots
// are marked so that a package check can refuse a build that has them.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Root {
  std::string name;
  std::vector<unsigned char> der;
  unsigned long hash = 0;
};

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One PEM certificate block, decoded.
Root decode(const std::string& name, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("not a certificate: " + name);
  Root root;
  root.name = name;
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  root.der.assign(der, der + size);
  OPENSSL_free(der);
  int ok = 0;
  root.hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
  X509_free(cert);
  if (ok == 0) throw std::runtime_error("cannot hash the subject of " + name);
  return root;
}

// Every certificate of a bundle, named by the "# Name" line before it (or by its number).
std::vector<Root> read_bundle(const char* path, const std::string& suffix) {
  const std::string text = read_text(path);
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  std::vector<Root> roots;
  std::string name;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    if (line.rfind("# ", 0) == 0) {
      name = line.substr(2);
    } else if (line.rfind(begin, 0) == 0) {
      const std::size_t stop = text.find(end, at);
      if (stop == std::string::npos) throw std::runtime_error("unterminated certificate");
      if (name.empty()) name = "root " + std::to_string(roots.size());
      roots.push_back(decode(name + suffix, text.substr(at, stop + end.size() - at)));
      name.clear();
      eol = stop + end.size();
    }
    at = eol + 1;
  }
  return roots;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The roots as one blob of DER and one of names, indexed by offsets: the table holds no
// pointer, so the program carries no relocation for it; the pointers are made on first use,
// by a request that needs them (at run time: a table built at compile time would hold them).
void write_table(std::ostream& out, const std::vector<Root>& roots, bool extra) {
  out << "// Generated at build time by tools/anchorgen from data/trust-anchors. Do not edit.\n"
         "#include \"http/trust_anchors.hpp\"\n\n#include <array>\n#include <cstdint>\n#include "
         "<vector>\n\n"
         "namespace http {\n\nnamespace {\n\n"
         "struct Entry {\n  std::uint32_t der_offset, der_size, name_offset, name_size;\n"
         "  unsigned long subject_hash;\n};\n\nconstexpr unsigned char kDer[] = {";
  std::size_t column = 0;
  for (const Root& root : roots) {
    for (const unsigned char byte : root.der) {
      out << (column++ % 24 == 0 ? "\n" : "") << static_cast<unsigned>(byte) << ',';
    }
  }
  out << "\n};\n\nconstexpr char kNames[] =";
  for (const Root& root : roots) out << "\n    " << quoted(root.name);
  out << ";\n\nconstexpr std::array<Entry, " << roots.size() << "> kEntries = {{\n";
  std::size_t der = 0;
  std::size_t name = 0;
  for (const Root& root : roots) {
    char hash[32];
    std::snprintf(hash, sizeof hash, "0x%08lxUL", root.hash);
    out << "    {" << der << ", " << root.der.size() << ", " << name << ", " << root.name.size()
        << ", " << hash << "},  // " << root.name << "\n";
    der += root.der.size();
    name += root.name.size();
  }
  out << "}};\n\n}  // namespace\n\n";
  if (extra) {
    // Found by tools/check-package in a binary that must not be shipped.
    out << "extern const char kExtraAnchorMarker[];\n"
           "const char kExtraAnchorMarker[] = \"TERVALIN_EXTRA_TRUST_ANCHOR compiled in\";\n\n";
  }
  out << "std::span<const TrustAnchor> public_trust_anchors() {\n"
         "  static const auto table = [] {\n"
         "    std::vector<TrustAnchor> anchors;\n"
         "    anchors.reserve(kEntries.size());\n"
         "    for (const Entry& e : kEntries) {\n"
         "      anchors.push_back({kDer + e.der_offset, e.der_size, e.subject_hash,\n"
         "                         std::string_view(kNames + e.name_offset, e.name_size)});\n"
         "    }\n"
         "    return anchors;\n"
         "  }();\n"
         "  return table;\n"
         "}\n\n}  // namespace http\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: tervalin-anchorgen OUT.cpp PUBLIC.pem [EXTRA.pem]\n";
    return 2;
  }
  try {
    std::vector<Root> roots = read_bundle(argv[2], "");
    if (argc == 4) {
      for (Root& root : read_bundle(argv[3], " (extra, not for release)")) {
        roots.push_back(std::move(root));
      }
    }
    std::ostringstream table;
    write_table(table, roots, argc == 4);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << table.str();
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "tervalin-anchorgen: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
