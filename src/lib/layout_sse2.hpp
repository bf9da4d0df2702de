// layout_sse2.hpp: the layout readers with SSE2 (the baseline of x86-64): a field, two, a line.
// Included by layout.hpp, after the portable readers that these must agree with.
#pragma once

#include "simd.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelmor::detail {

// The widths in use get SSE2 readers; the others take the portable reader.
inline constexpr bool has_sse2_layout(std::uint32_t width) noexcept {
    return width == 12 || width == 15;
}

template <typename T, std::size_t N>
inline __m128i load_vector(const std::array<T, N> &values) noexcept {
    static_assert(sizeof(T) * N == 16);
    return _mm_load_si128(reinterpret_cast<const __m128i *>(values.data()));
}

// Weights that turn the digits of two fields, one per 16-bit word, into their w by multiply-adds
// of word pairs (pmaddwd), each weight below 2^15 and every sum below 2^15 until the last: first
// pairs of digits, then pairs of those ("second"), then pairs of those ("third"). Non-digit
// positions weigh 0. (The exponent is not weighed here: see layout_power_index.)
template <std::uint32_t W>
struct Sse2Weights;

// Bytes: sign, d, ".", f1 .. f5, "E", sign, e1, e2 (and 4 more). The first 8 bytes of each field
// go through "low".
template <>
struct Sse2Weights<12> {
    // (sign, d) (".", f1) (f2, f3) (f4, f5) -> d, f1, f2f3, f4f5
    alignas(16) static constexpr std::array<std::int16_t, 8> low = {0, 1, 0, 1, 10, 1, 10, 1};
    // (d, f1) (f2f3, f4f5) of a, then of b -> df1, f2f3f4f5, df1, f2f3f4f5
    alignas(16) static constexpr std::array<std::int16_t, 8> second = {10, 1, 100, 1,
                                                                       10, 1, 100, 1};
    // (df1, f2f3f4f5) of a, of b, and again -> w of a, of b, of a, of b
    alignas(16) static constexpr std::array<std::int16_t, 8> third = {10000, 1, 10000, 1,
                                                                      10000, 1, 10000, 1};
};

// Bytes: sign, d, ".", f1 .. f8, "E", sign, e1, e2 (and 1 more). Each field goes through "low"
// and "high", and "second"; two fields meet in "third".
template <>
struct Sse2Weights<15> {
    // (sign, d) (".", f1) (f2, f3) (f4, f5) -> d, f1, f2f3, f4f5
    alignas(16) static constexpr std::array<std::int16_t, 8> low = {0, 1, 0, 1, 10, 1, 10, 1};
    // (f6, f7) (f8, "E") (sign, e1) (e2, -) -> f6f7, f8, 0, 0
    alignas(16) static constexpr std::array<std::int16_t, 8> high = {10, 1, 1, 0, 0, 0, 0, 0};
    // (d, f1) (f2f3, f4f5) (f6f7, f8) (0, 0) -> df1, f2f3f4f5, f6f7f8, 0
    alignas(16) static constexpr std::array<std::int16_t, 8> second = {10, 1, 100, 1, 10, 1, 0, 0};
    // (df1, f2f3f4f5) (f6f7f8, -) of a, then of b -> df1f2f3f4f5, f6f7f8, twice; w is the first
    // times 1000 plus the second
    alignas(16) static constexpr std::array<std::int16_t, 8> third = {10000, 1, 1, 0,
                                                                      10000, 1, 1, 0};
};

// The index into layout_powers of a field of width W in the layout at p (layout_read_bytes
// readable): byte 2 of the 32-bit word of its exponent's sign, its two exponent digits and the
// byte after them, times 0x320A01. That byte sums 50 times the sign, 10 times the first digit
// and the second, plus the carry of the two bytes below (sign + (10 * sign + e1) * 256), which
// for a sign and a digit lies between 122,411 and 129,837: always one 65,536. The byte after
// the field reaches only the bytes above. So the index is 50 * sign + 10 * e1 + e2 + 1 modulo
// 256, the characters taken as bytes: layout_power_base + e for the exponent +e, and 100 more
// for -e (modulo 256).
//
// It is taken in a general register straight from the field's bytes, so that the power's load
// waits for those bytes alone, not for the vector arithmetic that makes w: a data line of ten
// fields of width 12 takes a fifth less time than with the index taken out of that arithmetic.
// Little-endian, as x86-64 is.
template <std::uint32_t W>
[[gnu::always_inline]] inline std::size_t layout_power_index(const char *p) noexcept {
    std::uint32_t word = 0;
    std::memcpy(&word, p + W - 3, sizeof word);
    return (word * 0x320A01u >> 16) & 0xFF;
}

inline constexpr std::size_t layout_power_base =
    (50 * std::size_t{'+'} + 11 * std::size_t{'0'} + 1) % 256;

// The power of ten of a field of width W, indexed by layout_power_index. Each power is the value
// from `scales`; where that has none, the entry is a NaN whose low 29 bits are 2^28.
// Multiplying by a NaN gives that NaN on x86-64 (a NaN operand is returned, quieted), which
// near_midpoint then takes for a product near a midpoint: undecided, with no test of its own.
// The other 56 entries are such NaNs too, so that no byte can lead a load out of the table.
template <std::uint32_t W>
constexpr std::array<double, 256> make_layout_powers() {
    std::array<double, 256> powers{};
    powers.fill(std::bit_cast<double>(std::uint64_t{0x7FF8'0000'1000'0000u}));
    for (int e = 0; e < 100; ++e) {
        for (const int sign : {1, -1}) {
            const int q = sign * e - static_cast<int>(W - 7);
            if (q < scale_min || q > scale_max) continue;
            const std::size_t index =
                (layout_power_base + static_cast<std::size_t>(e + (sign < 0 ? 100 : 0))) % 256;
            powers[index] = scales[static_cast<std::size_t>(q - scale_min)];
        }
    }
    return powers;
}

template <std::uint32_t W>
inline constexpr std::array<double, 256> layout_powers = make_layout_powers<W>();

// The decimal exponent of w whose power has index `index`.
inline std::int64_t layout_exponent(std::size_t index, std::uint32_t width) noexcept {
    const auto e = static_cast<std::int64_t>((index + 256 - layout_power_base) % 256);
    return (e < 100 ? e : 100 - e) - static_cast<std::int64_t>(width - 7);
}

// w (exact, in binary64) of the two fields whose bytes minus '0' are `a` and `b`, a's in the
// low half: see Sse2Weights. `same` when a and b are one field, which then is weighed once
// where that saves work.
template <std::uint32_t W, bool same = false>
[[gnu::always_inline]] inline __m128d layout_pair(__m128i a, __m128i b) noexcept {
    using M = Sse2Weights<W>;
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = load_vector(M::low);
    if constexpr (W == 12) {
        const __m128i second =
            _mm_madd_epi16(_mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(a, zero), low),
                                           _mm_madd_epi16(_mm_unpacklo_epi8(b, zero), low)),
                           load_vector(M::second));
        return _mm_cvtepi32_pd(
            _mm_madd_epi16(_mm_packs_epi32(second, second), load_vector(M::third)));
    } else {
        const __m128i high = load_vector(M::high);
        const auto sums = [&](__m128i digits) {
            return _mm_madd_epi16(
                _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(digits, zero), low),
                                _mm_madd_epi16(_mm_unpackhi_epi8(digits, zero), high)),
                load_vector(M::second));
        };
        const __m128i sums_a = sums(a);
        const __m128i sums_b = same ? sums_a : sums(b);
        const __m128i third =
            _mm_madd_epi16(_mm_packs_epi32(sums_a, sums_b), load_vector(M::third));
        const __m128i parts = _mm_shuffle_epi32(third, _MM_SHUFFLE(3, 1, 2, 0));
        return _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(parts), _mm_set1_pd(1000.0)),
                          _mm_cvtepi32_pd(_mm_unpackhi_epi64(parts, parts)));
    }
}

// The test of a byte position: the byte minus `base` must be at most `span` (unsigned), or
// equal `other`. A digit: '0', 9; a single character c: c, 0; two characters a and b: a, 0, b;
// any byte: 0, 255. One subtraction, one minimum and two comparisons test 16 positions.
struct ByteTests {
    alignas(16) std::array<char, 16> base{};
    alignas(16) std::array<char, 16> span{};
    alignas(16) std::array<char, 16> other{};

    constexpr void set(std::size_t at, char first, char range, char second) noexcept {
        base[at] = first;
        span[at] = range;
        other[at] = second;
    }
    // The byte tests of position `position` of a field of width `width` in the layout.
    constexpr void set_field_position(std::size_t at, std::size_t position,
                                      std::size_t width) noexcept {
        if (position == 0) set(at, ' ', 0, '-');
        else if (position == 2) set(at, '.', 0, '.');
        else if (position == width - 4) set(at, 'E', 0, 'E');
        else if (position == width - 3) set(at, '+', 0, '-');
        else set(at, '0', 9, '0');
    }
    // True in every byte that passes its test.
    __m128i passed(__m128i x) const noexcept {
        const __m128i offset = _mm_sub_epi8(x, load_vector(base));
        return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(offset, load_vector(span)), offset),
                            _mm_cmpeq_epi8(x, load_vector(other)));
    }
};

template <std::uint32_t W>
constexpr ByteTests field_tests() {
    ByteTests tests;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i < W) tests.set_field_position(i, i, W);
        else tests.set(i, 0, static_cast<char>(0xFF), 0);
    }
    return tests;
}

template <std::uint32_t W>
inline constexpr ByteTests sse2_field_tests = field_tests<W>();

// The value of the field in the layout at p, from its w.
template <std::uint32_t W>
[[gnu::always_inline]] inline LayoutOutcome finish_layout_sse2(const char *p, double w,
                                                               float &value) noexcept {
    const std::size_t index = layout_power_index<W>(p);
    const double product = w * layout_powers<W>[index];
    if (near_midpoint(product) && !is_exact_product(product, layout_exponent(index, W)))
        [[unlikely]]
        return LayoutOutcome::undecided;
    value = std::bit_cast<float>(std::bit_cast<std::uint32_t>(static_cast<float>(product)) |
                                 layout_sign(p));
    return LayoutOutcome::scaled;
}

// read_layout_portable with the 16 bytes at p in one vector: every position tested at once,
// then the digits weighed by multiply-adds.
template <std::uint32_t W>
[[gnu::always_inline]] inline LayoutOutcome read_layout_sse2(const char *p, float &value) noexcept {
    static_assert(has_sse2_layout(W));
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if (_mm_movemask_epi8(sse2_field_tests<W>.passed(bytes)) != 0xFFFF) return LayoutOutcome::other;
    const __m128i digits = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    return finish_layout_sse2<W>(p, _mm_cvtsd_f64(layout_pair<W, true>(digits, digits)), value);
}

// The fields at a and b, both known to be in the layout, whose bytes are also in bytes_a and
// bytes_b, into out[0] and out[stride] (out[0] alone when only `a` is wanted), when one
// multiplication decides both: two fields share the last multiply-add, the scaling and the
// conversion. False, with nothing written, otherwise.
template <std::uint32_t W>
[[gnu::always_inline]] inline bool read_layout_pair_sse2(const char *a, __m128i bytes_a,
                                                         const char *b, __m128i bytes_b, bool both,
                                                         float *out, std::size_t stride) noexcept {
    const __m128i zero_char = _mm_set1_epi8('0');
    const __m128d w =
        layout_pair<W>(_mm_sub_epi8(bytes_a, zero_char), _mm_sub_epi8(bytes_b, zero_char));
    const __m128d powers = _mm_loadh_pd(_mm_load_sd(&layout_powers<W>[layout_power_index<W>(a)]),
                                        &layout_powers<W>[layout_power_index<W>(b)]);
    const __m128d product = _mm_mul_pd(w, powers);
    // Near a midpoint, or without a power (see layout_powers): undecided.
    const __m128i window =
        _mm_and_si128(_mm_add_epi64(_mm_castpd_si128(product), _mm_set1_epi64x(4)),
                      _mm_set1_epi64x(((1 << 29) - 1) & ~7));
    const __m128i near = _mm_cmpeq_epi32(window, _mm_set1_epi64x(1 << 28));
    if ((_mm_movemask_ps(_mm_castsi128_ps(near)) & 0b0101) != 0) [[unlikely]]
        return false;
    // The sign bit of each is bit 2 of its first byte (see layout_sign), which a shift by 29
    // puts at bit 31.
    const __m128i signs = _mm_and_si128(_mm_slli_epi32(_mm_unpacklo_epi32(bytes_a, bytes_b), 29),
                                        _mm_set_epi32(0, 0, INT32_MIN, INT32_MIN));
    const __m128i values = _mm_or_si128(_mm_castps_si128(_mm_cvtpd_ps(product)), signs);
    _mm_store_ss(out, _mm_castsi128_ps(values));
    if (both) _mm_store_ss(out + stride, _mm_castsi128_ps(_mm_shuffle_epi32(values, 1)));
    return true;
}

// The same for the fields at a and b (layout_read_bytes readable at each).
template <std::uint32_t W>
[[gnu::always_inline]] inline bool read_layout_pair_sse2(const char *a, const char *b, bool both,
                                                         float *out, std::size_t stride) noexcept {
    return read_layout_pair_sse2<W>(a, _mm_loadu_si128(reinterpret_cast<const __m128i *>(a)), b,
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(b)), both,
                                    out, stride);
}

// The fields at a and at a + W (just a when not `both`) when they are in the layout: tested at
// all their byte positions at once in the vectors they are read from, then read by
// multiply-adds, into out[0] and out[stride]; a field that one multiplication cannot decide is
// settled by `decide(field, value)`. False when a field is not in the layout (then out[0] may
// have been written).
template <std::uint32_t W, typename Decide>
[[gnu::always_inline]] inline bool read_layout_fields_sse2(const char *a, bool both, float *out,
                                                           std::size_t stride, Decide decide) {
    const char *const b = both ? a + W : a;
    const __m128i bytes_a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
    const __m128i bytes_b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    if (_mm_movemask_epi8(_mm_and_si128(sse2_field_tests<W>.passed(bytes_a),
                                        sse2_field_tests<W>.passed(bytes_b))) != 0xFFFF)
        return false;
    if (read_layout_pair_sse2<W>(a, bytes_a, b, bytes_b, both, out, stride)) [[likely]]
        return true;
    for (std::uint32_t k = 0; k < (both ? 2u : 1u); ++k) {
        const char *const field = a + std::size_t{k} * W;
        if (read_layout_sse2<W>(field, out[k * stride]) != LayoutOutcome::scaled)
            decide(field, out[k * stride]);
    }
    return true;
}

// read_layout_line_portable with SSE2, two fields at a time. Fields before one that is not in
// the layout may have been written when the line turns out not to be such a line; the caller
// then reads it the long way, which writes them again.
template <std::uint32_t W, typename Decide>
[[gnu::always_inline]] inline std::size_t read_layout_line_sse2(std::string_view bytes,
                                                                std::uint32_t fields, float *out,
                                                                std::size_t stride, Decide decide) {
    const std::size_t length = line_length_after(bytes, std::size_t{fields} * W);
    if (length == 0) return 0;
    const char *const p = bytes.data();
#pragma GCC unroll 5
    for (std::uint32_t j = 0; j < fields; j += 2) {
        if (!read_layout_fields_sse2<W>(p + std::size_t{j} * W, j + 1 < fields, out + j * stride,
                                        stride, decide))
            return 0;
    }
    return length;
}

} // namespace kelmor::detail
