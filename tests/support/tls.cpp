/*
 * Builds X.509 certificates in memory with OpenSSL. The constructor makes a self-signed root and
 * keeps its key; leaf() issues from that root, directly or through a fresh intermediate, and
 * returns plain DER and PEM copies. Each certificate takes its names, key, validity and extensions
 * first and its signature last, because the signature covers all of them. The serial counter is
 * shared by the leaf() calls of one TestPki and has no lock, so those calls must not overlap.
 */
#include "support/tls.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace test_support {

namespace {

EVP_PKEY* new_key() {
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

// The value is in OpenSSL's configuration syntax. The context names the issuer and the subject, so
// that a value such as "hash" can be computed from the certificate's own public key; that key must
// be set before.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  // -1 appends. The certificate takes a copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until 30 days from now, unless a caller overwrites the times before
  // signing.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tervalin tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate names itself, as a self-signed one must. The name is copied;
  // both pointers stay owned by their certificates.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::vector<unsigned char> der_of(X509* cert) {
  unsigned char* out = nullptr;
  // With a null pointer to start from, OpenSSL allocates the buffer, which is then ours to free.
  const int n = i2d_X509(cert, &out);
  std::vector<unsigned char> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

struct TestPki::Impl {
  EVP_PKEY* root_key = nullptr;
  X509* root = nullptr;
  // Mutable because leaf() is const. The root has serial 1 and users increment first: the first
  // leaf gets 3, or, with an intermediate, the intermediate gets 3 and the leaf 4.
  mutable long serial = 2;
  ~Impl() {
    X509_free(root);
    EVP_PKEY_free(root_key);
  }
};

TestPki::TestPki(const std::string& name_constraints, const std::string& root_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->root_key = new_key();
  impl_->root = make_cert(root_name, impl_->root_key, nullptr, 1);
  add_extension(impl_->root, impl_->root, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->root, impl_->root, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(impl_->root, impl_->root, NID_subject_key_identifier, "hash");
  if (!name_constraints.empty()) {
    add_extension(impl_->root, impl_->root, NID_name_constraints, "critical," + name_constraints);
  }
  X509_sign(impl_->root, impl_->root_key, EVP_sha256());
  root_der_ = der_of(impl_->root);
  root_hash_ = X509_NAME_hash_ex(X509_get_subject_name(impl_->root), nullptr, nullptr, nullptr);
}

// Defined here, where Impl is complete, as the unique_ptr needs in order to delete it.
TestPki::~TestPki() = default;

namespace {

// An intermediate CA issued by the root, valid as `expired` says, with its key.
std::pair<X509*, EVP_PKEY*> make_intermediate(X509* root, EVP_PKEY* root_key, long serial,
                                              bool expired) {
  EVP_PKEY* key = new_key();
  X509* cert = make_cert("tervalin test intermediate", key, root, serial);
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600L * 24 * 30);
    X509_gmtime_adj(X509_getm_notAfter(cert), -3600L * 24);
  }
  // A path length of 0 lets this CA issue end certificates but no further issuing CA.
  add_extension(cert, root, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(cert, root, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(cert, root_key, EVP_sha256());
  return {cert, key};
}

// Overwrites make_cert's times, with later steps winning: not_before has the last word on the
// start, whatever the other flags set.
void set_validity(X509* cert, const LeafSpec& spec) {
  if (spec.expired) {
    // The start moves too, since make_cert's start of an hour ago would lie after an end of a day
    // ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600L * 24 * 2);
    X509_gmtime_adj(X509_getm_notAfter(cert), -3600L * 24);
  }
  if (spec.not_yet_valid) X509_gmtime_adj(X509_getm_notBefore(cert), 3600L * 24);
  if (spec.not_before) {
    ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(*spec.not_before));
  }
}

}  // namespace

std::vector<unsigned char> permitted_dns_der(const std::vector<std::string>& names) {
  NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
  // This optional list is absent in a new object and must be created before the pushes.
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  for (const std::string& name : names) {
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
    // Ownership passes upwards: the text to the subtree's name, the subtree to the list. Freeing
    // nc at the end therefore releases everything.
    GENERAL_NAME_set0_value(subtree->base, GEN_DNS, text);
    sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree);
  }
  unsigned char* out = nullptr;
  const int n =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(nc), &out, ASN1_ITEM_rptr(NAME_CONSTRAINTS));
  NAME_CONSTRAINTS_free(nc);
  std::vector<unsigned char> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::shared_ptr<TlsIdentity> TestPki::leaf(const LeafSpec& spec) const {
  // The bit count travels through variadic arguments, where OpenSSL reads a size_t; a plain int
  // would not be converted.
  EVP_PKEY* key = spec.rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}) : new_key();
  X509* issuer = spec.self_signed ? nullptr : impl_->root;
  EVP_PKEY* issuer_key = spec.self_signed ? key : impl_->root_key;
  std::pair<X509*, EVP_PKEY*> intermediate{nullptr, nullptr};
  // self_signed wins: with both flags set, no intermediate is made.
  if (spec.intermediate && !spec.self_signed) {
    intermediate =
        make_intermediate(impl_->root, impl_->root_key, ++impl_->serial, spec.intermediate_expired);
    issuer = intermediate.first;
    issuer_key = intermediate.second;
  }
  const std::string common_name = !spec.common_name.empty() ? spec.common_name
                                  : spec.names.empty()      ? std::string("leaf")
                                                            : spec.names.front();
  X509* cert = make_cert(common_name, key, issuer, ++impl_->serial);
  set_validity(cert, spec);
  std::string alt;
  for (const std::string& name : spec.names) {
    unsigned char buffer[16];
    const bool ip = inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
                    inet_pton(AF_INET6, name.c_str(), buffer) == 1;
    if (!alt.empty()) alt += ",";
    alt += (ip ? "IP:" : "DNS:") + name;
  }
  // A self-signed leaf is its own issuer in the extension context too.
  X509* ext_issuer = spec.self_signed ? cert : issuer;
  if (!alt.empty() && spec.alt_names) add_extension(cert, ext_issuer, NID_subject_alt_name, alt);
  add_extension(cert, ext_issuer, NID_basic_constraints,
                spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
  if (!spec.issuer_url.empty()) {
    add_extension(cert, ext_issuer, NID_info_access, "caIssuers;URI:" + spec.issuer_url);
  }
  X509_sign(cert, issuer_key, spec.sha1 ? EVP_sha1() : EVP_sha256());
  auto identity = std::make_shared<TlsIdentity>();
  identity->chain_der.push_back(der_of(cert));
  // Leaving the intermediate out changes only what is sent; it has still signed the leaf. The root
  // is not put in the chain.
  if (intermediate.first != nullptr && spec.send_intermediate) {
    identity->chain_der.push_back(der_of(intermediate.first));
  }
  identity->key_pem = pem_of_key(key);
  // The identity holds copies, so these objects can go. The root and its key stay with Impl, and
  // the free functions accept the null pointers of an unused intermediate.
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(intermediate.first);
  EVP_PKEY_free(intermediate.second);
  return identity;
}

http::TrustAnchor TestPki::anchor() const {
  // The anchor is given a pointer into root_der_, so this TestPki must outlive its use.
  return http::TrustAnchor{root_der_.data(), root_der_.size(), root_hash_, "tervalin test root"};
}

std::string TestPki::root_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, impl_->root);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace test_support
