// simd.hpp: which vector instructions the core uses: SSE2 on x86-64, whose baseline it is, so
// that no run-time check is needed, and AVX2 for data lines where the processor has it (asked
// at run time); elsewhere (or built with KELMOR_NO_SIMD) portable code.
#pragma once

#if defined(__SSE2__) && defined(__x86_64__) && !defined(KELMOR_NO_SIMD)
#include <emmintrin.h>
#define KELMOR_SSE2 1
#endif

#ifdef KELMOR_SSE2
namespace kelmor::detail {
// Whether this processor and its system run AVX2 code (the system must save the 256-bit
// registers), for the data line reader that uses it; found once, at load.
bool has_avx2() noexcept;
} // namespace kelmor::detail
#endif
