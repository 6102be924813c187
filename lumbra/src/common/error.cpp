/*
 * Turns the error types into text, in two forms: display gives a sentence for a reader, debug
 * gives the variant's name with its contents in brackets. LumbraError picks the text by kind() and
 * passes nested errors on to their own display or debug. The switches and the name table depend on
 * the declaration order of the enums and variants in the header, so both sides must change
 * together.
 */
#include "lumbra/src/common/error.h"

namespace lumbra {

// Without a path the text is "Data corruption: bad footer." for the comment "bad footer". The
// final full stop is added here, so comments should come without one.
std::string DataCorruption::text() const {
  std::string out = "Data corruption";
  if (filepath) out += " (in file `" + quoted_path(*filepath) + "`)";
  out += ": " + comment + ".";
  return out;
}

std::string_view value_type_name(ValueType t) {
  // Indexed by the enum's numeric value: the names must stay in the order of ValueType, one for
  // each enumerator.
  static const char* const kNames[] = {"Null",  "String", "U64",    "I64",       "F64",   "DateTime", "Facet",
                                       "Bytes", "IpAddr", "Bool",   "PreTokStr", "Array", "Object",   "JSONObject"};
  return kNames[static_cast<int>(t)];
}

std::string DeserializeError::display() const {
  // The case numbers are positions in the variant v: 0 is UnsupportedType, 1 TypeMismatch, 2
  // CorruptedValue, 3 Custom, and default takes UnsupportedVersion. Reordering the alternatives
  // makes std::get throw.
  switch (v.index()) {
    case 0:
      return "Unsupported Type: " + std::string(value_type_name(std::get<0>(v).type)) +
             " cannot be deserialized from the given visitor";
    case 1:
      return "Type Mismatch: Expected " + std::string(value_type_name(std::get<1>(v).expected)) + " but found " +
             std::string(value_type_name(std::get<1>(v).actual));
    case 2: return "The value could not be read: " + std::get<2>(v).io_error->display();
    case 3: return std::get<3>(v).text;
    default:
      return "Version " + std::to_string(std::get<4>(v).version) +
             ", Max version supported: " + std::to_string(std::get<4>(v).maximum);
  }
}

// Uses the same numbering as display. Custom text is quoted here, while display returns it bare.
std::string DeserializeError::debug() const {
  switch (v.index()) {
    case 0: return "UnsupportedType(" + std::string(value_type_name(std::get<0>(v).type)) + ")";
    case 1:
      return "TypeMismatch { expected: " + std::string(value_type_name(std::get<1>(v).expected)) +
             ", actual: " + std::string(value_type_name(std::get<1>(v).actual)) + " }";
    case 2: return "CorruptedValue(" + std::get<2>(v).io_error->debug() + ")";
    case 3: return "Custom(" + quote_text(std::get<3>(v).text) + ")";
    default:
      return "UnsupportedVersion(" + std::to_string(std::get<4>(v).version) + ", " +
             std::to_string(std::get<4>(v).maximum) + ")";
  }
}

LumbraError LumbraError::fast_field_not_available(std::string_view field) {
  // This has no kind of its own: kind() says SchemaError, so callers can tell it from other schema
  // errors only by the text.
  return SchemaError{"Fast field not available: " + quote_text(field)};
}

const IoError* LumbraError::io_error() const {
  // Looks at the IoError variant alone. An I/O error held inside a DeserializeError, for example,
  // is not found and gives null. The pointer is borrowed from the shared error, so it must not
  // outlive its holders.
  if (auto* e = std::get_if<IoErrorV>(&v_)) return e->error.get();
  return nullptr;
}

namespace {
// Keeps an absent message apart from an empty one: None against Some with empty quotes.
std::string opt_debug(const std::optional<std::string>& s) { return s ? "Some(" + quote_text(*s) + ")" : "None"; }
}  // namespace

std::string LumbraError::display() const {
  // There is no default, so a compiler can warn when a new Kind has no case. The empty return at
  // the end serves only a value outside the enum.
  switch (kind()) {
    // Returned bare, because the aggregation module's text is already a full message.
    case Kind::AggregationError: return std::get<AggregationError>(v_).text;
    // The three open errors put the inner error's debug text, not its display text, between the
    // quotes.
    case Kind::OpenDirectoryError: return "Failed to open the directory: '" + std::get<OpenDirectoryError>(v_).debug() + "'";
    case Kind::OpenReadError: return "Failed to open file for read: '" + std::get<OpenReadError>(v_).debug() + "'";
    case Kind::OpenWriteError: return "Failed to open file for write: '" + std::get<OpenWriteError>(v_).debug() + "'";
    case Kind::IndexAlreadyExists: return "Index already exists";
    case Kind::LockFailure: {
      const auto& l = std::get<LockFailure>(v_);
      // The message is printed in its optional form, so a lock failure without one ends in ".
      // None".
      return "Failed to acquire Lockfile: " + l.error.debug() + ". " + opt_debug(l.message);
    }
    case Kind::IoError: return "An IO error occurred: '" + std::get<IoErrorV>(v_).error->display() + "'";
    case Kind::DataCorruption: return "Data corrupted: '" + std::get<DataCorruption>(v_).text() + "'";
    case Kind::Poisoned: return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound: return "The field does not exist: '" + std::get<FieldNotFound>(v_).name + "'";
    case Kind::InvalidArgument: return "An invalid argument was passed: '" + std::get<InvalidArgument>(v_).text + "'";
    case Kind::ErrorInThread: return "An error occurred in a thread: '" + std::get<ErrorInThread>(v_).text + "'";
    case Kind::IndexBuilderMissingArgument:
      return "Missing required index builder argument when open/create index: '" +
             std::get<IndexBuilderMissingArgument>(v_).argument + "'";
    case Kind::SchemaError: return "Schema error: '" + std::get<SchemaError>(v_).text + "'";
    case Kind::SystemError: return "System error.'" + std::get<SystemError>(v_).text + "'";
    case Kind::IncompatibleIndex: return std::get<IncompatibleIndex>(v_).incompatibility.text();
    case Kind::InternalError: return "Internal error: '" + std::get<InternalError>(v_).text + "'";
    case Kind::DeserializeError: return "Deserialize error: " + std::get<DeserializeError>(v_).display();
  }
  return {};
}

// Each text starts with the variant's name, so its lower-cased form can be matched by kind:
// InvalidArgument begins with "invalidargument(". Renaming a prefix changes how such errors are
// classified.
std::string LumbraError::debug() const {
  switch (kind()) {
    case Kind::AggregationError: return "AggregationError(" + quote_text(std::get<AggregationError>(v_).text) + ")";
    case Kind::OpenDirectoryError: return "OpenDirectoryError(" + std::get<OpenDirectoryError>(v_).debug() + ")";
    case Kind::OpenReadError: return "OpenReadError(" + std::get<OpenReadError>(v_).debug() + ")";
    case Kind::OpenWriteError: return "OpenWriteError(" + std::get<OpenWriteError>(v_).debug() + ")";
    case Kind::IndexAlreadyExists: return "IndexAlreadyExists";
    case Kind::LockFailure: {
      const auto& l = std::get<LockFailure>(v_);
      return "LockFailure(" + l.error.debug() + ", " + opt_debug(l.message) + ")";
    }
    case Kind::IoError: return "IoError(" + std::get<IoErrorV>(v_).error->debug() + ")";
    // Uses the same sentence as display, without quoting it again.
    case Kind::DataCorruption: return "DataCorruption(" + std::get<DataCorruption>(v_).text() + ")";
    case Kind::Poisoned: return "Poisoned";
    case Kind::FieldNotFound: return "FieldNotFound(" + quote_text(std::get<FieldNotFound>(v_).name) + ")";
    case Kind::InvalidArgument: return "InvalidArgument(" + quote_text(std::get<InvalidArgument>(v_).text) + ")";
    case Kind::ErrorInThread: return "ErrorInThread(" + quote_text(std::get<ErrorInThread>(v_).text) + ")";
    case Kind::IndexBuilderMissingArgument:
      return "IndexBuilderMissingArgument(" + quote_text(std::get<IndexBuilderMissingArgument>(v_).argument) + ")";
    case Kind::SchemaError: return "SchemaError(" + quote_text(std::get<SchemaError>(v_).text) + ")";
    case Kind::SystemError: return "SystemError(" + quote_text(std::get<SystemError>(v_).text) + ")";
    case Kind::IncompatibleIndex: return "IncompatibleIndex(" + std::get<IncompatibleIndex>(v_).incompatibility.text() + ")";
    case Kind::InternalError: return "InternalError(" + quote_text(std::get<InternalError>(v_).text) + ")";
    case Kind::DeserializeError: return "DeserializeError(" + std::get<DeserializeError>(v_).debug() + ")";
  }
  return {};
}

}  // namespace lumbra
