// plot_header.hpp: a plot file opened, and its header read: the parameter count line and the
// name lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "interruptions.hpp"
#include "line_source.hpp"
#include "unique_fd.hpp"

namespace kelmor {

class Names;

namespace detail {

// Opens the plot file at `path` (UTF-8 bytes, used unchanged) for reading; a path with a NUL
// or a file that cannot be opened fails.
UniqueFd open_plot_file(std::string_view path, Interruptions *interruptions = nullptr);

// Reads the parameter count line and the name lines; gives the count. `names`, when given,
// gets the last word of each name line.
std::uint32_t read_header(LineSource &source, Names *names);

// With no parameters the rest of the file is read, and must be lines, but holds no blocks.
void read_to_end(LineSource &source);

} // namespace detail
} // namespace kelmor
