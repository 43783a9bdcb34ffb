#include "util/loader.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <array>
#include <string_view>

namespace util {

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
// without OpenSSL. The handles of the few
// libraries there are stay in a small table; a plain pthread mutex guards it (std::mutex
// would bring the C++ runtime's system_error machinery into every start).
void* load_symbol(const char* library, const char* symbol) {
  struct Loaded {
    std::string_view name;
    void* handle;
  };
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  static std::array<Loaded, 4> loaded{};
  static std::size_t count = 0;
  ::pthread_mutex_lock(&mutex);
  void* handle = nullptr;
  bool found = false;
  for (std::size_t k = 0; k < count && !found; ++k) {
    if (loaded[k].name == library) {
      handle = loaded[k].handle;
      found = true;
    }
  }
  if (!found) {
    handle = ::dlopen(library, kFlags);
    if (count < loaded.size()) loaded[count++] = Loaded{library, handle};
  }
  ::pthread_mutex_unlock(&mutex);
  return handle == nullptr ? nullptr : ::dlsym(handle, symbol);
}

}  // namespace util
