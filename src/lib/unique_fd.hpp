// unique_fd.hpp: an owning POSIX file descriptor; open and read are retried on EINTR.
#pragma once

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

#include "interruptions.hpp"

namespace kelmor {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        UniqueFd(std::move(other)).swap(*this);
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    // close() is never retried: on Linux the descriptor is gone even when it reports EINTR.
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }

    void swap(UniqueFd &other) noexcept { std::swap(m_fd, other.m_fd); }
    int get() const noexcept { return m_fd; }
    bool is_open() const noexcept { return m_fd >= 0; }

    // Opens `path` (NUL-terminated) for reading, close-on-exec. On failure the result is
    // not open and `error` holds the error number. An open that a signal interrupts is retried,
    // after `interruptions` (when given) had its say. Not noexcept: see Interruptions.
    static UniqueFd open_read_only(const char *path, int &error,
                                   Interruptions *interruptions = nullptr) {
        for (;;) {
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) return UniqueFd(fd);
            if (errno != EINTR) {
                error = errno;
                return UniqueFd();
            }
            if (interruptions != nullptr) interruptions->check(InterruptionPoint::signal);
        }
    }

    // One read of at most `size` bytes; -1 with errno set on error other than EINTR. A read
    // that a signal interrupts is retried as an open is.
    ssize_t read_some(void *buffer, std::size_t size,
                      Interruptions *interruptions = nullptr) const {
        for (;;) {
            ssize_t got = ::read(m_fd, buffer, size);
            if (got >= 0 || errno != EINTR) return got;
            if (interruptions != nullptr) interruptions->check(InterruptionPoint::signal);
        }
    }

private:
    int m_fd = -1;
};

} // namespace kelmor
