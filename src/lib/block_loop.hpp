// block_loop.hpp: the reader's loop over the timestep blocks of a file: each block's header
// line, then its data lines, their fields cut by byte offset and decoded, into a target
// (targets.hpp). Instantiated in reader.cpp only, where it is the hot loop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "decode.hpp"
#include "layout.hpp"
#include "line_source.hpp"
#include "reader_lines.hpp"
#include "simd.hpp"
#include "utf8.hpp"

namespace kelmor::detail {

// The value of a field of `width` bytes at `field`, which the line source's padding follows;
// a field that is not a number fails. W is the width when the reader was made for it (a
// width in the writers' layout), else 0.
template <std::uint32_t W>
[[gnu::always_inline]] inline float decode_one(const char *field, std::uint32_t width) {
    const std::string_view text(field, width);
    DecodeResult decoded;
    if constexpr (W != 0) {
        float value = 0.0f;
        if (decode_layout<W>(field, value)) return value;
        decoded = decode_field_general(text);
    } else {
        decoded = decode_field(text);
    }
    if (decoded.error != DecodeError::none) [[unlikely]]
        raise_decode_failure(decoded.error);
    return decoded.value;
}

// Cuts `fields` fields of `width` bytes from the start of a data line and decodes field j into
// out[j * stride], in order; the first field that does not fit or does not decode fails.
template <std::uint32_t W>
void read_data_line(std::string_view line, std::uint32_t width, std::uint32_t fields, float *out,
                    std::size_t stride) {
    const std::uint64_t span = std::uint64_t{fields} * width;
    bool fits = span <= line.size();
    for (std::uint64_t edge = 0; fits && edge <= span; edge += width) {
        fits = utf8::is_char_boundary(line, static_cast<std::size_t>(edge));
        if (width == 0) break;
    }
    if (fits) [[likely]] {
        // Every field lies inside the line on character boundaries: only decoding can fail.
        const char *field = line.data();
        for (std::uint32_t j = 0; j < fields; ++j, field += width, out += stride)
            *out = decode_one<W>(field, width);
        return;
    }
    // Some field does not fit: fail at the first one, after decoding those before it (or
    // failing on one of them that does not decode), exactly as field-by-field reading does.
    for (std::uint32_t j = 0; j < fields; ++j) {
        const std::uint64_t begin = std::uint64_t{j} * width;
        const std::uint64_t end = begin + width;
        if (end > line.size() || !utf8::is_char_boundary(line, static_cast<std::size_t>(begin)) ||
            !utf8::is_char_boundary(line, static_cast<std::size_t>(end)))
            raise_range_failure(line, begin, end);
        out[j * stride] = decode_one<W>(line.data() + begin, width);
    }
}

// Data lines are taken straight from the line source's buffer when they are nothing but their
// fields in the writers' layout of width W and a line end: then a line is ASCII, so valid
// UTF-8, every field fits and is a number, and one pass over its bytes does what reading the
// line, checking it, cutting its fields and decoding them does the long way, with the same
// values. Any other line, and one that the buffer does not hold whole, is left to the long way.
#ifdef KELMOR_SSE2
// The AVX2 reader of a data line at the start of `bytes`, for processors that have it: a
// function of its own, the one place where the compiler may use AVX2.
template <std::uint32_t W>
[[gnu::target("avx2"), gnu::noinline]] std::size_t
take_layout_line_avx2(std::string_view bytes, std::uint32_t fields, float *out,
                      std::size_t stride) {
    // A line of ten fields, the common one, with its loop unrolled.
    return fields == fields_per_line
               ? read_layout_line_avx2<W>(bytes, fields_per_line, out, stride,
                                          decide_layout_field<W>)
               : read_layout_line_avx2<W>(bytes, fields, out, stride, decide_layout_field<W>);
}
#endif

// Takes the next data line, of `fields` fields, field j into out[j * stride]; false when it is
// not such a line. `avx2`: has_avx2().
template <std::uint32_t W>
[[gnu::always_inline]] inline bool take_layout_line(LineSource &source, std::uint32_t fields,
                                                    float *out, std::size_t stride,
                                                    [[maybe_unused]] bool avx2) {
#ifdef KELMOR_SSE2
    // A line of ten fields, the common one, with its loop unrolled.
    const std::size_t length = avx2 ? take_layout_line_avx2<W>(source.unread(), fields, out, stride)
                               : fields == fields_per_line
                                   ? read_layout_line_sse2<W>(source.unread(), fields_per_line, out,
                                                              stride, decide_layout_field<W>)
                                   : read_layout_line_sse2<W>(source.unread(), fields, out, stride,
                                                              decide_layout_field<W>);
#else
    const std::size_t length =
        read_layout_line_portable<W>(source.unread(), fields, out, stride, decide_layout_field<W>);
#endif
    if (length == 0 || length > source.max_line()) return false;
    source.skip(length);
    return true;
}

// Reads the timestep blocks of a file with `count` (>= 1) parameters into `target`. W is the
// field width when it is one of the writers' layout that the reader is made for, else 0.
template <std::uint32_t W, typename Target>
void read_blocks(LineSource &source, std::uint32_t count, std::uint32_t width, Target &target) {
#ifdef KELMOR_SSE2
    const bool avx2 = has_avx2();
#else
    constexpr bool avx2 = false;
#endif
    std::string_view line;
    // Each block: a header line (never examined), then ceil(count / 10) data lines whose
    // field j occupies bytes [j * width, (j + 1) * width).
    while (read_line(source, line)) {
        target.start_block(line);
        for (std::uint32_t base = 0; base < count; base += fields_per_line) {
            const std::uint32_t fields = std::min(fields_per_line, count - base);
            float *const out = target.slot(base);
            if constexpr (W != 0) {
                if (take_layout_line<W>(source, fields, out, target.stride(), avx2)) continue;
            }
            if (!read_line(source, line))
                fail(Failure(StaticText{"Error reading line"}, FailureKind::file));
            read_data_line<W>(line, width, fields, out, target.stride());
        }
        target.end_block();
    }
    target.finish();
}

// The blocks, with the reader made for the layout of the two widths in use where it applies.
template <typename Target>
void read_blocks_of_width(LineSource &source, std::uint32_t count, std::uint32_t width,
                          Target &target) {
    switch (width) {
    case 12: read_blocks<12>(source, count, width, target); break;
    case 15: read_blocks<15>(source, count, width, target); break;
    default: read_blocks<0>(source, count, width, target); break;
    }
}

} // namespace kelmor::detail
