// interruptions.hpp: how a caller of the reader answers signals while a file is read.
#pragma once

#include <cstdint>

namespace kelmor {

// Why the reader hands control to its caller's Interruptions.
enum class InterruptionPoint : unsigned char {
    // A signal interrupted the open or a read of the file; the call is retried when check()
    // returns. (A FIFO without a writer blocks in open() until a signal comes.)
    signal,
    // Another `progress_bytes` bytes of the file were read since the last check: a long read
    // of a large file gives its caller a chance to answer a signal that interrupted nothing.
    progress,
};

// The caller's hook. Without one (kelmor's reads), an interrupted open or read is retried at
// once and the reader never stops to look. check() returns to go on, or throws to end the read:
// its exception passes out of the reader unchanged, every file and buffer released on the way.
//
// check() may also end the calling thread (a runtime that takes its lock back while it shuts
// down ends the thread by unwinding it): nothing between the reader's entry and check() is
// noexcept, so that such an unwind runs the reader's destructors and goes on to the thread's end.
class Interruptions {
public:
    static constexpr std::uint64_t progress_bytes = std::uint64_t{1} << 20;

    virtual void check(InterruptionPoint point) = 0;

protected:
    Interruptions() = default;
    Interruptions(const Interruptions &) = default;
    Interruptions &operator=(const Interruptions &) = default;
    ~Interruptions() = default;
};

} // namespace kelmor
