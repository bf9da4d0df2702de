// convert.hpp: the result's lists, which hold the reader's columns while the file is read.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "columns.hpp"
#include "py_ref.hpp"

namespace kelmor {

// The reader's columns kept in the item arrays of the result's own lists, so that the values
// take no memory of their own: a column's values go to the upper half of its list's item array,
// and finish() turns them into floats in place. The pages of the result are then touched by
// the read, once, instead of a column's pages and then the list's. Every binary32 value becomes
// the float of exactly the same value. When the interpreter cannot allocate, the failure
// "PyObject pointer is null" is raised.
class ListColumns final : public ColumnStore {
public:
    ListColumns() noexcept = default;
    ListColumns(const ListColumns &) = delete;
    ListColumns &operator=(const ListColumns &) = delete;

    void start(std::uint32_t count) override;
    std::uint64_t reserve(std::uint64_t wanted, std::uint64_t least, std::uint64_t size) override;
    float *values(std::uint32_t parameter) noexcept override {
        return m_columns[parameter].values();
    }

    // The result, a new list of lists of floats (as many as start() was told, none when it
    // was not called), each of the first `blocks` values of its column. Consumes the columns.
    PyRef finish(std::uint64_t blocks);

private:
    // A list whose item array holds, until into_list(), a column's values instead of
    // references: room for `capacity` references, which is room for 2 * capacity values. The
    // values lie in its upper half, value k at byte 4 * capacity + 4 * k; reference j, written at
    // byte 8 * j, then only ever covers values 2j - capacity and 2j - capacity + 1, which come
    // before value j, so the references can replace the values first to last. The list is kept
    // out of the garbage collector's sight while its items are not references.
    class RawList {
    public:
        RawList() noexcept = default;
        RawList(RawList &&other) noexcept;
        RawList &operator=(RawList &&other) noexcept;
        ~RawList();

        // A list with room for `capacity` (>= 1) values; none, with the interpreter's error
        // set, when it cannot be had.
        static RawList make(std::uint64_t capacity);
        explicit operator bool() const noexcept { return static_cast<bool>(m_list); }
        std::uint64_t capacity() const noexcept { return m_capacity; }
        float *values() const noexcept;
        // The list of the first `blocks` values as floats (an empty list when none was made).
        PyRef into_list(std::uint64_t blocks);

    private:
        void drop() noexcept;

        PyRef m_list;
        std::uint64_t m_capacity = 0;
        std::uint64_t m_references = 0; // leading items that are references already
    };

    // Gives every column room for `capacity` values; false, with the interpreter's error set,
    // when a list cannot be had (the columns before it have the room then).
    bool grow(std::uint64_t capacity, std::uint64_t size);

    std::vector<RawList> m_columns;
};

} // namespace kelmor
