#include "base/fma.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qor {
namespace internal {

#if defined(__x86_64__) || defined(__i386__)
#define QOR_HAVE_QUAD 1
using Quad = __float128;
#elif __LDBL_MANT_DIG__ == 113
#define QOR_HAVE_QUAD 1
using Quad = long double;
#endif

// The product of two doubles is exact in binary128 (106 of 113 significant
// bits), so only the sum rounds. Rounding that sum to nearest and then again
// to double could land on a halfway point the exact value is not on; rounding
// it to odd first (keeping a sticky last bit when the sum was inexact) and
// then to nearest double gives the correctly rounded result, since binary128
// has more than two bits beyond double's.
double SoftFusedMultiplyAdd(double a, double b, double c) {
#if !defined(QOR_HAVE_QUAD)
  return std::fma(a, b, c);
#else
  const Quad p = static_cast<Quad>(a) * static_cast<Quad>(b);
  const Quad qc = c;
  Quad s = p + qc;
  if (s - s != 0) return static_cast<double>(s);  // infinite or NaN
  // The rounding error of the sum, exactly (the two-sum algorithm).
  const Quad bb = s - p;
  const Quad err = (p - (s - bb)) + (qc - bb);
  if (err != 0) {
    // s is not zero here: a sum that rounds is far from the smallest values.
    __extension__ typedef unsigned __int128 Bits;
    Bits bits;
    std::memcpy(&bits, &s, sizeof bits);
    if ((bits & 1) == 0) {
      // Step one unit in the last place toward the exact value.
      const bool away_from_zero = (err > 0) == (s > 0);
      bits = away_from_zero ? bits + 1 : bits - 1;
      std::memcpy(&s, &bits, sizeof bits);
    }
  }
  return static_cast<double>(s);
#endif
}

#if !defined(__FMA__) && defined(__x86_64__)
namespace {

__attribute__((target("fma"))) double HardwareFma(double a, double b, double c) {
  return __builtin_fma(a, b, c);
}

// The CPU has FMA and the operating system saves the vector registers it
// uses. Asked on first use (not by a start-up constructor).
bool CpuHasFma() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned kFma = 1u << 12, kOsXsave = 1u << 27, kAvx = 1u << 28;
  if ((ecx & (kFma | kOsXsave | kAvx)) != (kFma | kOsXsave | kAvx)) return false;
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  return (xcr0_lo & 6) == 6;  // SSE and AVX state enabled
}

}  // namespace
#endif

bool HardwareFusedMultiplyAdd() {
#if defined(__FMA__)
  return true;
#elif defined(__x86_64__)
  static const bool has = CpuHasFma();
  return has;
#else
  return false;
#endif
}

}  // namespace internal

double FusedMultiplyAdd(double a, double b, double c) {
#if defined(__FMA__)
  return __builtin_fma(a, b, c);
#elif defined(__x86_64__)
  if (internal::HardwareFusedMultiplyAdd()) return internal::HardwareFma(a, b, c);
  return internal::SoftFusedMultiplyAdd(a, b, c);
#else
  return std::fma(a, b, c);
#endif
}

}  // namespace qor
