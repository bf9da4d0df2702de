// targets.cpp: the columns started, the file's size, and the mappings grown.
#include "targets.hpp"

#include <sys/stat.h>

namespace kelmor::detail {

// The size of the file behind `fd` when it is a regular file.
bool regular_file_size(int fd, std::uint64_t &size) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return false;
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// Grows `buffer` to hold at least `bytes`: twice its size at least, so that appending costs
// amortised constant time (the kernel moves the pages; nothing is copied).
void grow_twofold(MappedBuffer &buffer, std::size_t bytes) {
    buffer.reserve(std::max({bytes, buffer.capacity() * 2, std::size_t{1} << 16}));
}

} // namespace kelmor::detail
