// The libssl and libcrypto entry points the transport uses, loaded on the first TLS handshake.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace http::openssl {

// The entry points of libssl and libcrypto that the transport uses, by library.
#define TERVALIN_OPENSSL_FUNCTIONS(X)        \
  X(ssl, OPENSSL_init_ssl)                   \
  X(ssl, TLS_client_method)                  \
  X(ssl, SSL_CTX_new)                        \
  X(ssl, SSL_CTX_free)                       \
  X(ssl, SSL_CTX_ctrl)                       \
  X(ssl, SSL_CTX_set_options)                \
  X(ssl, SSL_CTX_set_cipher_list)            \
  X(ssl, SSL_CTX_set_ciphersuites)           \
  X(ssl, SSL_CTX_set_alpn_protos)            \
  X(ssl, SSL_CTX_set_cert_verify_callback)   \
  X(ssl, SSL_CTX_set_verify)                 \
  X(ssl, SSL_new)                            \
  X(ssl, SSL_free)                           \
  X(ssl, SSL_set_bio)                        \
  X(ssl, SSL_ctrl)                           \
  X(ssl, SSL_get0_param)                     \
  X(ssl, SSL_connect)                        \
  X(ssl, SSL_read_ex)                        \
  X(ssl, SSL_write_ex)                       \
  X(ssl, SSL_get_error)                      \
  X(ssl, SSL_get0_alpn_selected)             \
  X(crypto, BIO_new)                         \
  X(crypto, BIO_s_mem)                       \
  X(crypto, BIO_free)                        \
  X(crypto, BIO_read)                        \
  X(crypto, BIO_write)                       \
  X(crypto, BIO_ctrl)                        \
  X(crypto, BIO_ctrl_pending)                \
  X(crypto, ERR_clear_error)                 \
  X(crypto, OPENSSL_sk_num)                  \
  X(crypto, OPENSSL_sk_value)                \
  X(crypto, X509_STORE_CTX_get0_store)       \
  X(crypto, X509_STORE_CTX_get0_cert)        \
  X(crypto, X509_STORE_CTX_get0_untrusted)   \
  X(crypto, X509_STORE_CTX_set_error)        \
  X(crypto, X509_STORE_add_cert)             \
  X(crypto, X509_verify_cert)                \
  X(crypto, X509_get_issuer_name)            \
  X(crypto, X509_get_subject_name)           \
  X(crypto, X509_get_extension_flags)        \
  X(crypto, X509_NAME_hash_ex)               \
  X(crypto, X509_NAME_cmp)                   \
  X(crypto, d2i_X509)                        \
  X(crypto, X509_free)                       \
  X(crypto, X509_VERIFY_PARAM_set_hostflags) \
  X(crypto, X509_VERIFY_PARAM_set1_host)     \
  X(crypto, X509_VERIFY_PARAM_set1_ip_asc)

// The entry points that only a chain to a root with rules of Mozilla's (a distrust date, an
// imposed name constraint) needs: loaded the first time such a chain is checked.
#define TERVALIN_OPENSSL_RULE_FUNCTIONS(X) \
  X(crypto, X509_STORE_CTX_get0_chain)     \
  X(crypto, X509_get0_notBefore)           \
  X(crypto, ASN1_TIME_cmp_time_t)          \
  X(crypto, ASN1_item_d2i)                 \
  X(crypto, ASN1_item_free)                \
  X(crypto, NAME_CONSTRAINTS_it)           \
  X(crypto, NAME_CONSTRAINTS_check)

// The entry points that tervalin-doctor reads a session with (the chain, names and dates of
// its certificates, the version, cipher and group), and those the transport uses only while an
// observer watches (whether the server asked for a client certificate, the alert behind a
// protocol error): loaded the first time they are needed.
#define TERVALIN_OPENSSL_INSPECT_FUNCTIONS(X) \
  X(ssl, SSL_get_current_cipher)              \
  X(ssl, SSL_get_pending_cipher)              \
  X(ssl, SSL_get_version)                     \
  X(ssl, SSL_CIPHER_get_name)                 \
  X(ssl, SSL_group_to_name)                   \
  X(ssl, SSL_get_peer_cert_chain)             \
  X(ssl, SSL_get0_verified_chain)             \
  X(ssl, SSL_get_verify_result)               \
  X(crypto, X509_verify_cert_error_string)    \
  X(crypto, X509_NAME_print_ex)               \
  X(crypto, X509_get0_notBefore)              \
  X(crypto, X509_get0_notAfter)               \
  X(crypto, X509_get_ext_d2i)                 \
  X(crypto, GENERAL_NAMES_free)               \
  X(crypto, AUTHORITY_INFO_ACCESS_free)       \
  X(crypto, OBJ_obj2nid)                      \
  X(crypto, ASN1_STRING_get0_data)            \
  X(crypto, ASN1_STRING_length)               \
  X(crypto, ASN1_TIME_to_tm)                  \
  X(crypto, i2d_X509)                         \
  X(crypto, CRYPTO_free)                      \
  X(ssl, SSL_CTX_set_client_cert_cb)          \
  X(crypto, ERR_peek_last_error)

struct Api {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a name being declared cannot be parenthesised.
#define TERVALIN_OPENSSL_DECLARE(library, name) decltype(&::name) name;
  TERVALIN_OPENSSL_FUNCTIONS(TERVALIN_OPENSSL_DECLARE)
#undef TERVALIN_OPENSSL_DECLARE
};

struct RuleApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a name being declared cannot be parenthesised.
#define TERVALIN_OPENSSL_DECLARE(library, name) decltype(&::name) name;
  TERVALIN_OPENSSL_RULE_FUNCTIONS(TERVALIN_OPENSSL_DECLARE)
#undef TERVALIN_OPENSSL_DECLARE
};

struct InspectApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a name being declared cannot be parenthesised.
#define TERVALIN_OPENSSL_DECLARE(library, name) decltype(&::name) name;
  TERVALIN_OPENSSL_INSPECT_FUNCTIONS(TERVALIN_OPENSSL_DECLARE)
#undef TERVALIN_OPENSSL_DECLARE
};

// libssl and libcrypto, loaded on the first HTTPS connection of the process and initialised
// without a configuration file, error strings or exit handlers. Throws std::runtime_error when
// OpenSSL 3 cannot be loaded: the client cannot be set up then.
const Api& api();

// The entry points for the rules of a root; nullptr when this OpenSSL lacks one of them.
const RuleApi* rule_api();

// The entry points for reading a session (after api()); nullptr when one is missing.
const InspectApi* inspect_api();

}  // namespace http::openssl
