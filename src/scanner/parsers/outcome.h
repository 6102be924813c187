// What extracting one file gives the full-text index: an outcome, or an error of four kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessaro_lib::scanner {

enum class ContentKind : std::uint8_t {
  RichDocument = 0, PlainText = 1, Log = 2, TableText = 3, Html = 4,
  SourceCode = 5, Config = 6, BinaryLike = 7, Unsupported = 8,
};
enum class EmptyReason : std::uint8_t {
  EmptyFile = 0, LogPolicy = 1, CodeNoComments = 2, ConfigNoIndexableKeys = 3, NoVisibleText = 4,
};
enum class SkipReason : std::uint8_t {
  BinaryLike = 0, UnsupportedExtension = 1, FileTooLarge = 2, UnsupportedDisguisedFormat = 3,
};

std::string_view name_of(ContentKind k);
std::string_view name_of(EmptyReason r);
std::string_view name_of(SkipReason r);

struct ContentOutcome {
  enum class Type : std::uint8_t { Indexed, Empty, Skipped };
  Type type = Type::Empty;
  ContentKind kind = ContentKind::PlainText;
  EmptyReason empty_reason = EmptyReason::EmptyFile;
  SkipReason skip_reason = SkipReason::BinaryLike;
  std::string text;  // Indexed only

  static ContentOutcome indexed(ContentKind k, std::string t) {
    ContentOutcome o;
    o.type = Type::Indexed;
    o.kind = k;
    o.text = std::move(t);
    return o;
  }
  static ContentOutcome empty(ContentKind k, EmptyReason r) {
    ContentOutcome o;
    o.type = Type::Empty;
    o.kind = k;
    o.empty_reason = r;
    return o;
  }
  static ContentOutcome skipped(ContentKind k, SkipReason r) {
    ContentOutcome o;
    o.type = Type::Skipped;
    o.kind = k;
    o.skip_reason = r;
    return o;
  }
  bool is_indexed() const { return type == Type::Indexed; }
  bool is_empty() const { return type == Type::Empty; }
  bool is_skipped() const { return type == Type::Skipped; }
  bool operator==(const ContentOutcome& o) const;
  // "Indexed(PlainText, 12 bytes)", "Empty(Log, LogPolicy)", "Skipped(BinaryLike, BinaryLike)".
  std::string describe() const;
};

struct ExtractError {
  enum class Kind : std::uint8_t { Io = 0, Decode = 1, Parse = 2, InvalidText = 3 };
  Kind kind = Kind::Parse;
  std::string message;
  static ExtractError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static ExtractError decode(std::string m) { return {Kind::Decode, std::move(m)}; }
  static ExtractError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  // Io("..."), Decode("..."), Parse("..."), InvalidText
  std::string debug() const;
};

// A ContentOutcome or an ExtractError.
class ExtractResult {
 public:
  ExtractResult(ContentOutcome o) : v_(std::move(o)) {}
  ExtractResult(ExtractError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  ContentOutcome& outcome() { return std::get<0>(v_); }
  const ContentOutcome& outcome() const { return std::get<0>(v_); }
  const ExtractError& error() const { return std::get<1>(v_); }
  std::string describe() const { return ok() ? outcome().describe() : error().debug(); }

 private:
  std::variant<ContentOutcome, ExtractError> v_;
};

}  // namespace tessaro_lib::scanner
