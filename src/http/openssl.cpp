#include "http/openssl.hpp"

#include <stdexcept>

#include "util/loader.hpp"

namespace http::openssl {

namespace {

constexpr const char* kLibrary_ssl = "libssl.so.3";
constexpr const char* kLibrary_crypto = "libcrypto.so.3";

#define TERVALIN_OPENSSL_RESOLVE(library, name)                       \
  api.name = util::load<decltype(::name)>(kLibrary_##library, #name); \
  ok = ok && api.name != nullptr;

const Api* load_api() {
  static Api api;
  bool ok = true;
  TERVALIN_OPENSSL_FUNCTIONS(TERVALIN_OPENSSL_RESOLVE)
  if (!ok) return nullptr;
  // No configuration file (one could lower the TLS policy), no error strings (the cause of a
  // failure is never shown), no clean-up at exit (the process is ending anyway), and no table
  // of the legacy cipher names, which OpenSSL would fill and copy into its providers' name map
  // at start-up: nothing here looks a cipher up by such a name (the TLS suites are fetched
  // from the provider). The digests' table stays: verifying a chain needs it.
  constexpr std::uint64_t kInit =
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
      OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS;
  if (api.OPENSSL_init_ssl(kInit, nullptr) != 1) return nullptr;
  return &api;
}

const RuleApi* load_rule_api() {
  static RuleApi api;
  bool ok = true;
  TERVALIN_OPENSSL_RULE_FUNCTIONS(TERVALIN_OPENSSL_RESOLVE)
  return ok ? &api : nullptr;
}

const InspectApi* load_inspect_api() {
  static InspectApi api;
  bool ok = true;
  TERVALIN_OPENSSL_INSPECT_FUNCTIONS(TERVALIN_OPENSSL_RESOLVE)
  return ok ? &api : nullptr;
}

}  // namespace

const InspectApi* inspect_api() {
  static const InspectApi* const loaded = load_inspect_api();
  return loaded;
}

const RuleApi* rule_api() {
  static const RuleApi* const loaded = load_rule_api();
  return loaded;
}

const Api& api() {
  static const Api* const loaded = load_api();
  if (loaded == nullptr) {
    throw std::runtime_error("the HTTP client cannot be set up: OpenSSL 3 is required");
  }
  return *loaded;
}

}  // namespace http::openssl
