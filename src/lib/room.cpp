// room.cpp: the estimate of the room for the blocks to come.
#include "room.hpp"

#include <algorithm>

namespace kelmor::detail {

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

} // namespace kelmor::detail
