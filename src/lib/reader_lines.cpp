// reader_lines.cpp: the failures of a line read and of a field that does not decode.
#include "reader_lines.hpp"

#include <string>

#include "error_description.hpp"

namespace kelmor::detail {

// Gives true for a line and false at the end of the file; every other status raises a Failure,
// with the system's error number for an os_error.
bool end_of_lines(const LineSource &source, LineStatus status) {
    switch (status) {
    case LineStatus::line: return true;
    case LineStatus::end: return false;
    case LineStatus::os_error:
        fail(Failure("Failed to read line!: " + describe_os_error(source.os_error()),
                     FailureKind::os, source.os_error()));
    case LineStatus::invalid_utf8:
        fail(Failure("Failed to read line!: " + std::string(invalid_utf8_description),
                     FailureKind::file));
    case LineStatus::too_long:
        fail(Failure("Failed to read line!: " + describe_long_line(source.max_line()),
                     FailureKind::file));
    }
    // Reached only for a status outside the named cases, since fail never returns.
    return false;
}

void raise_decode_failure(DecodeError error) {
    // Every decode error counts as a fault of the file, its description after a fixed prefix.
    fail(Failure("Could not parse line: " + std::string(describe_decode_error(error)),
                 FailureKind::file));
}

void raise_range_failure(std::string_view line, std::uint64_t begin, std::uint64_t end) {
    fail(Failure(describe_range_error(line, begin, end), FailureKind::file));
}

} // namespace kelmor::detail
