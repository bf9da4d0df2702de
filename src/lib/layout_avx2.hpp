// layout_avx2.hpp: the data line reader with AVX2, four fields at a time, for the processors
// that have it (chosen at run time: x86-64's baseline is SSE2). Included by layout.hpp after the
// SSE2 readers, whose later weights, powers and byte tests it shares (its first weighing is
// its own: pmaddubsw, which SSE2 lacks) and to which it leaves what it cannot decide.
#pragma once

#include "layout_sse2.hpp"

#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <immintrin.h>

namespace kelmor::detail {

template <typename T, std::size_t N>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i
broadcast_vector(const std::array<T, N> &values) noexcept {
    return _mm256_broadcastsi128_si256(load_vector(values));
}

// ByteTests::passed on two fields at once, one in each 128-bit lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i passed_avx2(const ByteTests &tests,
                                                                       __m256i x) noexcept {
    const __m256i offset = _mm256_sub_epi8(x, broadcast_vector(tests.base));
    return _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_min_epu8(offset, broadcast_vector(tests.span)), offset),
        _mm256_cmpeq_epi8(x, broadcast_vector(tests.other)));
}

// Weights of the digit bytes of two fields for pmaddubsw, which multiplies each byte (unsigned)
// by its weight (signed) and adds pairs into 16-bit words: the first step of Sse2Weights in one
// instruction, without widening the bytes first. The bytes not weighed (sign, point, exponent)
// weigh 0, whatever they hold after '0' is taken off.
template <std::uint32_t W>
struct Avx2ByteWeights;

// The first 8 bytes of two fields side by side: (sign, d) (".", f1) (f2, f3) (f4, f5), twice
// -> d, f1, f2f3, f4f5 of each, as Sse2Weights<12>::low gives them.
template <>
struct Avx2ByteWeights<12> {
    alignas(16) static constexpr std::array<std::int8_t, 16> bytes = {0, 1, 0, 1, 10, 1, 10, 1,
                                                                      0, 1, 0, 1, 10, 1, 10, 1};
};

// One field: (sign, d) (".", f1) (f2, f3) (f4, f5) (f6, f7) (f8, "E") (sign, e1) (e2, -)
// -> d, f1, f2f3, f4f5, f6f7, f8, 0, 0, as Sse2Weights<15>::low and ::high give them.
template <>
struct Avx2ByteWeights<15> {
    alignas(16) static constexpr std::array<std::int8_t, 16> bytes = {0,  1, 0, 1, 10, 1, 10, 1,
                                                                      10, 1, 1, 0, 0,  0, 0,  0};
};

// Four fields in the layout at fields[0] to fields[3], whose bytes are also in `a` (the first
// field in the low lane, the third in the high lane) and `b` (the second and the fourth), into
// out[0], out[stride], out[2 * stride] and out[3 * stride], when one multiplication decides
// each: layout_pair in each lane, then the four scalings at once. False, with nothing written,
// otherwise.
template <std::uint32_t W>
[[gnu::target("avx2"), gnu::always_inline]] inline bool
read_layout_quad_avx2(const char *const (&fields)[4], __m256i a, __m256i b, float *out,
                      std::size_t stride) noexcept {
    using M = Sse2Weights<W>;
    const __m256i zero_char = _mm256_set1_epi8('0');
    const __m256i digits_a = _mm256_sub_epi8(a, zero_char);
    const __m256i digits_b = _mm256_sub_epi8(b, zero_char);
    const __m256i weights = broadcast_vector(Avx2ByteWeights<W>::bytes);
    __m256d w;
    if constexpr (W == 12) {
        // Each lane: the first 8 bytes of its two fields, weighed at once.
        const __m256i second = _mm256_madd_epi16(
            _mm256_maddubs_epi16(_mm256_unpacklo_epi64(digits_a, digits_b), weights),
            broadcast_vector(M::second));
        // Each lane: w of its two fields, twice; then w of all four.
        const __m256i third =
            _mm256_madd_epi16(_mm256_packs_epi32(second, second), broadcast_vector(M::third));
        w = _mm256_cvtepi32_pd(
            _mm256_castsi256_si128(_mm256_permute4x64_epi64(third, _MM_SHUFFLE(3, 1, 2, 0))));
    } else {
        const __m256i second = broadcast_vector(M::second);
        const __m256i sums_a = _mm256_madd_epi16(_mm256_maddubs_epi16(digits_a, weights), second);
        const __m256i sums_b = _mm256_madd_epi16(_mm256_maddubs_epi16(digits_b, weights), second);
        // Each lane: the upper and lower parts of w of its two fields; then the four upper
        // parts, and the four lower.
        const __m256i third =
            _mm256_madd_epi16(_mm256_packs_epi32(sums_a, sums_b), broadcast_vector(M::third));
        const __m256i parts =
            _mm256_permutevar8x32_epi32(third, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
        w = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(parts)),
                                        _mm256_set1_pd(1000.0)),
                          _mm256_cvtepi32_pd(_mm256_extracti128_si256(parts, 1)));
    }
    const __m256d powers = _mm256_setr_pd(layout_powers<W>[layout_power_index<W>(fields[0])],
                                          layout_powers<W>[layout_power_index<W>(fields[1])],
                                          layout_powers<W>[layout_power_index<W>(fields[2])],
                                          layout_powers<W>[layout_power_index<W>(fields[3])]);
    const __m256d product = _mm256_mul_pd(w, powers);
    // Near a midpoint, or without a power (see layout_powers): undecided.
    const __m256i window =
        _mm256_and_si256(_mm256_add_epi64(_mm256_castpd_si256(product), _mm256_set1_epi64x(4)),
                         _mm256_set1_epi64x(((1 << 29) - 1) & ~7));
    const __m256i near = _mm256_cmpeq_epi64(window, _mm256_set1_epi64x(1 << 28));
    if (_mm256_movemask_pd(_mm256_castsi256_pd(near)) != 0) [[unlikely]]
        return false;
    // The first four bytes of each field, in field order; the sign bit is bit 2 of the first
    // (see layout_sign), which a shift by 29 puts at bit 31.
    const __m128i firsts = _mm256_castsi256_si128(
        _mm256_permute4x64_epi64(_mm256_unpacklo_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m128i signs = _mm_and_si128(_mm_slli_epi32(firsts, 29), _mm_set1_epi32(INT_MIN));
    const __m128i values = _mm_or_si128(_mm_castps_si128(_mm256_cvtpd_ps(product)), signs);
    out[0] = std::bit_cast<float>(_mm_cvtsi128_si32(values));
    out[stride] = std::bit_cast<float>(_mm_extract_epi32(values, 1));
    out[2 * stride] = std::bit_cast<float>(_mm_extract_epi32(values, 2));
    out[3 * stride] = std::bit_cast<float>(_mm_extract_epi32(values, 3));
    return true;
}

// read_layout_line_sse2 with AVX2: four fields at a time, each tested at all its byte positions
// in the vector it is read from, then read by multiply-adds; what is left over (one to three
// fields), and four fields that one multiplication cannot all decide, go the SSE2 way. As
// there, fields before one that is not in the layout may have been written.
template <std::uint32_t W, typename Decide>
[[gnu::target("avx2"), gnu::always_inline]] inline std::size_t
read_layout_line_avx2(std::string_view bytes, std::uint32_t fields, float *out, std::size_t stride,
                      Decide decide) {
    const std::size_t length = line_length_after(bytes, std::size_t{fields} * W);
    if (length == 0) return 0;
    const char *const p = bytes.data();
    std::uint32_t j = 0;
#pragma GCC unroll 2
    for (; j + 4 <= fields; j += 4) {
        const char *const f = p + std::size_t{j} * W;
        const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(f + 2 * W),
                                              reinterpret_cast<const __m128i *>(f));
        const __m256i b = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(f + 3 * W),
                                              reinterpret_cast<const __m128i *>(f + W));
        if (_mm256_movemask_epi8(_mm256_and_si256(passed_avx2(sse2_field_tests<W>, a),
                                                  passed_avx2(sse2_field_tests<W>, b))) != -1)
            return 0;
        float *const to = out + j * stride;
        const char *const fields_of_quad[4] = {f, f + W, f + 2 * W, f + 3 * W};
        if (read_layout_quad_avx2<W>(fields_of_quad, a, b, to, stride)) [[likely]]
            continue;
        read_layout_fields_sse2<W>(f, true, to, stride, decide);
        read_layout_fields_sse2<W>(f + 2 * W, true, to + 2 * stride, stride, decide);
    }
    for (; j < fields; j += 2) {
        if (!read_layout_fields_sse2<W>(p + std::size_t{j} * W, j + 1 < fields, out + j * stride,
                                        stride, decide))
            return 0;
    }
    return length;
}

} // namespace kelmor::detail
