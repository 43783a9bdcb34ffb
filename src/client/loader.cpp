#include "client/loader.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace client {

namespace {

// Each loaded library resolves its symbols in its own dependencies first, rather than walking
// this program's libraries for each of the thousands of relocations of libssl and libcrypto.
// AddressSanitizer cannot work with that flag: its allocator relies on interposing these very
// symbols.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFlags = RTLD_LAZY | RTLD_LOCAL;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kFlags = RTLD_LAZY | RTLD_LOCAL;
#else
constexpr int kFlags = RTLD_LAZY | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
#else
constexpr int kFlags = RTLD_LAZY | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

}  // namespace

// Network libraries are loaded on demand: a local command and a plain-HTTP request start
// without OpenSSL, and only a non-ASCII host name loads libidn2.
void* load_symbol(const char* library, const char* symbol) {
  static std::mutex mutex;
  static std::map<std::string, void*> handles;
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = handles.find(library);
  if (it == handles.end()) {
    it = handles.emplace(library, ::dlopen(library, kFlags)).first;
  }
  if (it->second == nullptr) return nullptr;
  return ::dlsym(it->second, symbol);
}

}  // namespace client
