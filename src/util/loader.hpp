// Opening a shared library and its entry points at run time, only when a request needs it.
#pragma once

namespace util {

// The address of `symbol` in the shared library `library` (a soname such as "libssl.so.3", a
// literal: its text is kept),
// loading the library on first use; nullptr when either cannot be found. Libraries stay
// loaded for the life of the process.
void* load_symbol(const char* library, const char* symbol);

// load_symbol with the symbol's own type: `auto* f = load<decltype(SSL_new)>(...)`.
template <class Function>
Function* load(const char* library, const char* symbol) {
  return reinterpret_cast<Function*>(load_symbol(library, symbol));
}

}  // namespace util
