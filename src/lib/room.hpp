// room.hpp: how much room the reader reserves for the blocks to come: estimated from those read
// so far and the size of the file, and what it takes when that room cannot be had.
#pragma once

#include <cstdint>
#include <new>

namespace kelmor::detail {

// What the reader knows when its columns are full: `blocks` timestep blocks read, taking
// `block_bytes` bytes of the file in all; `remaining` bytes follow (when `size_known`); no
// block can take fewer than `min_block_bytes` (>= 1) bytes.
struct BlockProgress {
    std::uint64_t blocks;
    std::uint64_t block_bytes;
    std::uint64_t remaining;
    bool size_known;
    std::uint64_t min_block_bytes;
};

// The number of blocks that the columns should next hold room for (more than `blocks`):
// the blocks read plus those the rest of the file holds at their average size, with 1/16
// to spare, but never more than the rest of the file could hold, so a bogus estimate only
// reserves address space that an honest file would need; and at least 1/8 more than now,
// so that a file whose first blocks are longer than the others, or that grows while it is
// read, still costs amortised constant time per value. Without a file size, doubling.
std::uint64_t next_block_capacity(const BlockProgress &progress) noexcept;

// The least room that the columns may take next when they hold `blocks` blocks and are full:
// 1/8 more, so that growing by it still costs amortised constant time per value.
constexpr std::uint64_t least_block_capacity(std::uint64_t blocks) noexcept {
    return blocks + blocks / 8 + 1;
}

// The bytes that a block of `count` parameters in fields of `width` bytes takes at least: a
// line end per data line (ten fields each), and the fields.
constexpr std::uint64_t min_block_bytes(std::uint32_t count, std::uint32_t width) noexcept {
    const std::uint64_t data_lines = (std::uint64_t{count} + 9) / 10;
    return data_lines + std::uint64_t{count} * width;
}

// The one way room is reserved from an estimate: for `wanted` blocks, or, when that cannot be
// had, for `least` (at most `wanted`; least_block_capacity's eighth more, or the blocks read
// at the end of the file), so that a huge file that its first blocks misjudge ends in its own
// fault, not in a lack of memory. `try_reserve(capacity, last)` reserves room for `capacity`
// blocks and gives true, or gives false or throws std::bad_alloc when it cannot; `last` says
// that no smaller room will be asked for, so that it may fail in its own way instead. Gives the
// room reserved; std::bad_alloc when not even `least` can be had.
template <typename TryReserve>
std::uint64_t reserve_room(std::uint64_t wanted, std::uint64_t least, TryReserve &&try_reserve) {
    if (least < wanted) {
        try {
            if (try_reserve(wanted, false)) return wanted;
        } catch (const std::bad_alloc &) {
        }
    } else {
        least = wanted;
    }
    if (!try_reserve(least, true)) throw std::bad_alloc();
    return least;
}

} // namespace kelmor::detail
