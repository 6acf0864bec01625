/*
 * Maps system error numbers and error codes to the program's ErrorKind and a message.
 * kind_of_errno picks the kind, and os builds the message from strerror_r with the number
 * appended. from sends system and generic codes through os, while other categories keep their own
 * message.
 */
#include "common/error.hpp"

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm {

// Every enumerator has a case; the trailing return covers a value outside the enumeration.
const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "not found";
        case ErrorKind::PermissionDenied: return "permission denied";
        case ErrorKind::ConnectionRefused: return "connection refused";
        case ErrorKind::ConnectionReset: return "connection reset";
        case ErrorKind::ConnectionAborted: return "connection aborted";
        case ErrorKind::NotConnected: return "not connected";
        case ErrorKind::AddrInUse: return "address in use";
        case ErrorKind::AddrNotAvailable: return "address not available";
        case ErrorKind::NetworkUnreachable: return "network unreachable";
        case ErrorKind::HostUnreachable: return "host unreachable";
        case ErrorKind::NetworkDown: return "network down";
        case ErrorKind::BrokenPipe: return "broken pipe";
        case ErrorKind::AlreadyExists: return "entity already exists";
        case ErrorKind::WouldBlock: return "operation would block";
        case ErrorKind::InvalidInput: return "invalid input parameter";
        case ErrorKind::InvalidData: return "invalid data";
        case ErrorKind::TimedOut: return "timed out";
        case ErrorKind::WriteZero: return "write zero";
        case ErrorKind::Interrupted: return "operation interrupted";
        case ErrorKind::Unsupported: return "unsupported";
        case ErrorKind::UnexpectedEof: return "unexpected end of file";
        case ErrorKind::OutOfMemory: return "out of memory";
        case ErrorKind::Other: return "other error";
    }
    return "other error";
}

ErrorKind kind_of_errno(int number) {
    switch (number) {
        // Several numbers share a kind: a missing device or process counts as not found, just like
        // a missing file.
        case ENOENT: case ENODEV: case ENXIO: case ESRCH: return ErrorKind::NotFound;
        case EPERM: case EACCES: return ErrorKind::PermissionDenied;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case ECONNABORTED: return ErrorKind::ConnectionAborted;
        case ENOTCONN: return ErrorKind::NotConnected;
        case EADDRINUSE: return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
        case ENETUNREACH: return ErrorKind::NetworkUnreachable;
        case EHOSTUNREACH: return ErrorKind::HostUnreachable;
        case ENETDOWN: return ErrorKind::NetworkDown;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EAGAIN: return ErrorKind::WouldBlock;
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case ENOSYS: case EOPNOTSUPP: case EAFNOSUPPORT: case EPROTONOSUPPORT: return ErrorKind::Unsupported;
        case ENOMEM: return ErrorKind::OutOfMemory;
        // Any number not listed, zero included, maps to Other.
        default: return ErrorKind::Other;
    }
}

Error Error::os(int number) {
    char buf[256];
    // GNU strerror_r returns a pointer to the message, which may or may not be buf.
    const char* msg = strerror_r(number, buf, sizeof buf);
    // For number N the text is the system's message followed by " (os error N)", and os_code keeps
    // N.
    Error e(kind_of_errno(number), std::string(msg) + " (os error " + std::to_string(number) + ")");
    e.os_code = number;
    return e;
}

// errno is read when this runs, so it has to be called before any other call can change it.
Error Error::last_os() { return os(errno); }

Error Error::from(const std::error_code& ec) {
    // Codes of the system and generic categories hold errno values, so they get the same kind and
    // message as os would give.
    if (ec.category() == asio::system_category() || ec.category() == std::system_category() ||
        ec.category() == std::generic_category()) {
        return os(ec.value());
    }
    // asio's end-of-file belongs to none of those categories and becomes UnexpectedEof; any other
    // code becomes Other with its category's message.
    if (ec == asio::error::eof) return Error(ErrorKind::UnexpectedEof, "end of file");
    return Error(ErrorKind::Other, ec.message());
}

}  // namespace qm
