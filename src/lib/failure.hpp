// failure.hpp: the one way to report an unrecoverable error: a Failure, thrown.
//
// The core writes nothing and reads no setting: what a caller shows of a failure is its own
// business. A caller that must act at the moment of the raise, before the stack unwinds (to
// write a report with a backtrace of the raising thread, say), installs a raise hook.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace kelmor {

// A failure message that lives as long as the process (a string literal). It is carried
// without a copy, so that a failure raised when memory has run out needs none.
struct StaticText {
    std::string_view text;
};

// What went wrong, for callers that turn a failure into an error of their own kind rather
// than show its message alone.
enum class FailureKind : unsigned char {
    file,   // the file breaks the format (also a line too long or not UTF-8)
    os,     // the system could not open or read the file; os_error() holds the error number
    path,   // the path cannot be handed to the system (it holds a NUL)
    memory, // memory ran out
    other,  // anything else (the interface's own failures)
};

// The exception that carries a failure from where it is raised to its caller's handler. It
// deliberately does not derive from std::exception, so that no generic handler on the way can
// swallow it by accident.
class Failure {
public:
    explicit Failure(std::string message, FailureKind kind = FailureKind::other,
                     int os_error = 0) noexcept
        : m_owned(std::move(message)), m_kind(kind), m_os_error(os_error) {}
    explicit Failure(StaticText message, FailureKind kind = FailureKind::other) noexcept
        : m_static(message.text), m_kind(kind) {}

    std::string_view message() const noexcept {
        return m_static.data() != nullptr ? m_static : std::string_view(m_owned);
    }
    FailureKind kind() const noexcept { return m_kind; }
    int os_error() const noexcept { return m_os_error; }
    // Where in the sources the failure was raised (set by raise_failure).
    const std::source_location &where() const noexcept { return m_where; }
    // A line meant for the user's standard output ahead of the failure ("" for none): the
    // reader's word on a parameter count that is no number.
    std::string_view notice() const noexcept { return m_notice; }

    Failure &with_notice(std::string notice) &noexcept {
        m_notice = std::move(notice);
        return *this;
    }
    Failure &&with_notice(std::string notice) &&noexcept {
        m_notice = std::move(notice);
        return std::move(*this);
    }
    void set_where(const std::source_location &where) noexcept { m_where = where; }

private:
    std::string m_owned;       // the payload when it was built at run time
    std::string_view m_static; // the payload when it is a static text (data() set)
    std::string m_notice;
    std::source_location m_where;
    FailureKind m_kind;
    int m_os_error = 0;
};

// Called with every failure as it is raised, on the raising thread, before the failure is
// thrown; it may end the process instead of returning. Its own frame and raise_failure's are
// the two innermost frames of the stack it sees.
using RaiseHook = void (*)(const Failure &failure) noexcept;

// Installs the process's raise hook (nullptr: none, the default); gives the one it replaces.
RaiseHook set_raise_hook(RaiseHook hook) noexcept;

// Throws `failure`, raised at `where`, after the raise hook (when one is installed) had it.
[[noreturn, gnu::noinline]] void
raise_failure(Failure failure, std::source_location where = std::source_location::current());

// A failure of kind `other` with `message`, which is copied into the failure.
[[noreturn, gnu::always_inline]] inline void
raise_failure(std::string message, std::source_location where = std::source_location::current()) {
    raise_failure(Failure(std::move(message)), where);
}
[[noreturn, gnu::always_inline]] inline void
raise_failure(StaticText message, std::source_location where = std::source_location::current()) {
    raise_failure(Failure(message), where);
}
// A string literal as the message: the static form, which needs no copy. (An overload of its
// own, because a literal would convert to std::string as readily as to StaticText.)
template <std::size_t N>
[[noreturn, gnu::always_inline]] inline void
raise_failure(const char (&message)[N],
              std::source_location where = std::source_location::current()) {
    raise_failure(Failure(StaticText{std::string_view(message, N - 1)}), where);
}

} // namespace kelmor
