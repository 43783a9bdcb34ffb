// The floating-point rounding mode, for the one part of the C++ runtime that names it.
//
// libstdc++'s std::to_chars for double lives in an object that also holds printf-style
// precision formatting, which reads and sets the rounding mode; linked statically, it names
// fegetround and fesetround, and those alone would load libm at every start of tervalin. They
// are defined here for x86-64, as glibc defines them: the x87 control word and the SSE MXCSR
// carry the mode. (The shortest formatting that tervalin uses never calls them.)
#include <cfenv>

#if defined(__x86_64__)

extern "C" int fegetround() noexcept {
  unsigned short control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return control & 0xc00;
}

// glibc's header names the parameter __rounding_direction, a name reserved to it.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fesetround(int mode) noexcept {
  if ((mode & ~0xc00) != 0) return 1;
  unsigned short control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control = static_cast<unsigned short>((control & ~0xc00) | mode);
  __asm__ volatile("fldcw %0" : : "m"(control));
  unsigned int sse = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(sse));
  sse = (sse & ~0x6000u) | (static_cast<unsigned int>(mode) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(sse));
  return 0;
}

#endif
