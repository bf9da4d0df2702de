// simd.cpp: whether the processor runs the AVX2 reader of data lines.
#include "simd.hpp"

#ifdef KELMOR_SSE2
#include <cpuid.h>

namespace kelmor::detail {

namespace {

bool detect_avx2() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    // AVX, and a system that saves the vector registers' upper halves (XSAVE enabled by it, and
    // both SSE and AVX state in XCR0).
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 6u) != 6u) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0;
}

const bool avx2 = detect_avx2();

} // namespace

bool has_avx2() noexcept {
    return avx2;
}

} // namespace kelmor::detail
#endif
