/*
 * Sends HTTP requests through libcurl and OpenSSL 3, whose functions are looked up at run time,
 * and verifies servers against compiled-in roots. Client::send makes a Transfer for each hop,
 * drives it with pump until the final head has arrived, and follows redirects itself; the last
 * Transfer moves into a Response, whose read_body pumps the rest. libcurl's callbacks fill the
 * Transfer during pump, so nothing advances between calls. Client and its Transfers share a
 * Session, so a Response can outlive its Client. The Client constructor calls api() first, so the
 * libraries are loaded before any handle exists.
 */
#define CURL_DISABLE_TYPECHECK
#include "client/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "client/loader.hpp"
#include "util/text.hpp"

namespace client::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLibcurl = "libcurl.so.4";
constexpr const char* kLibssl = "libssl.so.3";
constexpr const char* kLibcrypto = "libcrypto.so.3";

// TLS 1.2: ephemeral elliptic-curve key exchange with AEAD ciphers only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:@SECLEVEL=2";
// Kept apart from the 1.2 list because OpenSSL configures TLS 1.3 suites separately, and the older
// list has no effect on them.
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

// The libcurl and OpenSSL entry points, resolved once.
struct Api {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;

  decltype(&OPENSSL_init_ssl) init_ssl;
  decltype(&SSL_CTX_set_cert_verify_callback) set_cert_verify_callback;
  decltype(&X509_STORE_CTX_get0_store) ctx_store;
  decltype(&X509_STORE_CTX_get0_cert) ctx_cert;
  decltype(&X509_STORE_CTX_get0_untrusted) ctx_untrusted;
  // The generic stack functions are used because typed forms such as sk_X509_num are inline
  // wrappers in the headers, not exported symbols.
  decltype(&OPENSSL_sk_num) stack_count;
  decltype(&OPENSSL_sk_value) stack_value;
  decltype(&X509_get_issuer_name) issuer_name;
  decltype(&X509_get_subject_name) subject_name;
  decltype(&X509_NAME_hash_ex) name_hash;
  decltype(&X509_NAME_cmp) name_cmp;
  decltype(&d2i_X509) d2i_x509;
  decltype(&X509_free) x509_free;
  decltype(&X509_STORE_add_cert) store_add_cert;
  decltype(&X509_verify_cert) verify_cert;
};

// F is deduced from the slot, so the address gets the signature of the header's declaration. Once
// ok is false it stays false, which lets load_api make all its lookups and test the outcome once.
template <class F>
void resolve(F*& slot, const char* library, const char* name, bool& ok) {
  slot = load<F>(library, name);
  ok = ok && slot != nullptr;
}

// Returns null when a symbol is missing or an initialisation step fails. Otherwise the pointer
// refers to the static table, which stays valid for the life of the process.
const Api* load_api() {
  static Api api;
  bool ok = true;
  resolve(api.init_ssl, kLibssl, "OPENSSL_init_ssl", ok);
  resolve(api.set_cert_verify_callback, kLibssl, "SSL_CTX_set_cert_verify_callback", ok);
  resolve(api.ctx_store, kLibcrypto, "X509_STORE_CTX_get0_store", ok);
  resolve(api.ctx_cert, kLibcrypto, "X509_STORE_CTX_get0_cert", ok);
  resolve(api.ctx_untrusted, kLibcrypto, "X509_STORE_CTX_get0_untrusted", ok);
  resolve(api.stack_count, kLibcrypto, "OPENSSL_sk_num", ok);
  resolve(api.stack_value, kLibcrypto, "OPENSSL_sk_value", ok);
  resolve(api.issuer_name, kLibcrypto, "X509_get_issuer_name", ok);
  resolve(api.subject_name, kLibcrypto, "X509_get_subject_name", ok);
  resolve(api.name_hash, kLibcrypto, "X509_NAME_hash_ex", ok);
  resolve(api.name_cmp, kLibcrypto, "X509_NAME_cmp", ok);
  resolve(api.d2i_x509, kLibcrypto, "d2i_X509", ok);
  resolve(api.x509_free, kLibcrypto, "X509_free", ok);
  resolve(api.store_add_cert, kLibcrypto, "X509_STORE_add_cert", ok);
  resolve(api.verify_cert, kLibcrypto, "X509_verify_cert", ok);
  resolve(api.global_init, kLibcurl, "curl_global_init", ok);
  resolve(api.easy_init, kLibcurl, "curl_easy_init", ok);
  resolve(api.easy_cleanup, kLibcurl, "curl_easy_cleanup", ok);
  resolve(api.easy_setopt, kLibcurl, "curl_easy_setopt", ok);
  resolve(api.slist_append, kLibcurl, "curl_slist_append", ok);
  resolve(api.slist_free_all, kLibcurl, "curl_slist_free_all", ok);
  resolve(api.multi_init, kLibcurl, "curl_multi_init", ok);
  resolve(api.multi_cleanup, kLibcurl, "curl_multi_cleanup", ok);
  resolve(api.multi_add_handle, kLibcurl, "curl_multi_add_handle", ok);
  resolve(api.multi_remove_handle, kLibcurl, "curl_multi_remove_handle", ok);
  resolve(api.multi_perform, kLibcurl, "curl_multi_perform", ok);
  resolve(api.multi_poll, kLibcurl, "curl_multi_poll", ok);
  resolve(api.multi_info_read, kLibcurl, "curl_multi_info_read", ok);
  if (!ok) return nullptr;
  // OpenSSL reads its configuration file (OPENSSL_CONF) when first initialised, and such a
  // file can lower the TLS policy; initialise it without one before libcurl does. libcurl
  // appends TLS secrets to the file named by SSLKEYLOGFILE: that file is never honoured.
  if (api.init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return nullptr;
  ::unsetenv("SSLKEYLOGFILE");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &api;
}

// The first call loads the libraries while other threads wait in call_once. A failed load is not
// tried again: loaded stays null, and later calls throw the same error.
const Api& api() {
  static std::once_flag once;
  static const Api* loaded = nullptr;
  std::call_once(once, [] { loaded = load_api(); });
  if (loaded == nullptr)
    throw std::runtime_error(
        "the HTTP client cannot be set up: libcurl 4 with OpenSSL 3 is required");
  return *loaded;
}

// Adds to the store the compiled-in roots named as subject or issuer of `cert`: only the roots
// a chain can lead to are decoded.
void add_matching_anchors(const Api& a, X509_STORE* store, std::span<const TrustAnchor> anchors,
                          X509* cert, std::vector<const TrustAnchor*>& added) {
  // The issuer name finds the root that signed this certificate; the subject name finds a root
  // that the server sent itself or sent in a cross-signed form. For a leaf signed by an
  // intermediate neither name usually matches, and the root turns up when the intermediate is
  // examined.
  for (const X509_NAME* name : {a.issuer_name(cert), a.subject_name(cert)}) {
    int ok = 0;
    const unsigned long hash = a.name_hash(name, nullptr, nullptr, &ok);
    // The hash value alone cannot report an error, so a name that could not be hashed is
    // recognised by ok and skipped.
    if (ok == 0) continue;
    for (const TrustAnchor& anchor : anchors) {
      // Decoding a root costs more than a million instructions: each is decoded once at most.
      if (anchor.subject_hash != hash ||
          std::find(added.begin(), added.end(), &anchor) != added.end()) {
        continue;
      }
      // d2i_X509 advances the pointer it is given, so it gets a copy and the anchor keeps its
      // start.
      const unsigned char* der = anchor.der;
      X509* root = a.d2i_x509(nullptr, &der, static_cast<long>(anchor.size));
      if (root == nullptr) continue;
      // Different names can share a hash, so the full names are compared before the root is added.
      if (a.name_cmp(a.subject_name(root), name) == 0) {
        a.store_add_cert(store, root);
        added.push_back(&anchor);
      }
      // The store holds its own reference to an added root, so this one is released whether or not
      // the name matched.
      a.x509_free(root);
    }
  }
}

// Takes the place of OpenSSL's own verification step during the handshake. It adds the roots that
// the leaf and the peer's other certificates name, then lets X509_verify_cert do the usual checks
// with them. The certificates the peer sent stay untrusted: they only select which roots to load.
// The getters return borrowed pointers, so nothing is freed here.
int verify_chain(X509_STORE_CTX* ctx, void* data) {
  const Api& a = api();
  const auto& anchors = *static_cast<const std::span<const TrustAnchor>*>(data);
  X509_STORE* store = a.ctx_store(ctx);
  std::vector<const TrustAnchor*> added;
  X509* leaf = a.ctx_cert(ctx);
  if (leaf != nullptr) add_matching_anchors(a, store, anchors, leaf, added);
  if (const auto* chain = a.ctx_untrusted(ctx)) {
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(chain);
    for (int k = 0; k < a.stack_count(stack); ++k) {
      auto* cert = static_cast<X509*>(a.stack_value(stack, k));
      if (cert != leaf) add_matching_anchors(a, store, anchors, cert, added);
    }
  }
  return a.verify_cert(ctx);
}

// libcurl calls this before the handshake. `data` is the address of the client's anchors and is
// handed on to verify_chain, so the settings must stay in place while a handshake runs.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* data) {
  api().set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_chain, data);
  return CURLE_OK;
}

// Compares header names by setting bit 0x20, which turns 'C' (0x43) into 'c' (0x63). The sizes are
// compared first, so std::equal cannot read past the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Other 3xx statuses, such as 300 and 304, are not followed and reach the caller as ordinary
// responses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The comparison is exact, so request headers must carry lower-case names to be found here.
void remove_header(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [name](const Header& h) { return h.name == name; });
}

}  // namespace

// Owns the multi handle. Each Transfer holds a shared pointer to it, so the handle is cleaned up
// only after the last transfer has detached from it.
struct Session {
  CURLM* multi = nullptr;
  ~Session() {
    if (multi != nullptr) api().multi_cleanup(multi);
  }
};

struct Transfer {
  std::shared_ptr<Session> session;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* proxy_header_list = nullptr;
  std::string request_body;
  std::string body;
  int status = 0;
  bool head_done = false;
  std::optional<std::string> location;
  std::size_t content_length = 0;
  bool finished = false;
  // Has a meaning only once finished is true; before that it merely reads CURLE_OK.
  CURLcode result = CURLE_OK;

  // The order matters: the easy handle leaves the multi handle before it is cleaned up, and the
  // lists are freed last because the handle refers to them until then. The session member is
  // released after this body, so the multi handle is still alive here.
  ~Transfer() {
    const Api& a = api();
    if (easy != nullptr) {
      a.multi_remove_handle(session->multi, easy);
      a.easy_cleanup(easy);
    }
    if (header_list != nullptr) a.slist_free_all(header_list);
    if (proxy_header_list != nullptr) a.slist_free_all(proxy_header_list);
  }

  // libcurl passes one complete header line per call, with `self` set through CURLOPT_HEADERDATA.
  // Returning anything but the full byte count would make it abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new head: an interim 1xx head is followed by the real one.
      t.status = 0;
      t.location.reset();
      t.content_length = 0;
      // For "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. A line
      // too short for that leaves the status at 0.
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        t.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      }
    } else if (line == "\r\n" || line == "\n") {
      // The blank line after an interim head such as 100 does not end the wait; only a final
      // status does.
      if (t.status >= 200) {
        t.head_done = true;
        // A large reply is received into one buffer of its announced size, not grown by copies;
        // the announcement is trusted only up to a bound.
        constexpr std::size_t kMaxReserve = std::size_t{1} << 30;
        if (t.content_length > 0) t.body.reserve(std::min(t.content_length, kMaxReserve));
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      if (iequals(line.substr(0, colon), "content-length")) {
        // Used only to size the buffer: a value that does not parse gives 0, and nothing is
        // reserved.
        t.content_length = static_cast<std::size_t>(
            std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10));
      } else if (iequals(line.substr(0, colon), "location")) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
          value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                  value.back() == ' ' || value.back() == '\t')) {
          value.remove_suffix(1);
        }
        t.location = std::string(value);
      }
    }
    return n;
  }

  // Body bytes can arrive in the same step as the head, before read_body is called, so they
  // collect here across both pumps. As with headers, a short count would abort the transfer.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    t.body.append(data, size * count);
    return size * count;
  }

  enum class Pumped { HeadDone, Finished, TimedOut };

  // Runs the transfer on the calling thread until it ends, the deadline passes or, with
  // until_head, the final head is complete. State stays in the Transfer, so a second call
  // continues where the first stopped.
  Pumped pump(Clock::time_point deadline, bool until_head) {
    const Api& a = api();
    for (;;) {
      int running = 0;
      a.multi_perform(session->multi, &running);
      int queued = 0;
      while (CURLMsg* message = a.multi_info_read(session->multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          finished = true;
          result = message->data.result;
        }
      }
      // Checked before finished, because a small reply can complete in the same step as its head.
      // It still counts as HeadDone, and an error that came after the head is left in result for
      // read_body to report.
      if (until_head && head_done) return Pumped::HeadDone;
      if (finished) return Pumped::Finished;
      const auto now = Clock::now();
      if (now >= deadline) return Pumped::TimedOut;
      // Waiting at most until the deadline keeps the limits exact to the millisecond.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // The cast rounds down, so 0.4 ms left counts as 0 and becomes a wait of 1 ms, not a busy
      // loop. With 5000 ms left the wait is cut to 1000 ms and the loop goes round again.
      a.multi_poll(session->multi, nullptr, 0,
                   static_cast<int>(std::clamp<long long>(left + 1, 1, 1000)), nullptr);
    }
  }
};

std::string Failure::text() const {
  std::string out;
  switch (kind) {
    case FailureKind::Builder:
      out = "builder error";
      break;
    case FailureKind::Request:
      out = "error sending request";
      break;
    case FailureKind::Redirect:
      out = "error following redirect";
      break;
    case FailureKind::Body:
      out = "error decoding response body";
      break;
  }
  // Body failures carry no URL, so their text is the bare phrase.
  if (url) out += " for url (" + *url + ")";
  return out;
}

// Accepts tab and every byte from 32 up except 127, so UTF-8 bytes pass while CR and LF do not; a
// value therefore cannot begin another header line. The cast matters where char is signed: 0xC3
// would otherwise be negative.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b != 127);
  });
}

Response::Response(std::unique_ptr<Transfer> transfer, std::chrono::milliseconds body_limit)
    : transfer_(std::move(transfer)), body_limit_(body_limit) {}
// Defaulted here, where Transfer is a complete type, because destroying the unique_ptr needs its
// definition.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const {
  return static_cast<std::uint16_t>(transfer_->status);
}

// The body limit counts from this call, not from the arrival of the head. The text is moved out of
// the Transfer, so call this once per response. A transfer that ended in an error gives a failure,
// never the part received.
std::variant<std::string, Failure> Response::read_body() {
  Transfer& t = *transfer_;
  if (!t.finished) {
    if (t.pump(Clock::now() + body_limit_, false) == Transfer::Pumped::TimedOut) {
      return Failure{FailureKind::Body, std::nullopt};
    }
  }
  if (t.result != CURLE_OK) return Failure{FailureKind::Body, std::nullopt};
  return std::move(t.body);
}

// proxies_ is built from settings_.env, not from the moved parameter, so settings_ has to be
// declared before it in the class.
Client::Client(Settings settings)
    : settings_(std::move(settings)), proxies_(ProxySettings::from_env(settings_.env)) {
  const Api& a = api();
  session_ = std::make_shared<Session>();
  session_->multi = a.multi_init();
  if (session_->multi == nullptr) throw std::runtime_error("the HTTP client cannot be set up");
}

Client::Client(Client&&) noexcept = default;
Client::~Client() = default;

// One deadline covers connecting, sending and waiting for the head across all redirects, so a
// chain of slow hops cannot extend it. Failures name the first URL even when a later hop caused
// them. The request is taken by value because redirects rewrite its URL, method, body and headers.
std::variant<Response, Failure> Client::send(Request request) {
  const Api& a = api();
  // Credentials in the URL go out as Basic authentication, never into an error text.
  const std::string first_url = request.url.without_credentials();
  const auto deadline = Clock::now() + settings_.limits.head;
  int redirects = 0;
  for (;;) {
    if (request.url.scheme() != "http" && request.url.scheme() != "https") {
      return Failure{FailureKind::Builder, first_url};
    }
    // Allocated on the heap because libcurl keeps its address for the callbacks, and that address
    // must not change when the Response is moved.
    auto transfer = std::make_unique<Transfer>();
    transfer->session = session_;
    CURL* easy = a.easy_init();
    if (easy == nullptr) throw std::runtime_error("the HTTP client cannot be set up");
    transfer->easy = easy;
    // curl_easy_setopt is variadic and converts nothing, so each value must already have the type
    // libcurl reads: long for numbers (1L, not 1) and curl_off_t for the _LARGE size.
    const auto set = [&](CURLoption option, auto value) { a.easy_setopt(easy, option, value); };
    const std::string href = request.url.href();
    set(CURLOPT_URL, href.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    // Without its own limit a stalled TLS handshake would wait libcurl's 300 s default.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.limits.head.count()));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, transfer.get());
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, transfer.get());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Proxies follow our own rules: libcurl must not read the environment itself.
    const auto proxy = proxies_.proxy_for(request.url);
    set(CURLOPT_PROXY, proxy ? proxy->address.c_str() : "");
    set(CURLOPT_NOPROXY, "");
    if (proxy && proxy->username) {
      set(CURLOPT_PROXYUSERNAME, proxy->username->c_str());
      set(CURLOPT_PROXYPASSWORD, proxy->password->c_str());
      set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }

    // TLS 1.2 at least, 1.3 at most (CURL_SSLVERSION_MAX_TLSv1_3 is the shifted 1.3 value).
    constexpr long versions = static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                              (static_cast<long>(CURL_SSLVERSION_TLSv1_3) << 16);
    set(CURLOPT_SSLVERSION, versions);
    set(CURLOPT_PROXY_SSLVERSION, versions);
    set(CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
    set(CURLOPT_PROXY_SSL_CIPHER_LIST, kTls12Ciphers);
    set(CURLOPT_TLS13_CIPHERS, kTls13Ciphers);
    set(CURLOPT_PROXY_TLS13_CIPHERS, kTls13Ciphers);
    set(CURLOPT_SSL_EC_CURVES, kGroups);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // Only the compiled-in roots: neither the system's bundle nor its directory.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&settings_.anchors));

    if (request.method == Method::Post) {
      // libcurl does not copy POSTFIELDS, so the bytes must live as long as the transfer. They are
      // copied from the request, which keeps its own body for a 307 or 308 that sends it again.
      transfer->request_body = request.body.value_or("");
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
      set(CURLOPT_POSTFIELDS, transfer->request_body.data());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    for (const Header& header : request.headers) {
      // "name;" is libcurl's spelling of a header with an empty value.
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      transfer->header_list = a.slist_append(transfer->header_list, line.c_str());
    }
    // No "Expect: 100-continue" and its one-second wait on large bodies.
    transfer->header_list = a.slist_append(transfer->header_list, "Expect:");
    set(CURLOPT_HTTPHEADER, transfer->header_list);
    // Our headers go to the service only; the proxy sees no "Proxy-Connection" either.
    transfer->proxy_header_list = a.slist_append(transfer->proxy_header_list, "Proxy-Connection:");
    set(CURLOPT_PROXYHEADER, transfer->proxy_header_list);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

    a.multi_add_handle(session_->multi, easy);
    const auto pumped = transfer->pump(deadline, true);
    // A timeout and a connection that ended before a final head are reported alike, as a failed
    // request.
    if (pumped != Transfer::Pumped::HeadDone) return Failure{FailureKind::Request, first_url};

    const int status = transfer->status;
    std::optional<url::Url> target;
    if (is_redirect(status) && transfer->location && util::is_valid_utf8(*transfer->location)) {
      target = url::Url::parse(*transfer->location, &request.url);
    }
    // A redirect status without a usable Location is also returned here, so the caller sees the
    // 3xx reply itself.
    if (!target) return Response(std::move(transfer), settings_.limits.body);

    // Ten redirects are followed; the eleventh fails.
    if (++redirects > 10) return Failure{FailureKind::Redirect, first_url};
    if (target->scheme() != "http" && target->scheme() != "https") {
      return Failure{FailureKind::Builder, first_url};
    }
    // 301 and 302 turn only a POST into a GET, and 303 does so for any method. 307 and 308 match
    // neither case, so they repeat the method and body. The headers that described the dropped
    // body go with it.
    if ((status == 301 || status == 302) ? request.method == Method::Post : status == 303) {
      request.method = Method::Get;
      request.body.reset();
      for (const char* name :
           {"content-type", "content-length", "content-encoding", "transfer-encoding"}) {
        remove_header(request.headers, name);
      }
    }
    // Credentials stay with the host and port they were meant for: a move to another host or port
    // drops them for this hop and all later ones.
    if (target->hostname() != request.url.hostname() ||
        target->port_or_default() != request.url.port_or_default()) {
      for (const char* name :
           {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"}) {
        remove_header(request.headers, name);
      }
    }
    remove_header(request.headers, "referer");
    // The page being left is named as referer, except when going from https to http, where its
    // address would travel unencrypted.
    if (!(request.url.scheme() == "https" && target->scheme() == "http")) {
      request.headers.push_back(Header{"referer", request.url.without_credentials_and_fragment()});
    }
    // Comes last because the comparisons and the referer above still need the old URL.
    request.url = std::move(*target);
  }
}

}  // namespace client::http
