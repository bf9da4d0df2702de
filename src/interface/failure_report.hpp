// failure_report.hpp: kelmor's failure report on standard error: the raise hook that writes
// it, the last-resort guard of every entry from Python, and failures resumed from Python.
//
// Plain C++ (no Python), so that the C++ tests and the fuzzers see the reports kelmor writes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <unistd.h>

#include "failure.hpp"

namespace kelmor {

// The name of the environment variable that selects backtraces in failure reports, read once
// per process at the first failure: unset or "0", none; "full", every frame; else kelmor's.
inline constexpr const char *backtrace_variable = "KELMOR_BACKTRACE";

// Installs the report as the core's raise hook: from then on every failure raised in this
// module writes the failure report to file descriptor 2 at the moment it is raised (and its
// notice, if any, to file descriptor 1 before it). A failure raised while another one is
// unwinding, or while a report is being written, writes its report and aborts the process.
void install_failure_report() noexcept;

// Throws Failure without writing a report: for a failure that was already reported
// elsewhere (a failure exception that came back from Python code).
[[noreturn]] void resume_failure(std::string message);

// Arms on construction; if the scope is left by an exception (anything unwinding through it),
// the destructor raises the failure "uncaught panic at ffi boundary", which, being raised
// during unwinding, ends the process. Used around code that must never fail.
//
// Arming it also makes the C++ runtime set up its per-thread exception state, which the
// runtime may allocate on a thread's first use of it (libstdc++ loaded by dlopen keeps it in
// lazily allocated thread-local storage). Every entry from Python arms a trap first, so a
// thread meets that allocation when it enters the module, never in a throw of a failure that
// the exhaustion of memory caused.
class PanicTrap {
public:
    template <std::size_t N>
    explicit PanicTrap(const char (&message)[N]) noexcept
        : m_message{std::string_view(message, N - 1)}, m_exceptions(std::uncaught_exceptions()) {}
    PanicTrap(const PanicTrap &) = delete;
    PanicTrap &operator=(const PanicTrap &) = delete;
    ~PanicTrap() noexcept(false);

private:
    StaticText m_message;
    int m_exceptions; // uncaught exceptions when armed; more at destruction means unwinding
};

// Writes all of `text` to descriptor `fd` (standard output or error), retrying partial and
// interrupted writes. Other errors end the write silently: the caller has nowhere left to
// report them (a closed or full pipe, for instance).
inline void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace kelmor
