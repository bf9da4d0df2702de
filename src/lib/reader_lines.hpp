// reader_lines.hpp: what every part of the reader does: read a line (or meet the end of the
// file, or the read's failure), and raise a failure at its own statement.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "decode.hpp"
#include "failure.hpp"
#include "line_source.hpp"

namespace kelmor::detail {

// A block's data lines hold ten fields each, the last one what is left.
inline constexpr std::uint32_t fields_per_line = 10;

// Raises `failure`. Inlined, so that its location (and a raise hook's backtrace) show the
// reader's statement, as raise_failure's do.
[[noreturn, gnu::always_inline]] inline void
fail(Failure failure, std::source_location where = std::source_location::current()) {
    raise_failure(std::move(failure), where);
}

// What read_line does with a line source's status other than a line: false at the end of the
// file, and the read's failure otherwise.
[[gnu::noinline]] bool end_of_lines(const LineSource &source, LineStatus status);

// Reads the next line; any read error ends the call. Gives false at the end of the file. The
// common case, a line, inlined: it is taken once per block header.
[[gnu::always_inline]] inline bool read_line(LineSource &source, std::string_view &line) {
    const LineStatus status = source.next_line(line);
    if (status == LineStatus::line) [[likely]]
        return true;
    return end_of_lines(source, status);
}

// The failure of a field that does not decode.
[[noreturn, gnu::noinline]] void raise_decode_failure(DecodeError error);

// The failure of a field [begin, end) of `line` that does not lie in it on character
// boundaries.
[[noreturn, gnu::noinline]] void raise_range_failure(std::string_view line, std::uint64_t begin,
                                                     std::uint64_t end);

} // namespace kelmor::detail
