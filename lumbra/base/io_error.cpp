/*
 * Builds IoError values from errno codes and renders them as text. from_os picks the kind, a
 * non-zero code and the system's message; that non-zero code is what later sends display and debug
 * down the OS branch instead of the custom one. debug passes the message through quote_text, so a
 * line break in it comes out escaped.
 */
#include "lumbra/base/io_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumbra {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

IoErrorKind io_error_kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_os(int code) {
  IoError e;
  e.kind_ = io_error_kind_of_errno(code);
  // Code 0 is stored as EIO because is_os() tests for a non-zero code; with 0 the error would
  // render as a custom one. The kind is Other either way, as neither 0 nor EIO has a case of its
  // own in the mapping.
  e.os_code_ = code == 0 ? EIO : code;
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(e.os_code_, buf, sizeof buf);
  e.message_ = msg ? msg : "Unknown error";
  return e;
}

// Reads errno, so call it straight after the failing call, before another one can overwrite it.
IoError IoError::last_os_error() { return from_os(errno); }

std::string IoError::display() const {
  if (is_os()) return message_ + " (os error " + std::to_string(os_code_) + ")";
  return message_;
}

std::string IoError::debug() const {
  if (is_os()) {
    return "Os { code: " + std::to_string(os_code_) + ", kind: " + std::string(io_error_kind_name(kind_)) +
           ", message: " + quote_text(message_) + " }";
  }
  return "Custom { kind: " + std::string(io_error_kind_name(kind_)) + ", error: " + quote_text(message_) + " }";
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace lumbra
