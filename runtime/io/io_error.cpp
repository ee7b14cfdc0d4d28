/*
 * Gives each IoErrorKind a name and a fixed description from one table that is checked at compile
 * time, and turns a std::error_code into an IoError. kind_name and io_error_description both read
 * that table, and IoError::message() falls back on the description when no message was given.
 * from_error_code picks a kind from the errno value for system and generic codes and appends "(os
 * error N)" to the code's message. Codes from any other category become Other with their message
 * unchanged.
 */
#include "runtime/io/io_error.hpp"

#include <cerrno>

#include "runtime/kind_table.hpp"

namespace varn {

namespace {

// Row i must hold the kind whose value is i, in IoErrorKind's declaration order, because lookups
// index the rows by the kind's value.
constexpr auto kIoErrorKinds = kind_table<IoErrorKind>({
    {IoErrorKind::NotFound, "NotFound", "entity not found"},
    {IoErrorKind::PermissionDenied, "PermissionDenied", "permission denied"},
    {IoErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused"},
    {IoErrorKind::ConnectionReset, "ConnectionReset", "connection reset"},
    {IoErrorKind::HostUnreachable, "HostUnreachable", "host unreachable"},
    {IoErrorKind::NetworkUnreachable, "NetworkUnreachable", "network unreachable"},
    {IoErrorKind::ConnectionAborted, "ConnectionAborted", "connection aborted"},
    {IoErrorKind::NotConnected, "NotConnected", "not connected"},
    {IoErrorKind::AddrInUse, "AddrInUse", "address in use"},
    {IoErrorKind::AddrNotAvailable, "AddrNotAvailable", "address not available"},
    {IoErrorKind::NetworkDown, "NetworkDown", "network down"},
    {IoErrorKind::BrokenPipe, "BrokenPipe", "broken pipe"},
    {IoErrorKind::AlreadyExists, "AlreadyExists", "entity already exists"},
    {IoErrorKind::WouldBlock, "WouldBlock", "operation would block"},
    {IoErrorKind::InvalidInput, "InvalidInput", "invalid input parameter"},
    {IoErrorKind::InvalidData, "InvalidData", "invalid data"},
    {IoErrorKind::TimedOut, "TimedOut", "timed out"},
    {IoErrorKind::WriteZero, "WriteZero", "write zero"},
    {IoErrorKind::Interrupted, "Interrupted", "operation interrupted"},
    {IoErrorKind::Unsupported, "Unsupported", "unsupported"},
    {IoErrorKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file"},
    {IoErrorKind::OutOfMemory, "OutOfMemory", "out of memory"},
    {IoErrorKind::Other, "Other", "other error"},
});
// Adding, removing or reordering an IoErrorKind without changing its row here fails the build.
static_assert(kIoErrorKinds.covers_every_kind());

}  // namespace

// Every row has a message, so a declared kind never yields an empty description; only a value
// outside the enumeration does.
std::string_view io_error_description(IoErrorKind kind) { return kIoErrorKinds.fixed_message(kind); }

// A value outside the enumeration gives "Unknown".
std::string_view IoError::kind_name(IoErrorKind kind) { return kIoErrorKinds.name(kind); }

namespace {

// Any errno value not listed below, for example EIO, falls to Other.
IoErrorKind kind_of_errno(int value) {
  switch (value) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES: case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS: case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_error_code(std::error_code code, std::source_location where) {
  // Both categories are read as errno numbers, so ENOENT gives NotFound with the code's own
  // message followed by "(os error N)", where N is the raw value.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return IoError(kind_of_errno(code.value()),
                   code.message() + " (os error " + std::to_string(code.value()) + ")", where);
  }
  // A code from another category has no errno meaning, so its value is not mapped and is left out
  // of the message.
  return IoError(IoErrorKind::Other, code.message(), where);
}

}  // namespace varn
