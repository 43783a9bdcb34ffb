#include "doctor/tls_facts.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "http/openssl.hpp"

namespace doctor {

namespace {

using http::openssl::InspectApi;

std::string name_text(const InspectApi& a, const X509_NAME* name) {
  const auto& base = http::openssl::api();
  BIO* bio = base.BIO_new(base.BIO_s_mem());
  if (bio == nullptr) return "";
  a.X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = base.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  std::string text = n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
  base.BIO_free(bio);
  return text;
}

std::int64_t seconds_of(const InspectApi& a, const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || a.ASN1_TIME_to_tm(time, &tm) != 1) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::string ascii_of(const InspectApi& a, const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(a.ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(a.ASN1_STRING_length(text)));
}

std::vector<std::string> alt_names(const InspectApi& a, X509* cert) {
  std::vector<std::string> names;
  auto* general =
      static_cast<GENERAL_NAMES*>(a.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  const auto& base = http::openssl::api();
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(general);
  for (int k = 0; k < base.OPENSSL_sk_num(stack); ++k) {
    const auto* entry = static_cast<const GENERAL_NAME*>(base.OPENSSL_sk_value(stack, k));
    if (entry->type == GEN_DNS) {
      names.push_back(ascii_of(a, entry->d.dNSName));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "";
      const int family = a.ASN1_STRING_length(ip) == 16 ? AF_INET6 : AF_INET;
      ::inet_ntop(family, a.ASN1_STRING_get0_data(ip), text, sizeof text);
      names.emplace_back(text);
    }
  }
  a.GENERAL_NAMES_free(general);
  return names;
}

// The first caIssuers URI of the Authority Information Access, or "".
std::string issuer_url(const InspectApi& a, X509* cert) {
  auto* access = static_cast<AUTHORITY_INFO_ACCESS*>(
      a.X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
  if (access == nullptr) return "";
  const auto& base = http::openssl::api();
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(access);
  std::string url;
  for (int k = 0; k < base.OPENSSL_sk_num(stack) && url.empty(); ++k) {
    const auto* entry = static_cast<const ACCESS_DESCRIPTION*>(base.OPENSSL_sk_value(stack, k));
    if (a.OBJ_obj2nid(entry->method) == NID_ad_ca_issuers && entry->location->type == GEN_URI) {
      url = ascii_of(a, entry->location->d.uniformResourceIdentifier);
    }
  }
  a.AUTHORITY_INFO_ACCESS_free(access);
  return url;
}

CertificateFacts facts_of(const InspectApi& a, X509* cert) {
  const auto& base = http::openssl::api();
  return CertificateFacts{name_text(a, base.X509_get_subject_name(cert)),
                          name_text(a, base.X509_get_issuer_name(cert)),
                          seconds_of(a, a.X509_get0_notBefore(cert)),
                          seconds_of(a, a.X509_get0_notAfter(cert)),
                          alt_names(a, cert),
                          issuer_url(a, cert)};
}

std::vector<X509*> certificates(const STACK_OF(X509) * stack) {
  std::vector<X509*> out;
  if (stack == nullptr) return out;
  const auto& base = http::openssl::api();
  const auto* any = reinterpret_cast<const OPENSSL_STACK*>(stack);
  for (int k = 0; k < base.OPENSSL_sk_num(any); ++k) {
    out.push_back(static_cast<X509*>(base.OPENSSL_sk_value(any, k)));
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "no name" : text;
}

// The anchor that a verified chain's last certificate is, if it is one of `anchors`.
const http::TrustAnchor* anchor_of(const InspectApi& a, X509* root,
                                   std::span<const http::TrustAnchor> anchors) {
  unsigned char* der = nullptr;
  const int size = a.i2d_X509(root, &der);
  const http::TrustAnchor* found = nullptr;
  for (const http::TrustAnchor& anchor : anchors) {
    if (size > 0 && anchor.size == static_cast<std::size_t>(size) &&
        std::memcmp(anchor.der, der, anchor.size) == 0) {
      found = &anchor;
    }
  }
  a.CRYPTO_free(der, __FILE__, __LINE__);
  return found;
}

// A refusal by a rule of Mozilla's about the root (TlsFacts::rules_root), in words.
std::string rule_words(long error, const TlsFacts& facts) {
  const CertificateFacts* leaf = facts.chain.empty() ? nullptr : &facts.chain.front();
  if (error == X509_V_ERR_CERT_REJECTED && facts.distrust_after != 0) {
    return "the root " + facts.rules_root + " is distrusted by Mozilla for certificates issued " +
           "after " + date_text(facts.distrust_after) + ", and this one was issued " +
           (leaf != nullptr ? date_text(leaf->not_before) : "later");
  }
  if (error == X509_V_ERR_PERMITTED_VIOLATION && !facts.permitted_names.empty()) {
    return "the root " + facts.rules_root + " may only be used for names under " +
           facts.permitted_names + ", and the certificate names " +
           (leaf != nullptr ? joined(leaf->names) : "others");
  }
  return "";
}

// The certificate whose dates a date failure is about: the highest of the chain (as sent)
// that `now` is outside of, as the verification checks from the root down.
const CertificateFacts* out_of_date(const TlsFacts& facts, std::int64_t now, bool expired) {
  for (auto it = facts.chain.rbegin(); it != facts.chain.rend(); ++it) {
    if (expired ? it->not_after < now : it->not_before > now) return &*it;
  }
  return facts.chain.empty() ? nullptr : &facts.chain.front();
}

std::string dates_words(const TlsFacts& facts, std::int64_t now, bool expired) {
  const CertificateFacts* cert = out_of_date(facts, now, expired);
  const std::string which =
      cert == nullptr
          ? std::string("a certificate")
          : (cert == &facts.chain.front() ? "the server's certificate " : "the certificate ") +
                cert->subject;
  const std::string dates = cert == nullptr ? std::string()
                                            : " (valid " + date_text(cert->not_before) + " to " +
                                                  date_text(cert->not_after) + ")";
  return std::string(expired ? "expired: " : "not yet valid: ") + which + dates +
         "; this machine's clock says " + date_text(now);
}

// The verification's failure in words a user can act on.
std::string failure_words(long error, const TlsFacts& facts, std::string_view server_name,
                          std::int64_t now) {
  const CertificateFacts* leaf = facts.chain.empty() ? nullptr : &facts.chain.front();
  if (std::string rule = rule_words(error, facts); !rule.empty()) return rule;
  switch (refusal_of(error)) {
    case Refusal::SelfSigned:
      return "self-signed: the server's certificate was issued by nobody but itself";
    case Refusal::Untrusted:
      return "untrusted root: the chain leads to no public root compiled into tervalin" +
             (facts.chain.empty()
                  ? std::string()
                  : " (its top certificate was issued by " + facts.chain.back().issuer + ")");
    case Refusal::Expired:
      return dates_words(facts, now, true);
    case Refusal::NotYetValid:
      return dates_words(facts, now, false);
    case Refusal::Name:
      return "name mismatch: the certificate names " +
             (leaf != nullptr ? joined(leaf->names) : "another host") + ", not " +
             std::string(server_name);
    case Refusal::Other:
      break;
  }
  switch (error) {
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
      return http::openssl::inspect_api()->X509_verify_cert_error_string(error);
  }
}

}  // namespace

std::string date_text(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

Refusal refusal_of(long verify_error) {
  switch (verify_error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return Refusal::SelfSigned;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Refusal::Untrusted;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Refusal::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Refusal::NotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Refusal::Name;
    default:
      return Refusal::Other;
  }
}

TlsFacts inspect_session(const void* session, std::string_view server_name,
                         std::span<const http::TrustAnchor> anchors, std::int64_t now) {
  TlsFacts facts;
  const InspectApi* inspect = http::openssl::inspect_api();
  if (inspect == nullptr) return facts;
  const InspectApi& a = *inspect;
  // The transport hands its session over as it is; reading it changes nothing.
  auto* ssl = const_cast<SSL*>(static_cast<const SSL*>(session));
  // A cipher is chosen once the server's hello arrived: from then on the version is known.
  // Under TLS 1.2 it stays pending until the handshake's end, where a refused chain stops it.
  const SSL_CIPHER* cipher = a.SSL_get_current_cipher(ssl);
  if (cipher == nullptr) cipher = a.SSL_get_pending_cipher(ssl);
  if (cipher != nullptr) {
    facts.version = a.SSL_get_version(ssl);
    facts.cipher = a.SSL_CIPHER_get_name(cipher);
    const auto group = static_cast<int>(
        http::openssl::api().SSL_ctrl(ssl, SSL_CTRL_GET_NEGOTIATED_GROUP, 0, nullptr));
    if (const char* name = group != 0 ? a.SSL_group_to_name(ssl, group) : nullptr) {
      facts.group = name;
    }
  }
  for (X509* cert : certificates(a.SSL_get_peer_cert_chain(ssl))) {
    facts.chain.push_back(facts_of(a, cert));
  }
  if (const auto verified = certificates(a.SSL_get0_verified_chain(ssl)); !verified.empty()) {
    facts.anchor = name_text(a, http::openssl::api().X509_get_subject_name(verified.back()));
    if (const http::TrustAnchor* root = anchor_of(a, verified.back(), anchors)) {
      facts.rules_root = std::string(root->name);
      facts.distrust_after = root->server_distrust_after;
      facts.permitted_names = std::string(root->permitted_names);
    }
  }
  facts.verify_error = a.SSL_get_verify_result(ssl);
  if (facts.verify_error != X509_V_OK) {
    facts.refused_by_rule = !rule_words(facts.verify_error, facts).empty();
    facts.failure = failure_words(facts.verify_error, facts, server_name, now);
  }
  return facts;
}

}  // namespace doctor
