// plot_rows.cpp: a block's header line in the rows.
#include "plot_rows.hpp"

namespace kelmor {

std::string_view PlotRows::header(std::uint64_t block) const noexcept {
    const auto *ends = static_cast<const std::uint64_t *>(header_ends.data());
    const std::uint64_t begin = block == 0 ? 0 : ends[block - 1];
    return std::string_view(static_cast<const char *>(header_text.data()) + begin,
                            static_cast<std::size_t>(ends[block] - begin));
}

} // namespace kelmor
