// reader.hpp: reads a plot file into one column of binary32 values per parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "columns.hpp"
#include "interruptions.hpp"
#include "plot_rows.hpp"
#include "room.hpp"

namespace kelmor {

// Reads the plot file at `path` (UTF-8 bytes, used unchanged; it may contain a NUL, which
// the open then rejects) whose data fields are `width` bytes wide. Raises a Failure (with its
// report on standard error) at the first irregularity of the file; never returns a partial
// result. The file is closed and every buffer released on every way out.
Columns read_plot_file(std::string_view path, std::uint32_t width);

// Reads the plot file as read_plot_file does, with the same values and the same failures in
// the same order, into the columns of `store`: gives the number of blocks read, whose values
// lie in store.values(p)[0 .. blocks) for each parameter p. A failure of the store's own passes
// through unchanged; when the file has no parameters the store is never started.
std::uint64_t read_plot_file(std::string_view path, std::uint32_t width, ColumnStore &store);

// Reads the plot file at `path` as read_plot_file does, with the same values and the same
// failures in the same order, into rows. Writes nothing, to standard error or elsewhere: a
// failure is thrown as a Failure whose kind() tells an open or read error of the system
// (with its error number), a bad path, exhausted memory and a fault of the file apart.
// Peak memory is the result's: the values are never copied, and room they never fill
// costs no memory. `interruptions`, when given, has its say when a signal interrupts the open
// or a read, and as the file is read (see Interruptions); what it throws ends the read.
PlotRows read_plot_rows(std::string_view path, std::uint32_t width,
                        Interruptions *interruptions = nullptr);

} // namespace kelmor
