// What the program says when the C++ runtime ends it (an exception that nothing catches, or one
// that leaves a noexcept function): one "internal error" line, as main reports the exceptions it
// catches, and then abort.
//
// libstdc++'s own handler for this, __gnu_cxx::__verbose_terminate_handler, is its default and
// is named by the runtime whether or not it is ever called; linked statically, it brings the
// C++ name demangler and stdio with it, which are hundreds of relocations and half a dozen
// symbols resolved at every start. Defined here, the runtime's default is this function.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

void say(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace __gnu_cxx {  // NOLINT(cert-dcl58-cpp): replaces the runtime's default, by design

void __verbose_terminate_handler() {  // NOLINT(bugprone-reserved-identifier)
  say("internal error: terminate called");
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      say(": ");
      say(e.what());
    } catch (...) {
      say(": an exception of unknown type");
    }
  }
  say("\n");
  std::abort();
}

}  // namespace __gnu_cxx
