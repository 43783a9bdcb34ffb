#include "http/tls.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "http/openssl.hpp"
#include "http/trace.hpp"

namespace http::tls {

namespace {

using openssl::api;

// TLS 1.2: ephemeral elliptic-curve key exchange with AEAD ciphers only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:@SECLEVEL=2";
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
// Offered and accepted: ECDSA with SHA-256/384, RSA-PSS, RSA PKCS#1 with SHA-256/384/512, Ed25519.
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512:"
    "ed25519";
constexpr unsigned char kAlpn[] = "\x08http/1.1";
constexpr std::string_view kHttp11 = "http/1.1";

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { api().SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { api().SSL_free(ssl); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Session = std::unique_ptr<SSL, SslFree>;

util::Error failed(const char* step) {
  api().ERR_clear_error();
  return util::Error{std::string("TLS: ") + step};
}

// While an observer watches a handshake: whether the server asked for a client certificate
// (a CertificateRequest), which tervalin never has to give.
thread_local bool t_certificate_requested = false;

int note_certificate_request(SSL* /*ssl*/, X509** /*cert*/, EVP_PKEY** /*key*/) noexcept {
  t_certificate_requested = true;
  return 0;  // no certificate
}

// A protocol error in the observer's words: with the peer's alert, when one ended it.
util::Error protocol_error(const openssl::InspectApi* inspect) {
  const unsigned long code = inspect != nullptr ? inspect->ERR_peek_last_error() : 0;
  const int reason = ERR_GET_REASON(code);
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    const std::string text =
        "protocol error: the peer's alert " + std::to_string(reason - SSL_AD_REASON_OFFSET);
    return failed(text.c_str());
  }
  return failed("protocol error");
}

// A root added to the store for one verification: its anchor, and the certificate as the store
// holds it (what a chain built from the store ends in).
struct Added {
  const TrustAnchor* anchor;
  const X509* root;
};

// Adds to the store the anchors named as subject or issuer of `cert`: only the roots a chain
// can lead to are decoded (decoding one costs more than a million instructions).
void add_matching_anchors(X509_STORE* store, std::span<const TrustAnchor> anchors, X509* cert,
                          std::vector<Added>& added) {
  const auto& a = api();
  for (const X509_NAME* name : {a.X509_get_issuer_name(cert), a.X509_get_subject_name(cert)}) {
    int ok = 0;
    const unsigned long hash = a.X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok == 0) continue;
    for (const TrustAnchor& anchor : anchors) {
      if (anchor.subject_hash != hash ||
          std::any_of(added.begin(), added.end(),
                      [&anchor](const Added& entry) { return entry.anchor == &anchor; })) {
        continue;
      }
      const unsigned char* der = anchor.der;
      X509* root = a.d2i_X509(nullptr, &der, static_cast<long>(anchor.size));
      if (root == nullptr) continue;
      if (a.X509_NAME_cmp(a.X509_get_subject_name(root), name) == 0 &&
          a.X509_STORE_add_cert(store, root) == 1) {
        added.push_back({&anchor, root});  // the store keeps its own reference
      }
      a.X509_free(root);
    }
  }
}

// Whether a certificate (and each one below the root) keeps within the names `anchor` is
// imposed: X509_V_OK, or the violation.
int check_imposed_names(const openssl::RuleApi& r, const OPENSSL_STACK* chain, int below_root,
                        const TrustAnchor& anchor) {
  const unsigned char* der = anchor.imposed_name_constraints.data();
  auto* constraints = reinterpret_cast<NAME_CONSTRAINTS*>(
      r.ASN1_item_d2i(nullptr, &der, static_cast<long>(anchor.imposed_name_constraints.size()),
                      r.NAME_CONSTRAINTS_it()));
  if (constraints == nullptr) return X509_V_ERR_UNSPECIFIED;
  int result = X509_V_OK;
  for (int k = 0; k < below_root && result == X509_V_OK; ++k) {
    result =
        r.NAME_CONSTRAINTS_check(static_cast<X509*>(api().OPENSSL_sk_value(chain, k)), constraints);
  }
  r.ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(constraints), r.NAME_CONSTRAINTS_it());
  return result;
}

// The rules of Mozilla's root program that a verified chain must keep beside its certificates,
// when its root has any (NSS's and Firefox's: only then is anything more looked at): a server
// certificate issued after the root's distrust date (not at it: a leaf whose notBefore is the
// date itself is trusted, as Firefox has it) is refused (X509_V_ERR_CERT_REJECTED), and
// every certificate below the root must keep within the names NSS imposes on it
// (X509_V_ERR_PERMITTED_VIOLATION). X509_V_OK when the chain keeps them.
int check_root_rules(X509_STORE_CTX* ctx, X509* leaf, const std::vector<Added>& added) {
  if (std::none_of(added.begin(), added.end(),
                   [](const Added& entry) { return entry.anchor->has_rules(); })) {
    return X509_V_OK;
  }
  const openssl::RuleApi* r = openssl::rule_api();
  if (r == nullptr) return X509_V_ERR_UNSPECIFIED;  // rules that cannot be checked refuse
  const auto* chain = reinterpret_cast<const OPENSSL_STACK*>(r->X509_STORE_CTX_get0_chain(ctx));
  const int length = chain == nullptr ? 0 : api().OPENSSL_sk_num(chain);
  if (length == 0) return X509_V_ERR_UNSPECIFIED;
  const auto* root = static_cast<const X509*>(api().OPENSSL_sk_value(chain, length - 1));
  const auto used = std::find_if(added.begin(), added.end(),
                                 [root](const Added& entry) { return entry.root == root; });
  if (used == added.end() || !used->anchor->has_rules()) return X509_V_OK;
  const TrustAnchor& anchor = *used->anchor;
  if (anchor.server_distrust_after != 0) {
    // -1 before, 0 at, 1 after the date; -2 when the time cannot be read, which refuses too.
    const int order = r->ASN1_TIME_cmp_time_t(r->X509_get0_notBefore(leaf),
                                              static_cast<time_t>(anchor.server_distrust_after));
    if (order != -1 && order != 0) return X509_V_ERR_CERT_REJECTED;
  }
  if (!anchor.imposed_name_constraints.empty()) {
    return check_imposed_names(*r, chain, length - 1, anchor);
  }
  return X509_V_OK;
}

int verify_chain_checked(X509_STORE_CTX* ctx, const std::span<const TrustAnchor>& anchors) {
  const auto& a = api();
  X509_STORE* store = a.X509_STORE_CTX_get0_store(ctx);
  X509* leaf = a.X509_STORE_CTX_get0_cert(ctx);
  if (store == nullptr || leaf == nullptr) return 0;
  std::vector<Added> added;
  add_matching_anchors(store, anchors, leaf, added);
  if (const auto* chain = a.X509_STORE_CTX_get0_untrusted(ctx)) {
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(chain);
    for (int k = 0; k < a.OPENSSL_sk_num(stack); ++k) {
      auto* cert = static_cast<X509*>(a.OPENSSL_sk_value(stack, k));
      if (cert != leaf) add_matching_anchors(store, anchors, cert, added);
    }
  }
  if (a.X509_verify_cert(ctx) != 1) return 0;
  // A certificate that may issue others is no server's certificate.
  if ((a.X509_get_extension_flags(leaf) & EXFLAG_CA) != 0) {
    a.X509_STORE_CTX_set_error(ctx, X509_V_ERR_INVALID_CA);
    return 0;
  }
  if (const int rules = check_root_rules(ctx, leaf, added); rules != X509_V_OK) {
    a.X509_STORE_CTX_set_error(ctx, rules);
    return 0;
  }
  return 1;
}

// OpenSSL calls this in place of its own chain building; no exception may cross it.
int verify_chain(X509_STORE_CTX* ctx, void* data) noexcept {
  try {
    return verify_chain_checked(ctx, *static_cast<const std::span<const TrustAnchor>*>(data));
  } catch (...) {
    return 0;
  }
}

util::Result<Context> make_context(const std::span<const TrustAnchor>* anchors) {
  const auto& a = api();
  Context ctx(a.SSL_CTX_new(a.TLS_client_method()));
  if (!ctx) return failed("context");
  SSL_CTX* c = ctx.get();
  if (a.SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1 ||
      a.SSL_CTX_ctrl(c, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_3_VERSION, nullptr) != 1 ||
      a.SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1 ||
      a.SSL_CTX_set_ciphersuites(c, kTls13Ciphers) != 1 ||
      a.SSL_CTX_ctrl(c, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>(kGroups)) != 1 ||
      a.SSL_CTX_ctrl(c, SSL_CTRL_SET_SIGALGS_LIST, 0, const_cast<char*>(kSignatureAlgorithms)) !=
          1 ||
      // SSL_CTX_set_alpn_protos alone returns 0 on success.
      a.SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn - 1) != 0) {
    return failed("policy");
  }
  a.SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  a.SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  a.SSL_CTX_set_cert_verify_callback(c, verify_chain,
                                     const_cast<std::span<const TrustAnchor>*>(anchors));
  return ctx;
}

// TLS whose records go through memory buffers to and from the stream below, so that it runs
// over a plain socket and over another TLS stream (an https proxy) alike.
class TlsStream final : public net::Stream {
 public:
  TlsStream(net::Stream& below, Context ctx, Session ssl, BIO* in, BIO* out,
            const openssl::InspectApi* inspect)
      : below_(&below),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)),
        in_(in),
        out_(out),
        inspect_(inspect) {}

  const SSL* session() const { return ssl_.get(); }
  // The first bytes the peer sent, for an observer that tells a TLS server from another.
  std::string_view received() const { return {received_.data(), received_size_}; }

  util::Result<void> handshake(net::Deadline deadline) {
    auto done = drive([this](std::size_t&) { return api().SSL_connect(ssl_.get()); }, deadline);
    if (!done) return std::move(done).error();
    if (*done == 0) return failed("closed during the handshake");
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    api().SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
    if (length != 0 &&
        std::string_view(reinterpret_cast<const char*>(protocol), length) != kHttp11) {
      return failed("the server chose another protocol than http/1.1");
    }
    return {};
  }

  util::Result<std::size_t> read_some(std::span<char> out, net::Deadline deadline) override {
    return drive(
        [this, out](std::size_t& n) {
          return api().SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
        },
        deadline);
  }

  util::Result<void> write_all(std::string_view bytes, net::Deadline deadline) override {
    while (!bytes.empty()) {
      auto written = drive(
          [this, bytes](std::size_t& n) {
            return api().SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
          },
          deadline);
      if (!written) return std::move(written).error();
      if (*written == 0) return failed("closed while writing");
      bytes.remove_prefix(*written);
    }
    return {};
  }

 private:
  // Runs one OpenSSL operation until it no longer waits for the network: the bytes it moved
  // (1 for a handshake), or 0 when the peer closed the TLS session properly.
  template <class Operation>
  util::Result<std::size_t> drive(Operation operation, net::Deadline deadline) {
    for (;;) {
      api().ERR_clear_error();
      std::size_t moved = 0;
      const int result = operation(moved);
      if (auto flushed = flush(deadline); !flushed) return std::move(flushed).error();
      if (result == 1) return moved == 0 ? 1 : moved;
      const int error = api().SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (error != SSL_ERROR_WANT_READ) return protocol_error(inspect_);
      if (auto filled = fill(deadline); !filled) return std::move(filled).error();
    }
  }

  // Sends what OpenSSL has written into the outgoing buffer.
  util::Result<void> flush(net::Deadline deadline) {
    char buffer[16384];
    while (api().BIO_ctrl_pending(out_) > 0) {
      const int n = api().BIO_read(out_, buffer, sizeof buffer);
      if (n <= 0) return failed("buffer");
      auto sent =
          below_->write_all(std::string_view(buffer, static_cast<std::size_t>(n)), deadline);
      if (!sent) return sent;
    }
    return {};
  }

  // Receives more bytes for OpenSSL; at the end of the stream below, lets it see the end.
  util::Result<void> fill(net::Deadline deadline) {
    if (eof_) return failed("the connection ended inside a TLS record");
    char buffer[16384];
    auto n = below_->read_some(buffer, deadline);
    if (!n) return std::move(n).error();
    if (*n == 0) {
      eof_ = true;
      api().BIO_ctrl(in_, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
      return {};
    }
    const std::size_t kept = std::min(received_.size() - received_size_, *n);
    std::copy_n(buffer, kept, received_.data() + received_size_);
    received_size_ += kept;
    if (api().BIO_write(in_, buffer, static_cast<int>(*n)) != static_cast<int>(*n)) {
      return failed("buffer");
    }
    return {};
  }

  net::Stream* below_;
  Context ctx_;
  Session ssl_;
  BIO* in_;                             // owned by ssl_
  BIO* out_;                            // owned by ssl_
  const openssl::InspectApi* inspect_;  // when an observer watches
  bool eof_ = false;
  std::array<char, 16> received_{};
  std::size_t received_size_ = 0;
};

// A session with its two memory buffers, which it owns.
struct Bound {
  Session ssl;
  BIO* in = nullptr;
  BIO* out = nullptr;
};

// A session that names `host` in SNI (names only) and checks it against the certificate's
// subject alternative names, never its common name. A fully qualified name's final dot is
// neither sent (RFC 6066 forbids it in SNI) nor part of the names a certificate holds.
util::Result<Bound> make_session(SSL_CTX* ctx, std::string host) {
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  const auto& a = api();
  Bound bound{Session(a.SSL_new(ctx))};
  if (!bound.ssl) return failed("session");
  bound.in = a.BIO_new(a.BIO_s_mem());
  bound.out = a.BIO_new(a.BIO_s_mem());
  if (bound.in == nullptr || bound.out == nullptr) {
    if (bound.in != nullptr) a.BIO_free(bound.in);
    if (bound.out != nullptr) a.BIO_free(bound.out);
    return failed("buffers");
  }
  a.SSL_set_bio(bound.ssl.get(), bound.in, bound.out);
  SSL* ssl = bound.ssl.get();
  X509_VERIFY_PARAM* param = a.SSL_get0_param(ssl);
  a.X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (net::is_ip_literal(host)) {
    if (a.X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return failed("address");
  } else if (a.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(host.c_str())) != 1 ||
             a.X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return failed("host name");
  }
  return bound;
}

}  // namespace

util::Result<std::unique_ptr<net::Stream>> connect(net::Stream& below, const std::string& host,
                                                   const std::span<const TrustAnchor>* anchors,
                                                   net::Deadline deadline,
                                                   trace::Observer* observer, trace::Peer peer) {
  auto ctx = make_context(anchors);
  if (!ctx) return std::move(ctx).error();
  const openssl::InspectApi* inspect = observer != nullptr ? openssl::inspect_api() : nullptr;
  if (inspect != nullptr) inspect->SSL_CTX_set_client_cert_cb(ctx->get(), note_certificate_request);
  auto bound = make_session(ctx->get(), host);
  if (!bound) return std::move(bound).error();
  auto stream = std::make_unique<TlsStream>(below, std::move(*ctx), std::move(bound->ssl),
                                            bound->in, bound->out, inspect);
  t_certificate_requested = false;
  const auto started = observer != nullptr ? net::Clock::now() : net::Clock::time_point();
  if (observer != nullptr) observer->waiting(trace::Wait::Handshake, host, deadline - started);
  auto shaken = stream->handshake(deadline);
  if (observer != nullptr) {
    std::string_view checked = host;
    if (checked.size() > 1 && checked.back() == '.') checked.remove_suffix(1);
    const std::string_view server_name = net::is_ip_literal(host) ? std::string_view() : checked;
    observer->handshake(trace::Handshake{
        peer, server_name, checked, stream->session(), shaken.has_value(), stream->received(),
        shaken ? 0 : shaken.error().code, net::Clock::now() - started, t_certificate_requested});
  }
  if (!shaken) return std::move(shaken).error();
  return std::unique_ptr<net::Stream>(std::move(stream));
}

}  // namespace http::tls
