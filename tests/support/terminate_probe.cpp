// Ends the way an escaped exception ends the program: linked like tervalin (the C++ runtime
// static, src/terminate.cpp beside it), so that the runtime's handler is the one tervalin has.
// Usage: terminate_probe std|other|plain
#include <cstring>
#include <exception>
#include <stdexcept>

int main(int argc, char** argv) {
  const char* kind = argc > 1 ? argv[1] : "plain";
  // Nothing catches these.
  if (std::strcmp(kind, "std") == 0) throw std::runtime_error("the cause");
  if (std::strcmp(kind, "other") == 0) throw 42;
  std::terminate();
}
