// columns.hpp: the reader's result, one column of binary32 values per parameter, and the room
// for the columns that a caller can give the reader instead.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelmor {

// An allocator whose vectors leave the room they grow into uninitialised, as the room that
// reserve() makes is: the reader sizes its columns from an estimate of the whole file and then
// writes every value, and zeroing the room first would write each page twice.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() noexcept = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U> &) noexcept {}

    // Default-initialises: leaves a float as it is.
    template <typename U>
    void construct(U *place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void *>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U *place, Args &&...args) {
        ::new (static_cast<void *>(place)) U(std::forward<Args>(args)...);
    }
};

using Column = std::vector<float, UninitializedAllocator<float>>;
using Columns = std::vector<Column>; // one column per parameter, one value per timestep block

// Room for the columns' values that the caller provides, so that the values go straight to
// where the caller keeps them (kelmor's result lists hold them while the file is read). Every
// column has the same length, the blocks read so far, and the same room.
class ColumnStore {
public:
    // Sets up `count` (>= 1) empty columns, before any other call. Throws std::bad_alloc when
    // that cannot be done.
    virtual void start(std::uint32_t count) = 0;
    // Gives every column room for `wanted` values, or when that cannot be had for `least`
    // (size < least <= wanted), keeping its first `size` values; the rest of the room is
    // undefined. Gives the room that every column has now. Throws when not even `least` can be
    // had: std::bad_alloc, or a Failure of the store's own.
    virtual std::uint64_t reserve(std::uint64_t wanted, std::uint64_t least,
                                  std::uint64_t size) = 0;
    // Where the values of column `parameter` lie; valid until the next reserve().
    virtual float *values(std::uint32_t parameter) noexcept = 0;

protected:
    ~ColumnStore() = default;
};

} // namespace kelmor
