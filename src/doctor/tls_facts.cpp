#include "doctor/tls_facts.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace doctor {

namespace {

// What a memory BIO holds, as text.
std::string text_of(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string name_text(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  std::string text = text_of(bio);
  BIO_free(bio);
  return text;
}

std::string time_text(const ASN1_TIME* time) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, time);
  std::string text = text_of(bio);
  BIO_free(bio);
  return text;
}

std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> names;
  auto* general =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int k = 0; k < sk_GENERAL_NAME_num(general); ++k) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general, k);
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* dns = entry->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "";
      const int family = ASN1_STRING_length(ip) == 16 ? AF_INET6 : AF_INET;
      ::inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text);
      names.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

CertificateFacts facts_of(X509* cert) {
  return CertificateFacts{
      name_text(X509_get_subject_name(cert)), name_text(X509_get_issuer_name(cert)),
      time_text(X509_get0_notBefore(cert)), time_text(X509_get0_notAfter(cert)), alt_names(cert)};
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "no name" : text;
}

// "2024-11-30 23:59:59 UTC".
std::string date_text(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// The anchor that a verified chain's last certificate is, if it is one of `anchors`.
const http::TrustAnchor* anchor_of(SSL* ssl, std::span<const http::TrustAnchor> anchors) {
  STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);
  if (verified == nullptr || sk_X509_num(verified) == 0) return nullptr;
  unsigned char* der = nullptr;
  const int size = i2d_X509(sk_X509_value(verified, sk_X509_num(verified) - 1), &der);
  const http::TrustAnchor* found = nullptr;
  for (const http::TrustAnchor& anchor : anchors) {
    if (size > 0 && anchor.size == static_cast<std::size_t>(size) &&
        std::memcmp(anchor.der, der, anchor.size) == 0) {
      found = &anchor;
    }
  }
  OPENSSL_free(der);
  return found;
}

// A refusal by a rule of Mozilla's about the root (TlsFacts::rules_root), in words.
std::string rule_words(long error, const TlsFacts& facts) {
  const CertificateFacts* leaf = facts.chain.empty() ? nullptr : &facts.chain.front();
  if (error == X509_V_ERR_CERT_REJECTED && facts.distrust_after != 0) {
    return "the root " + facts.rules_root + " is distrusted by Mozilla for certificates issued " +
           "after " + date_text(facts.distrust_after) + ", and this one was issued " +
           (leaf != nullptr ? leaf->not_before : "later");
  }
  if (error == X509_V_ERR_PERMITTED_VIOLATION && !facts.permitted_names.empty()) {
    return "the root " + facts.rules_root + " may only be used for names under " +
           facts.permitted_names + ", and the certificate names " +
           (leaf != nullptr ? joined(leaf->names) : "others");
  }
  return "";
}

// The verification's failure in words a user can act on.
std::string failure_words(long error, const TlsFacts& facts, std::string_view server_name) {
  const CertificateFacts* leaf = facts.chain.empty() ? nullptr : &facts.chain.front();
  if (std::string rule = rule_words(error, facts); !rule.empty()) return rule;
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "untrusted root: the chain leads to no public root compiled into tervalin (a "
             "self-signed certificate, a private CA, or a TLS-inspecting proxy)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired: valid until " + (leaf != nullptr ? leaf->not_after : "a past date");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid: valid from " + (leaf != nullptr ? leaf->not_before : "a later date");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch: the certificate names " +
             (leaf != nullptr ? joined(leaf->names) : "another host") + ", not " +
             std::string(server_name.empty() ? "this address" : server_name);
    case X509_V_ERR_INVALID_CA:
      return "the server's certificate is a CA certificate, which no server may use";
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return "a name of the certificate is outside the names its CA may certify";
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return "a weak signature or key in the chain (SHA-1, or a key too small)";
    default:
      return X509_verify_cert_error_string(error);
  }
}

}  // namespace

TlsFacts inspect_session(const void* session, std::string_view server_name,
                         std::span<const http::TrustAnchor> anchors) {
  // The transport hands its session over as it is; reading it changes nothing.
  auto* ssl = const_cast<SSL*>(static_cast<const SSL*>(session));
  TlsFacts facts;
  // A cipher is chosen once the server's hello arrived: from then on the version is known.
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    facts.version = SSL_get_version(ssl);
    facts.cipher = SSL_CIPHER_get_name(cipher);
    const auto group = static_cast<int>(SSL_get_negotiated_group(ssl));
    if (const char* name = group != 0 ? SSL_group_to_name(ssl, group) : nullptr) facts.group = name;
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int k = 0; k < sk_X509_num(chain); ++k)
      facts.chain.push_back(facts_of(sk_X509_value(chain, k)));
  }
  if (STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);
      verified != nullptr && sk_X509_num(verified) > 0) {
    facts.anchor =
        name_text(X509_get_subject_name(sk_X509_value(verified, sk_X509_num(verified) - 1)));
  }
  if (const http::TrustAnchor* root = anchor_of(ssl, anchors); root != nullptr) {
    facts.rules_root = std::string(root->name);
    facts.distrust_after = root->server_distrust_after;
    facts.permitted_names = std::string(root->permitted_names);
  }
  facts.verify_error = SSL_get_verify_result(ssl);
  if (facts.verify_error != X509_V_OK) {
    facts.refused_by_rule = !rule_words(facts.verify_error, facts).empty();
    facts.failure = failure_words(facts.verify_error, facts, server_name);
  }
  return facts;
}

}  // namespace doctor
