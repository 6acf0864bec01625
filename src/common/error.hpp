// Error values: every failure that crosses a module border is one of these,
// carried in a Result. A system error keeps its number so callers can tell
// EEXIST from the rest, and its text is the system's message with the number.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace qm {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkUnreachable,
    HostUnreachable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

// A short lower-case name of the kind, for tests and debugging.
const char* kind_name(ErrorKind kind);

// The kind a system error number belongs to.
ErrorKind kind_of_errno(int number);

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string text;
    // The system error number when the error came from the system, else 0.
    int os_code = 0;

    Error() = default;
    Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

    // A system error: "<the system's message> (os error N)".
    static Error os(int number);
    // The system error of the calling thread's errno.
    static Error last_os();
    static Error from(const std::error_code& ec);

    // The same kind and number with another text, e.g. "adding a route failed: {}".
    Error wrapped(std::string new_text) const {
        Error e(kind, std::move(new_text));
        e.os_code = os_code;
        return e;
    }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace qm
