/*
 * Turns extraction results and their enums into short text and compares outcomes. The three
 * name_of functions supply the words that describe() puts together, and debug() does the same for
 * errors. An outcome's type decides which one of its other fields counts, both in comparing and in
 * describing.
 */
#include "scanner/parsers/outcome.h"

#include <fmt/format.h>

namespace tessaro_lib::scanner {

std::string_view name_of(ContentKind k) {
  switch (k) {
    case ContentKind::RichDocument: return "RichDocument";
    case ContentKind::PlainText: return "PlainText";
    case ContentKind::Log: return "Log";
    case ContentKind::TableText: return "TableText";
    case ContentKind::Html: return "Html";
    case ContentKind::SourceCode: return "SourceCode";
    case ContentKind::Config: return "Config";
    case ContentKind::BinaryLike: return "BinaryLike";
    case ContentKind::Unsupported: return "Unsupported";
  }
  // Reached only by a value outside the enumerators; with no default case above, a compiler can
  // warn when a new one is left out.
  return "?";
}
std::string_view name_of(EmptyReason r) {
  switch (r) {
    case EmptyReason::EmptyFile: return "EmptyFile";
    case EmptyReason::LogPolicy: return "LogPolicy";
    case EmptyReason::CodeNoComments: return "CodeNoComments";
    case EmptyReason::ConfigNoIndexableKeys: return "ConfigNoIndexableKeys";
    case EmptyReason::NoVisibleText: return "NoVisibleText";
  }
  return "?";
}
std::string_view name_of(SkipReason r) {
  switch (r) {
    case SkipReason::BinaryLike: return "BinaryLike";
    case SkipReason::UnsupportedExtension: return "UnsupportedExtension";
    case SkipReason::FileTooLarge: return "FileTooLarge";
    case SkipReason::UnsupportedDisguisedFormat: return "UnsupportedDisguisedFormat";
  }
  return "?";
}

// Only the field belonging to the type is compared, so two Empty outcomes of the same kind and
// reason are equal even if their text differs.
bool ContentOutcome::operator==(const ContentOutcome& o) const {
  if (type != o.type || kind != o.kind) return false;
  switch (type) {
    case Type::Indexed: return text == o.text;
    case Type::Empty: return empty_reason == o.empty_reason;
    case Type::Skipped: return skip_reason == o.skip_reason;
  }
  return false;
}

std::string ContentOutcome::describe() const {
  switch (type) {
    // Gives the length in bytes, not characters, and leaves the text itself out: a PlainText
    // "café" in UTF-8 reads "Indexed(PlainText, 5 bytes)".
    case Type::Indexed: return fmt::format("Indexed({}, {} bytes)", name_of(kind), text.size());
    case Type::Empty: return fmt::format("Empty({}, {})", name_of(kind), name_of(empty_reason));
    case Type::Skipped: return fmt::format("Skipped({}, {})", name_of(kind), name_of(skip_reason));
  }
  return "?";
}

// The message goes between the quotes unescaped, so one that holds quotes shows them as they are.
// InvalidText drops any message.
std::string ExtractError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io(\"{}\")", message);
    case Kind::Decode: return fmt::format("Decode(\"{}\")", message);
    case Kind::Parse: return fmt::format("Parse(\"{}\")", message);
    case Kind::InvalidText: return "InvalidText";
  }
  return "?";
}

}  // namespace tessaro_lib::scanner
