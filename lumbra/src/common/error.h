// The engine's single error type. Display and debug texts are part of the contract: the
// application logs the display text and classifies errors by variant and by fragments of the
// lower-cased debug text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "lumbra/base/io_error.h"
#include "lumbra/base/result.h"
#include "lumbra/src/directory/error.h"

namespace lumbra {

// Damage found in stored data; filepath stays empty when the place that found it does not know the
// file.
struct DataCorruption {
  std::optional<std::filesystem::path> filepath;
  std::string comment;
  // For callers that have no path to give; text() then leaves out the file part.
  static DataCorruption comment_only(std::string c) { return {std::nullopt, std::move(c)}; }
  // "Data corruption (in file `"path"`): comment."
  std::string text() const;
};

// Names of the stored value types as the document decoder reports them.
enum class ValueType { Null, String, U64, I64, F64, DateTime, Facet, Bytes, IpAddr, Bool, PreTokStr, Array, Object, JSONObject };
std::string_view value_type_name(ValueType t);

// Why a stored value could not be decoded. The order of the alternatives in v matters, since
// display and debug switch on its index.
struct DeserializeError {
  struct UnsupportedType {
    ValueType type;
  };
  struct TypeMismatch {
    ValueType expected;
    ValueType actual;
  };
  struct CorruptedValue {
    // Held by shared handle, as in IoErrorV, so the original error stays whole.
    SharedIoError io_error;
  };
  struct Custom {
    std::string text;
  };
  struct UnsupportedVersion {
    uint32_t version;
    uint32_t maximum;
  };
  std::variant<UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion> v;
  // Moves the error into shared ownership, which makes the caller's object a spent one.
  static DeserializeError corrupted(IoError e) { return {CorruptedValue{share(std::move(e))}}; }
  std::string display() const;
  std::string debug() const;
};

// Errors of the aggregation module, carried as their display text.
struct AggregationError {
  std::string text;
};

// A closed set of error variants behind one type. Values are built by implicit conversion from a
// variant struct or by the named factories, and are read through kind(), get_if or the two text
// forms.
class LumbraError {
 public:
  struct IndexAlreadyExists {};
  struct LockFailure {
    LockError error;
    std::optional<std::string> message;
  };
  struct IoErrorV {
    SharedIoError error;
  };
  struct Poisoned {};
  struct FieldNotFound {
    std::string name;
  };
  struct InvalidArgument {
    std::string text;
  };
  struct ErrorInThread {
    std::string text;
  };
  struct IndexBuilderMissingArgument {
    std::string argument;
  };
  struct SchemaError {
    std::string text;
  };
  struct SystemError {
    std::string text;
  };
  struct IncompatibleIndex {
    FormatIncompatibility incompatibility;
  };
  struct InternalError {
    std::string text;
  };

  // Must list the same entries in the same order as Variant, because kind() is a plain cast of the
  // variant's index. LockFailure, for example, is number 5 in both. An entry added to one list
  // only shifts all later kinds.
  enum class Kind {
    AggregationError,
    OpenDirectoryError,
    OpenReadError,
    OpenWriteError,
    IndexAlreadyExists,
    LockFailure,
    IoError,
    DataCorruption,
    Poisoned,
    FieldNotFound,
    InvalidArgument,
    ErrorInThread,
    IndexBuilderMissingArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
    InternalError,
    DeserializeError,
  };

  using Variant = std::variant<AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError, IndexAlreadyExists,
                               LockFailure, IoErrorV, DataCorruption, Poisoned, FieldNotFound, InvalidArgument,
                               ErrorInThread, IndexBuilderMissingArgument, SchemaError, SystemError, IncompatibleIndex,
                               InternalError, DeserializeError>;

  // Implicit on purpose of use: it lets a function returning LumbraError return SchemaError{...}
  // directly. LumbraError itself is excluded, or copying a non-const LumbraError would pick this
  // template over the copy constructor.
  template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> && !std::is_same_v<std::decay_t<V>, LumbraError>, int> = 0>
  LumbraError(V&& v) : v_(std::forward<V>(v)) {}
  // Conversions that keep the source whole.
  LumbraError(IoError e) : v_(IoErrorV{share(std::move(e))}) {}
  // Takes over an error that is already shared, without wrapping it a second time.
  LumbraError(SharedIoError e) : v_(IoErrorV{std::move(e)}) {}

  // Use this overload when the file is known; the path then appears in the text.
  static LumbraError data_corruption(std::filesystem::path file, std::string comment) {
    return DataCorruption{std::move(file), std::move(comment)};
  }
  static LumbraError data_corruption(std::string comment) { return DataCorruption::comment_only(std::move(comment)); }
  static LumbraError invalid_argument(std::string t) { return InvalidArgument{std::move(t)}; }
  static LumbraError internal(std::string t) { return InternalError{std::move(t)}; }
  static LumbraError schema_error(std::string t) { return SchemaError{std::move(t)}; }
  static LumbraError system_error(std::string t) { return SystemError{std::move(t)}; }
  static LumbraError lock_failure(LockError e, std::optional<std::string> msg = std::nullopt) {
    return LockFailure{std::move(e), std::move(msg)};
  }
  // "Fast field not available: '"name"'"
  static LumbraError fast_field_not_available(std::string_view field);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    // Null when another variant is held. The pointer refers into this object and ends with it.
    return std::get_if<T>(&v_);
  }
  // The shared OS error of an IoError, else null.
  const IoError* io_error() const;

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

// The result type of the engine's fallible calls; with T = void it carries only success or the
// error.
template <class T>
using LResult = Result<T, LumbraError>;

}  // namespace lumbra
