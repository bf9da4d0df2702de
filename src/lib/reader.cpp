// reader.cpp: the plot file reader: header, timestep blocks, fixed-width fields.
#include "reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "block_stage.hpp"
#include "decode.hpp"
#include "error_description.hpp"
#include "failure.hpp"
#include "line_source.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"
#include "whitespace.hpp"

namespace kelmor {
namespace {

constexpr std::uint32_t fields_per_line = 10;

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

// Raises `failure`. Inlined, so that its location (and a raise hook's backtrace) show the
// reader's statement, as raise_failure's do.
[[noreturn, gnu::always_inline]] inline void
fail(Failure failure, std::source_location where = std::source_location::current()) {
    raise_failure(std::move(failure), where);
}

// What read_line does with a line source's status other than a line: false at the end of the
// file, and the read's failure otherwise.
[[gnu::noinline]] bool end_of_lines(const LineSource &source, LineStatus status) {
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
    return false;
}

// Reads the next line; any read error ends the call. Gives false at the end of the file. The
// common case, a line, inlined: it is taken once per block header.
[[gnu::always_inline]] inline bool read_line(LineSource &source, std::string_view &line) {
    const LineStatus status = source.next_line(line);
    if (status == LineStatus::line) [[likely]]
        return true;
    return end_of_lines(source, status);
}

UniqueFd open_plot_file(std::string_view path, Interruptions *interruptions = nullptr) {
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

void start_columns(ColumnStore &store, std::uint32_t count) {
    try {
        store.start(count);
    } catch (const std::bad_alloc &) {
        fail(Failure("Could not allocate the columns of " + std::to_string(count) +
                         " parameters: out of memory",
                     FailureKind::memory));
    }
}

// The columns of read_plot_file: vectors sized to the room, which the reader then fills.
class VectorStore final : public ColumnStore {
public:
    void start(std::uint32_t count) override { m_columns = Columns(count); }
    std::uint64_t reserve(std::uint64_t wanted, std::uint64_t least,
                          std::uint64_t /*size*/) override {
        try {
            grow(wanted);
            return wanted;
        } catch (const std::bad_alloc &) {
        }
        grow(least);
        return least;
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

[[noreturn]] void raise_decode_failure(DecodeError error) {
    fail(Failure("Could not parse line: " + std::string(describe_decode_error(error)),
                 FailureKind::file));
}

// The value of a field of `width` bytes at `field`, which the line source's padding follows;
// a field that is not a number fails. W is the width when the reader was made for it (a
// width in the writers' layout), else 0.
template <std::uint32_t W>
[[gnu::always_inline]] inline float decode_one(const char *field, std::uint32_t width) {
    const std::string_view text(field, width);
    DecodeResult decoded;
    if constexpr (W != 0) {
        float value = 0.0f;
        if (detail::decode_layout<W>(field, value)) return value;
        decoded = detail::decode_field_general(text);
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
            fail(Failure(describe_range_error(line, begin, end), FailureKind::file));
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
read_layout_line_avx2(std::string_view bytes, std::uint32_t fields, float *out,
                      std::size_t stride) {
    // A line of ten fields, the common one, with its loop unrolled.
    return fields == fields_per_line
               ? detail::read_layout_line_avx2<W>(bytes, fields_per_line, out, stride,
                                                  detail::decide_layout_field<W>)
               : detail::read_layout_line_avx2<W>(bytes, fields, out, stride,
                                                  detail::decide_layout_field<W>);
}
#endif

// Takes the next data line, of `fields` fields, field j into out[j * stride]; false when it is
// not such a line. `avx2`: detail::has_avx2().
template <std::uint32_t W>
[[gnu::always_inline]] inline bool take_layout_line(LineSource &source, std::uint32_t fields,
                                                    float *out, std::size_t stride,
                                                    [[maybe_unused]] bool avx2) {
#ifdef KELMOR_SSE2
    // A line of ten fields, the common one, with its loop unrolled.
    const std::size_t length =
        avx2 ? read_layout_line_avx2<W>(source.unread(), fields, out, stride)
        : fields == fields_per_line
            ? detail::read_layout_line_sse2<W>(source.unread(), fields_per_line, out, stride,
                                               detail::decide_layout_field<W>)
            : detail::read_layout_line_sse2<W>(source.unread(), fields, out, stride,
                                               detail::decide_layout_field<W>);
#else
    const std::size_t length = detail::read_layout_line_portable<W>(
        source.unread(), fields, out, stride, detail::decide_layout_field<W>);
#endif
    if (length == 0 || length > source.max_line()) return false;
    source.skip(length);
    return true;
}

// The size of the file behind `fd` when it is a regular file.
bool regular_file_size(int fd, std::uint64_t &size) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return false;
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// How far the blocks have come: what next_block_capacity estimates the rest of the file from.
class BlockProgressSource {
public:
    BlockProgressSource(const LineSource &source, const UniqueFd &file,
                        std::uint64_t min_block_bytes) noexcept
        : m_source(source), m_file(file), m_first_block(source.consumed()),
          m_min_block_bytes(min_block_bytes) {}

    // `blocks` blocks read, which end at `end` bytes into the file.
    detail::BlockProgress progress(std::uint64_t blocks, std::uint64_t end) const noexcept {
        detail::BlockProgress progress{blocks, end - m_first_block, 0, false, m_min_block_bytes};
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
                    detail::next_block_capacity(m_progress.progress(blocks, m_progress.consumed()));
                m_capacity = m_store.reserve(
                    wanted, std::min(wanted, detail::least_block_capacity(blocks)), m_blocks);
            }
        }
        m_stage.copy_to(m_store, m_blocks);
        m_blocks = blocks;
    }

    ColumnStore &m_store;
    const BlockProgressSource &m_progress;
    detail::BlockStage m_stage;
    std::uint64_t m_blocks = 0;   // blocks in the columns
    std::uint64_t m_capacity = 0; // blocks the columns hold room for
};

// Grows `buffer` to hold at least `bytes`: twice its size at least, so that appending costs
// amortised constant time (the kernel moves the pages; nothing is copied).
void grow_twofold(MappedBuffer &buffer, std::size_t bytes) {
    buffer.reserve(std::max({bytes, buffer.capacity() * 2, std::size_t{1} << 16}));
}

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
            detail::next_block_capacity(m_progress.progress(m_blocks, m_block_end));
        try {
            reserve_rows(wanted);
        } catch (const std::bad_alloc &) {
            reserve_rows(std::min(wanted, detail::least_block_capacity(m_blocks)));
        }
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

// Reads the timestep blocks of a file with `count` (>= 1) parameters into `target`. W is the
// field width when it is one of the writers' layout that the reader is made for, else 0.
template <std::uint32_t W, typename Target>
void read_blocks(LineSource &source, std::uint32_t count, std::uint32_t width, Target &target) {
#ifdef KELMOR_SSE2
    const bool avx2 = detail::has_avx2();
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

// The bytes that a block takes at least: a line end per line, and the fields.
std::uint64_t min_block_bytes(std::uint32_t count, std::uint32_t width) noexcept {
    const std::uint32_t data_lines = (count + fields_per_line - 1) / fields_per_line;
    return data_lines + std::uint64_t{count} * width;
}

// Reads the parameter count line and the name lines; gives the count. `names`, when given,
// gets the last word of each name line.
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

// With no parameters the rest of the file is read, and must be lines, but holds no blocks.
void read_to_end(LineSource &source) {
    std::string_view line;
    while (read_line(source, line)) {
    }
}

} // namespace

Columns read_plot_file(std::string_view path, std::uint32_t width) {
    VectorStore store;
    const std::uint64_t blocks = read_plot_file(path, width, store);
    return std::move(store).take(blocks);
}

std::uint64_t read_plot_file(std::string_view path, std::uint32_t width, ColumnStore &store) {
    UniqueFd file = open_plot_file(path);
    LineSource source(file);
    try {
        const std::uint32_t count = read_header(source, nullptr);
        if (count == 0) {
            read_to_end(source);
            return 0;
        }
        start_columns(store, count);
        BlockProgressSource progress(source, file, min_block_bytes(count, width));
        ColumnTarget target(store, count, progress);
        read_blocks_of_width(source, count, width, target);
        return target.blocks();
    } catch (const std::bad_alloc &) {
        // A line or a column that outgrows the memory ends the call, not the process.
        fail(Failure(StaticText{"Out of memory while reading the plot file"}, FailureKind::memory));
    }
}

PlotRows read_plot_rows(std::string_view path, std::uint32_t width, Interruptions *interruptions) {
    UniqueFd file = open_plot_file(path, interruptions);
    LineSource source(file, LineSource::default_max_line, interruptions);
    try {
        PlotRows rows;
        const std::uint32_t count = read_header(source, &rows.names);
        if (count == 0) {
            read_to_end(source);
        } else {
            BlockProgressSource progress(source, file, min_block_bytes(count, width));
            RowTarget target(rows, count, progress);
            read_blocks_of_width(source, count, width, target);
        }
        return rows;
    } catch (const std::bad_alloc &) {
        fail(Failure(StaticText{"Out of memory while reading the plot file"}, FailureKind::memory));
    }
}

std::string_view PlotRows::header(std::uint64_t block) const noexcept {
    const auto *ends = static_cast<const std::uint64_t *>(header_ends.data());
    const std::uint64_t begin = block == 0 ? 0 : ends[block - 1];
    return std::string_view(static_cast<const char *>(header_text.data()) + begin,
                            static_cast<std::size_t>(ends[block] - begin));
}

namespace detail {

std::uint64_t next_block_capacity(const BlockProgress &progress) noexcept {
    const std::uint64_t blocks = progress.blocks;
    if (!progress.size_known) return blocks * 2;
    const std::uint64_t at_least = least_block_capacity(blocks);
    const std::uint64_t most =
        progress.remaining / std::max<std::uint64_t>(progress.min_block_bytes, 1);
    // remaining * blocks / block_bytes, the blocks the rest holds at the average size, with
    // 1/16 to spare; in binary64, which is exact enough for an estimate and cannot overflow.
    const double average = static_cast<double>(std::max<std::uint64_t>(progress.block_bytes, 1)) /
                           static_cast<double>(blocks);
    const double estimate = static_cast<double>(progress.remaining) / average * (17.0 / 16.0) + 1;
    const std::uint64_t more =
        estimate >= static_cast<double>(most) ? most : static_cast<std::uint64_t>(estimate);
    return std::max(at_least, blocks + more);
}

} // namespace detail

} // namespace kelmor
