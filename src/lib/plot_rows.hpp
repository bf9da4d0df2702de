// plot_rows.hpp: a plot file as it lies in the file: its parameter names, and per timestep block
// its header line and one row of values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mapped_buffer.hpp"

namespace kelmor {

// The parameter names, kept in one text: a large file's hundred thousand names cost their
// bytes and an offset each, not a string object each.
class Names {
public:
    void add(std::string_view name) {
        m_text.append(name);
        m_ends.push_back(m_text.size());
    }
    // Gives back the room that growing left over.
    void shrink_to_fit() {
        m_text.shrink_to_fit();
        m_ends.shrink_to_fit();
    }
    std::size_t size() const noexcept { return m_ends.size(); }
    bool empty() const noexcept { return m_ends.empty(); }
    std::string_view operator[](std::size_t index) const noexcept {
        const std::size_t begin = index == 0 ? 0 : m_ends[index - 1];
        return std::string_view(m_text).substr(begin, m_ends[index] - begin);
    }

private:
    std::string m_text;
    std::vector<std::size_t> m_ends; // offset past each name in m_text
};

// A plot file as it lies in the file: the parameter names, and per timestep block its header
// line and one row of values.
struct PlotRows {
    // The last white-space separated word of each parameter name line ("" when it has none).
    Names names;
    // Timestep blocks read.
    std::uint64_t blocks = 0;
    // blocks x names.size() binary32 values, block by block, parameters in file order.
    MappedBuffer values;
    // The block header lines, without their line ends, back to back; header_ends holds, per
    // block, the std::uint64_t offset just past its line in header_text.
    MappedBuffer header_text;
    MappedBuffer header_ends;

    const float *row_values() const noexcept { return static_cast<const float *>(values.data()); }
    std::string_view header(std::uint64_t block) const noexcept;
};

} // namespace kelmor
