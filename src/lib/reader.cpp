// reader.cpp: the plot file reader's entries: the header, then the timestep blocks into
// columns or rows.
#include "reader.hpp"

#include <new>
#include <string>
#include <utility>

#include "block_loop.hpp"
#include "failure.hpp"
#include "line_source.hpp"
#include "plot_header.hpp"
#include "reader_lines.hpp"
#include "targets.hpp"
#include "unique_fd.hpp"

namespace kelmor {
namespace {

// Starts `count` columns in `store`; a store that cannot fails for lack of memory.
void start_columns(ColumnStore &store, std::uint32_t count) {
    // Only std::bad_alloc from the store's start becomes a memory failure naming the count; any
    // other exception of the store passes through unchanged.
    try {
        store.start(count);
    } catch (const std::bad_alloc &) {
        detail::fail(Failure("Could not allocate the columns of " + std::to_string(count) +
                                 " parameters: out of memory",
                             FailureKind::memory));
    }
}

} // namespace

Columns read_plot_file(std::string_view path, std::uint32_t width) {
    // The overload below fills this store; take(blocks) then cuts every column down to the blocks
    // read, so room reserved past them is dropped.
    detail::VectorStore store;
    const std::uint64_t blocks = read_plot_file(path, width, store);
    return std::move(store).take(blocks);
}

std::uint64_t read_plot_file(std::string_view path, std::uint32_t width, ColumnStore &store) {
    // Opened outside the try: its failures are already Failures, and the UniqueFd closes the file
    // on every way out, a throw included.
    UniqueFd file = detail::open_plot_file(path);
    LineSource source(file);
    try {
        const std::uint32_t count = detail::read_header(source, nullptr);
        // With no parameters the rest must still read as valid lines, so a bad line still fails,
        // but the store is never started.
        if (count == 0) {
            detail::read_to_end(source);
            return 0;
        }
        start_columns(store, count);
        // Built after the header, so the first block's offset is where the header ended; with 25
        // parameters of width 8 a block takes at least 3 line ends plus 200 bytes, 203.
        detail::BlockProgressSource progress(source, file, detail::min_block_bytes(count, width));
        detail::ColumnTarget target(store, count, progress);
        detail::read_blocks_of_width(source, count, width, target);
        return target.blocks();
    } catch (const std::bad_alloc &) {
        // A line or a column that outgrows the memory ends the call, not the process.
        detail::fail(
            Failure(StaticText{"Out of memory while reading the plot file"}, FailureKind::memory));
    }
}

PlotRows read_plot_rows(std::string_view path, std::uint32_t width, Interruptions *interruptions) {
    UniqueFd file = detail::open_plot_file(path, interruptions);
    LineSource source(file, LineSource::default_max_line, interruptions);
    try {
        PlotRows rows;
        const std::uint32_t count = detail::read_header(source, &rows.names);
        if (count == 0) {
            detail::read_to_end(source);
        } else {
            detail::BlockProgressSource progress(source, file,
                                                 detail::min_block_bytes(count, width));
            // Each block is decoded straight into its own row of rows.values.
            detail::RowTarget target(rows, count, progress);
            detail::read_blocks_of_width(source, count, width, target);
        }
        return rows;
    } catch (const std::bad_alloc &) {
        detail::fail(
            Failure(StaticText{"Out of memory while reading the plot file"}, FailureKind::memory));
    }
}

} // namespace kelmor
