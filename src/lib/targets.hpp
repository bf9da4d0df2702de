// targets.hpp: where the reader puts a file's blocks: kelmor's columns (through a store of the
// caller's, or vectors of its own) or rows in one mapping, with the progress that their room is
// estimated from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "block_stage.hpp"
#include "columns.hpp"
#include "line_source.hpp"
#include "mapped_buffer.hpp"
#include "plot_rows.hpp"
#include "room.hpp"
#include "unique_fd.hpp"

namespace kelmor::detail {

// The columns of read_plot_file: vectors sized to the room, which the reader then fills.
class VectorStore final : public ColumnStore {
public:
    void start(std::uint32_t count) override { m_columns = Columns(count); }
    std::uint64_t reserve(std::uint64_t wanted, std::uint64_t least,
                          std::uint64_t /*size*/) override {
        return reserve_room(wanted, least, [this](std::uint64_t capacity, bool /*last*/) {
            grow(capacity);
            return true;
        });
    }
    float *values(std::uint32_t parameter) noexcept override { return m_columns[parameter].data(); }

    // The columns, each of `blocks` values.
    Columns take(std::uint64_t blocks) && {
        for (Column &column : m_columns) column.resize(static_cast<std::size_t>(blocks));
        return std::move(m_columns);
    }

private:
    void grow(std::uint64_t capacity) {
        if (capacity > Column().max_size()) throw std::bad_alloc();
        for (Column &column : m_columns) {
            if (column.size() >= capacity) continue;
            // Exactly this room: resize() alone could double it.
            column.reserve(static_cast<std::size_t>(capacity));
            column.resize(static_cast<std::size_t>(capacity));
        }
    }

    Columns m_columns;
};

// The size of the file behind `fd` when it is a regular file.
bool regular_file_size(int fd, std::uint64_t &size) noexcept;

// How far the blocks have come: what next_block_capacity estimates the rest of the file from.
class BlockProgressSource {
public:
    BlockProgressSource(const LineSource &source, const UniqueFd &file,
                        std::uint64_t min_block_bytes) noexcept
        : m_source(source), m_file(file), m_first_block(source.consumed()),
          m_min_block_bytes(min_block_bytes) {}

    // `blocks` blocks read, which end at `end` bytes into the file.
    BlockProgress progress(std::uint64_t blocks, std::uint64_t end) const noexcept {
        BlockProgress progress{blocks, end - m_first_block, 0, false, m_min_block_bytes};
        std::uint64_t size = 0;
        if (regular_file_size(m_file.get(), size)) {
            progress.size_known = true;
            progress.remaining = size > end ? size - end : 0;
        }
        return progress;
    }
    std::uint64_t consumed() const noexcept { return m_source.consumed(); }

private:
    const LineSource &m_source;
    const UniqueFd &m_file;
    std::uint64_t m_first_block; // file offset of the first block
    std::uint64_t m_min_block_bytes;
};

// Where read_blocks puts a file's blocks: start_block(header) before the data lines of each
// block, then the block's value of parameter p into slot(p) (and those of p + 1, p + 2, ...
// stride() floats further each), end_block() once all are in; finish() after the last block.

// kelmor's columns, filled through a stage that holds runs of blocks parameter by parameter.
class ColumnTarget {
public:
    ColumnTarget(ColumnStore &store, std::uint32_t count,
                 const BlockProgressSource &progress) noexcept
        : m_store(store), m_progress(progress), m_stage(count) {}

    void start_block(std::string_view /*header*/) { m_stage.start_block(); }
    float *slot(std::uint32_t parameter) noexcept { return m_stage.slot(parameter); }
    std::size_t stride() const noexcept { return m_stage.stride(); }
    void end_block() {
        if (m_stage.end_block()) append(false);
    }
    void finish() { append(true); }
    // Blocks in the columns (all of them, after finish()).
    std::uint64_t blocks() const noexcept { return m_blocks; }

private:
    // Appends the staged blocks. Before that, the columns get room for the whole file from
    // the blocks read so far, so that they are neither copied nor left with twice the room
    // they need; at the end of the file, room for exactly the blocks read. When the estimate's
    // room cannot be had (a huge file that is not what its first blocks promise, say), room
    // for an eighth more will do, so that the file's own fault, if it has one, still shows.
    void append(bool at_end) {
        const std::uint64_t blocks = m_blocks + m_stage.blocks();
        if (blocks > m_capacity) {
            if (at_end) {
                m_capacity = m_store.reserve(blocks, blocks, m_blocks);
            } else {
                const std::uint64_t wanted =
                    next_block_capacity(m_progress.progress(blocks, m_progress.consumed()));
                m_capacity = m_store.reserve(wanted, std::min(wanted, least_block_capacity(blocks)),
                                             m_blocks);
            }
        }
        m_stage.copy_to(m_store, m_blocks);
        m_blocks = blocks;
    }

    ColumnStore &m_store;
    const BlockProgressSource &m_progress;
    BlockStage m_stage;
    std::uint64_t m_blocks = 0;   // blocks in the columns
    std::uint64_t m_capacity = 0; // blocks the columns hold room for
};

// Grows `buffer` to hold at least `bytes`: twice its size at least, so that appending costs
// amortised constant time (the kernel moves the pages; nothing is copied).
void grow_twofold(MappedBuffer &buffer, std::size_t bytes);

// Rows of values straight into one mapping, each block's values decoded into its own row: the
// file's order, so nothing is staged and nothing copied. The mapping grows ahead of the blocks
// by the estimate of the whole file that the columns use; the room that the estimate gives
// too much costs address space only, and is given back at the end. Headers are kept too.
class RowTarget {
public:
    RowTarget(PlotRows &rows, std::uint32_t count, const BlockProgressSource &progress) noexcept
        : m_rows(rows), m_count(count), m_progress(progress) {}

    void start_block(std::string_view header) {
        if (m_blocks == m_capacity) grow();
        m_row = static_cast<float *>(m_rows.values.data()) + m_blocks * m_count;
        keep_header(header);
    }
    float *slot(std::uint32_t parameter) noexcept { return m_row + parameter; }
    static constexpr std::size_t stride() noexcept { return 1; }
    void end_block() noexcept {
        ++m_blocks;
        m_block_end = m_progress.consumed();
    }
    void finish() noexcept {
        m_rows.blocks = m_blocks;
        m_rows.values.shrink_to(static_cast<std::size_t>(m_blocks) * m_count * sizeof(float));
        m_rows.header_text.shrink_to(m_header_bytes);
        m_rows.header_ends.shrink_to(static_cast<std::size_t>(m_blocks) * sizeof(std::uint64_t));
    }

private:
    // Room for the rows of the whole file, estimated as the columns' is; when that cannot be
    // had, an eighth more, as for the columns.
    void grow() {
        if (m_blocks == 0) {
            reserve_rows(1);
            return;
        }
        const std::uint64_t wanted =
            next_block_capacity(m_progress.progress(m_blocks, m_block_end));
        m_capacity = reserve_room(wanted, std::min(wanted, least_block_capacity(m_blocks)),
                                  [this](std::uint64_t capacity, bool /*last*/) {
                                      reserve_rows(capacity);
                                      return true;
                                  });
    }

    void reserve_rows(std::uint64_t capacity) {
        const std::uint64_t row_bytes = std::uint64_t{m_count} * sizeof(float);
        if (capacity > std::numeric_limits<std::size_t>::max() / row_bytes) throw std::bad_alloc();
        m_rows.values.reserve(static_cast<std::size_t>(capacity * row_bytes));
        m_capacity = capacity;
    }

    void keep_header(std::string_view header) {
        if (m_header_bytes + header.size() > m_rows.header_text.capacity())
            grow_twofold(m_rows.header_text, m_header_bytes + header.size());
        const std::size_t ends_bytes =
            static_cast<std::size_t>(m_blocks + 1) * sizeof(std::uint64_t);
        if (ends_bytes > m_rows.header_ends.capacity())
            grow_twofold(m_rows.header_ends, ends_bytes);
        if (!header.empty())
            std::memcpy(static_cast<char *>(m_rows.header_text.data()) + m_header_bytes,
                        header.data(), header.size());
        m_header_bytes += header.size();
        static_cast<std::uint64_t *>(m_rows.header_ends.data())[m_blocks] = m_header_bytes;
    }

    PlotRows &m_rows;
    std::uint32_t m_count;
    const BlockProgressSource &m_progress;
    float *m_row = nullptr;         // the current block's row
    std::uint64_t m_blocks = 0;     // blocks complete
    std::uint64_t m_capacity = 0;   // rows that the values hold room for
    std::uint64_t m_block_end = 0;  // file offset past the last complete block
    std::size_t m_header_bytes = 0; // bytes of header_text in use
};

} // namespace kelmor::detail
