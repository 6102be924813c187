// Plain I/O errors of byte-level operations (file writers, footers, composite and VInt readers).
// Either an operating-system error (errno) or an error of a kind with a custom message.
#pragma once

#include <string>
#include <string_view>

#include "lumbra/base/result.h"

namespace lumbra {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

// The kind's name as the structured debug form writes it ("PermissionDenied").
std::string_view io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_of_errno(int code);

class IoError {
 public:
  // An operating-system error, from its errno value.
  static IoError from_os(int code);
  static IoError last_os_error();
  // An error of a kind with its own text.
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  IoErrorKind kind() const { return kind_; }
  bool is_os() const { return os_code_ != 0; }
  int raw_os_error() const { return os_code_; }
  // The custom text, or the system's message for an OS error.
  const std::string& message() const { return message_; }

  // OS error: "No such file or directory (os error 2)"; custom: the text.
  std::string display() const;
  // OS error: Os { code: 2, kind: NotFound, message: "No such file or directory" };
  // custom: Custom { kind: InvalidData, error: "text" }.
  std::string debug() const;

 private:
  IoError() = default;
  IoErrorKind kind_ = IoErrorKind::Other;
  int os_code_ = 0;
  std::string message_;
};

template <class T>
using IoResult = Result<T, IoError>;

inline IoError invalid_data(std::string msg) { return IoError(IoErrorKind::InvalidData, std::move(msg)); }
inline IoError unexpected_eof(std::string msg) { return IoError(IoErrorKind::UnexpectedEof, std::move(msg)); }

// Debug form of a text: double quotes with backslash, quote and control characters escaped.
std::string quote_text(std::string_view text);

}  // namespace lumbra
