// plot_header.cpp: a plot file opened, and its header read: the parameter count line and the
// name lines.
#include "plot_header.hpp"

#include <string>

#include "error_description.hpp"
#include "plot_rows.hpp"
#include "reader_lines.hpp"
#include "whitespace.hpp"

namespace kelmor::detail {
namespace {

// The parameter count: an optional "+" and one or more ASCII digits whose value fits in
// 32 bits (leading zeros allowed). Anything else, a "-" included, is no count.
bool parse_count(std::string_view token, std::uint32_t &count) noexcept {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return false;
    std::uint64_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFu) return false;
    }
    count = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

UniqueFd open_plot_file(std::string_view path, Interruptions *interruptions) {
    // The system takes a NUL-terminated path, so a NUL inside it cannot be passed on.
    if (path.find('\0') != std::string_view::npos)
        fail(Failure("Plot file not found!: " + std::string(nul_in_path_description),
                     FailureKind::path));
    std::string terminated(path);
    int error = 0;
    UniqueFd file = UniqueFd::open_read_only(terminated.c_str(), error, interruptions);
    if (!file.is_open())
        fail(Failure("Plot file not found!: " + describe_os_error(error), FailureKind::os, error));
    return file;
}

std::uint32_t read_header(LineSource &source, Names *names) {
    std::string_view line;
    // The first line ends with the parameter count; a line without tokens means none.
    if (!read_line(source, line))
        fail(Failure(StaticText{"Failed ot read line!"}, FailureKind::file));
    std::uint32_t count = 0;
    std::string_view token = last_token(line);
    if (!token.empty() && !parse_count(token, count)) {
        // The user's standard output gets the token as a notice; the message carries the
        // whole first line.
        fail(Failure("The first line should end with the number of parameters:\n'" +
                         std::string(line) + "'",
                     FailureKind::file)
                 .with_notice("Error: '" + std::string(token) +
                              "' is not a valid number of parameters!\n"));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!read_line(source, line))
            fail(Failure(StaticText{"Failed to read line!"}, FailureKind::file));
        if (names != nullptr) names->add(last_token(line));
    }
    if (names != nullptr) names->shrink_to_fit();
    return count;
}

void read_to_end(LineSource &source) {
    std::string_view line;
    while (read_line(source, line)) {
    }
}

} // namespace kelmor::detail
