// Errors of the transducer package: an I/O error of the byte sink, or one of the transducer's own.
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "lumbra/base/io_error.h"
#include "lumbra/base/result.h"

namespace lumbra::automata {

enum class FstErrorKind {
  Io,            // the sink failed
  Format,        // the bytes are not a transducer
  Version,       // written in another format version
  WrongType,     // defined for callers checking the type; opening never raises it
  DuplicateKey,  // builder: key equal to the previous one
  OutOfOrder,    // builder: key smaller than the previous one
  Corrupted,     // a node inside the bytes is inconsistent
};

class FstError {
 public:
  static FstError io(IoError e);
  static FstError format();
  static FstError version(uint64_t expected, uint64_t got);
  static FstError wrong_type(uint64_t expected, uint64_t got);
  static FstError duplicate_key(std::span<const uint8_t> key);
  static FstError out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> got);
  static FstError corrupted(std::string what);

  FstErrorKind kind() const { return kind_; }
  // The error's message (for an I/O error, the I/O error's text).
  std::string message() const;
  // Debug form: "Fst(<message>)"; an I/O error shows as "Io(<debug of the I/O error>)".
  std::string debug() const;
  const std::vector<uint8_t>& key() const { return key_; }
  const std::vector<uint8_t>& previous_key() const { return previous_; }
  uint64_t expected() const { return expected_; }
  uint64_t got() const { return got_; }
  const IoError* io_error() const { return io_.has_value() ? &*io_ : nullptr; }

 private:
  explicit FstError(FstErrorKind k) : kind_(k) {}
  FstErrorKind kind_;
  uint64_t expected_ = 0;
  uint64_t got_ = 0;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> previous_;
  std::string what_;
  std::optional<IoError> io_;
};

template <class T>
using FstResult = Result<T, FstError>;

// A key as text when it is valid UTF-8, else as its byte values: "[255, 1]".
std::string format_key(std::span<const uint8_t> key);

// An FST error as the I/O error its callers report: I/O errors pass unchanged, transducer
// errors become kind Other carrying the message.
IoError fst_error_into_io_error(const FstError& e);

}  // namespace lumbra::automata
