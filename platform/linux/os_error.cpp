/*
 * Turns an I/O error into diagnostic text by first settling which category its code belongs to.
 * debug_io_error chooses between the Os and Custom shapes, and both take their kind word from
 * io_error_kind_name, which looks up system codes in the errno table and io_category codes in the
 * IoErrc table. Nothing here keeps state, and the kind names are string literals, so the returned
 * views stay valid for the whole run.
 */
#include "platform/os_error.hpp"

#include <cerrno>

#include "platform/error_class.hpp"
#include "vrax-core/debug_string.hpp"

namespace vrax::platform {

namespace {

// On Linux EWOULDBLOCK has the value of EAGAIN, and ENOTSUP that of EOPNOTSUPP, so a separate case
// for either would be a duplicate label and fail to compile.
std::string_view errno_kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    default: return "Uncategorized";
  }
}

std::string_view vrax_kind_name(IoErrc code) {
  switch (code) {
    case IoErrc::InvalidData: return "InvalidData";
    case IoErrc::UnexpectedEof: return "UnexpectedEof";
    case IoErrc::WriteZero: return "WriteZero";
    case IoErrc::TimedOut: return "TimedOut";
  }
  // Reached when the integer cast to IoErrc matches no enumerator. With no default label above,
  // compilers can warn about a new enumerator that has no name here.
  return "Other";
}

}  // namespace

std::string_view io_error_kind_name(const std::error_code& code) {
  if (is_os_error(code)) return errno_kind_name(code.value());
  // The same integer means different things in different categories, so the category is compared
  // before the value is cast.
  if (code.category() == io_category()) return vrax_kind_name(static_cast<IoErrc>(code.value()));
  return "Other";
}

std::string debug_io_error(const IoError& error) {
  // The Os form has no place for added text. ENOENT with an empty text prints as Os with code 2;
  // with a text it prints as Custom, still with kind NotFound.
  if (is_os_error(error.code) && error.text.empty()) {
    return "Os { code: " + std::to_string(error.code.value()) +
           ", kind: " + std::string(io_error_kind_name(error.code)) +
           ", message: " + debug_string(error.code.message()) + " }";
  }
  return "Custom { kind: " + std::string(io_error_kind_name(error.code)) +
         ", error: " + debug_string(error.to_string()) + " }";
}

}  // namespace vrax::platform
