// fegetround and fesetround for x86-64, linked into the program itself.
//
// The C++ library's number conversions refer to these two (to pin the
// rounding mode around a fallback conversion); the program otherwise needs
// nothing from the maths library, so defining them here keeps libm from being
// loaded at every start. They read and set the rounding mode of both the x87
// unit and SSE, as the C library's do.
#include <cfenv>

#if defined(__x86_64__)

extern "C" int fegetround() noexcept {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw & 0xc00;
}

extern "C" int fesetround(int round) noexcept {
  if ((round & ~0xc00) != 0) return 1;
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = static_cast<unsigned short>((cw & ~0xc00) | round);
  __asm__ volatile("fldcw %0" : : "m"(cw));
  unsigned int mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr = (mxcsr & ~0x6000u) | (static_cast<unsigned int>(round) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  return 0;
}

static_assert(FE_TONEAREST == 0 && FE_DOWNWARD == 0x400 && FE_UPWARD == 0x800 &&
              FE_TOWARDZERO == 0xc00);

#endif
