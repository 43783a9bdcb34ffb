// A throwaway PKI for tests: a root (with name constraints if asked) and leaves of any kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/trust_anchors.hpp"

namespace test_support {

// A server's certificate chain and key, and the TLS versions it speaks.
struct TlsIdentity {
  std::vector<std::vector<unsigned char>> chain_der;  // leaf first
  std::string key_pem;
  int min_version = 0;  // OpenSSL version constants; 0 for the library default
  int max_version = 0;
  std::string ciphers = "";                 // TLS 1.2's cipher list, "" for the default
  std::string ciphersuites = "";            // TLS 1.3's, likewise
  std::string groups = "";                  // the key exchange groups, likewise
  bool require_client_certificate = false;  // a CertificateRequest; no certificate ends it
  std::string alpn_only = "";               // the one protocol the server takes ("h2")
  std::string server_name_only = "";        // another name sent ends it (unrecognized_name)
};

// A leaf certificate to make, by default a good one.
struct LeafSpec {
  std::vector<std::string> names;  // DNS names, or IP addresses when they parse as one
  bool self_signed = false;        // signed by its own fresh key instead of the root
  bool alt_names = true;           // false: the first name only as the common name
  bool ca = false;                 // basicConstraints CA:TRUE
  bool sha1 = false;               // signed with SHA-1
  bool expired = false;            // valid only until yesterday
  // Valid from this moment (seconds since 1970) instead of an hour ago.
  std::optional<std::int64_t> not_before = std::nullopt;
  bool not_yet_valid = false;  // valid only from tomorrow
  // Issued by an intermediate CA that the root issued, sent in the chain after the leaf.
  bool intermediate = false;
  bool intermediate_expired = false;  // that intermediate valid only until yesterday
  bool send_intermediate = true;      // false: the server sends the leaf alone
  std::string issuer_url = "";        // an Authority Information Access caIssuers URI
  std::string common_name = "";       // the subject's CN as these bytes, instead of the first name
  bool rsa = false;                   // an RSA-2048 key instead of ECDSA P-256
};

// A NameConstraints in DER that permits the DNS names given (".example": names below it), as
// the trust-anchor table holds an imposed one.
std::vector<unsigned char> permitted_dns_der(const std::vector<std::string>& names);

// A throwaway root CA made in memory for one test run.
class TestPki {
 public:
  // `name_constraints`, when given, goes into the root as a critical nameConstraints
  // extension in OpenSSL's configuration syntax ("permitted;DNS:localhost").
  // `root_name` is the root's CN: two PKIs of one test need two names.
  explicit TestPki(const std::string& name_constraints = "",
                   const std::string& root_name = "tervalin test root");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // A leaf for the names (DNS names, or IP addresses when they parse as one), issued by the
  // root, or signed by its own fresh key when `self_signed`.
  std::shared_ptr<TlsIdentity> leaf(const std::vector<std::string>& names,
                                    bool self_signed = false) const {
    return leaf(LeafSpec{names, self_signed});
  }
  std::shared_ptr<TlsIdentity> leaf(const LeafSpec& spec) const;
  // The root as the client's only trust anchor.
  http::TrustAnchor anchor() const;
  const std::vector<unsigned char>& root_der() const { return root_der_; }
  // The root in PEM, for files that only the system store would read.
  std::string root_pem() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<unsigned char> root_der_;
  unsigned long root_hash_ = 0;
};

}  // namespace test_support
