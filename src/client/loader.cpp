#include "client/loader.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace client {

// Network libraries are loaded on demand: a local command then starts without the dozens of
// shared objects libcurl brings in, which would cost several times its whole run.
void* load_symbol(const char* library, const char* symbol) {
  static std::mutex mutex;
  static std::map<std::string, void*> handles;
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = handles.find(library);
  if (it == handles.end()) {
    it = handles.emplace(library, ::dlopen(library, RTLD_LAZY | RTLD_LOCAL)).first;
  }
  if (it->second == nullptr) return nullptr;
  return ::dlsym(it->second, symbol);
}

}  // namespace client
