/*
 * Sorts the text of the input box into an intent, then decides what a given consumer may do with
 * it. classify trims the text and tries the forms in a fixed order, with literal search last, so
 * the first match wins; it returns the normalized text or the reason for a refusal. admit works
 * from that result alone and maps the pair of intent and consumer to a Decision. Nothing is kept
 * between calls. Length limits apply to the normalized text, not to what was typed.
 */
#include "commands/main_input.h"

#include "support/text.h"

namespace tessaro_lib::commands::main_input {

namespace {

namespace text = support::text;

// Compared with text::char_count, not with byte sizes, and the bounds themselves pass: a literal
// of 2 or 256 characters is accepted, one of 1 or 257 is refused.
constexpr std::size_t kLiteralMin = 2, kLiteralMax = 256, kFolderNameMax = 128, kPathMax = 4096;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool is_line_break_or_tab(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

// next_char moves i past the character it reads, so the loop needs no step of its own. With
// allow_breaks false, a tab or line break counts as a control character too.
bool any_control(std::string_view s, bool allow_breaks) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = text::next_char(s, i);
    if (is_control(c) && !(allow_breaks && is_line_break_or_tab(c))) return true;
  }
  return false;
}

Classification refused(Reason r) { return {Intent::UnsupportedOrInvalid, r, std::nullopt}; }

Classification as_path(std::string normalized) {
  if (any_control(normalized, false)) return refused(Reason::ControlChar);
  if (text::char_count(normalized) > kPathMax) return refused(Reason::TooLong);
  return {Intent::LocalPathBrowse, Reason::None, std::move(normalized)};
}

// Folds a run of tabs and line breaks into one space, or into nothing when white space follows,
// which then separates the words itself: "a\r\n\tb" and "a\n b" both become "a b".
std::string normalize_literal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = text::next_char(s, i);
    if (!is_line_break_or_tab(c)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    std::size_t j = i;
    while (j < s.size()) {
      std::size_t k = j;
      if (!is_line_break_or_tab(text::next_char(s, k))) break;
      j = k;
    }
    i = j;
    bool next_is_space = false;
    if (j < s.size()) {
      std::size_t k = j;
      next_is_space = text::is_white_space(text::next_char(s, k));
    }
    if (!next_is_space) out.push_back(' ');
  }
  return std::string(text::trim(out));
}

}  // namespace

std::string_view intent_name(Intent i) {
  switch (i) {
    case Intent::Empty: return "Empty";
    case Intent::LocalPathBrowse: return "LocalPathBrowse";
    case Intent::SmartFolderRef: return "SmartFolderRef";
    case Intent::LiteralSearch: return "LiteralSearch";
    default: return "UnsupportedOrInvalid";
  }
}

// None and Empty have no code of their own and fall to the default, the same code admit gives when
// a consumer does not take an intent.
std::string_view reason_code(Reason r) {
  switch (r) {
    case Reason::TooShort: return "MAIN_INPUT_TOO_SHORT";
    case Reason::TooLong: return "MAIN_INPUT_TOO_LONG";
    case Reason::ControlChar: return "MAIN_INPUT_CONTROL_CHAR";
    case Reason::Unsupported: return "MAIN_INPUT_UNSUPPORTED";
    default: return "MAIN_INPUT_CONSUMER_DENIED";
  }
}

bool has_drive_prefix(std::string_view t) {
  return t.size() >= 2 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) && t[1] == ':';
}

Classification classify(std::string_view input, PathRules rules) {
  const std::string_view t = text::trim(input);
  if (t.empty()) return {Intent::Empty, Reason::Empty, std::nullopt};
  // Refused here because no later test would catch it: it would end up as a literal search.
  if (t.substr(0, 10) == "virtual://") return refused(Reason::Unsupported);
  const bool windows = rules == PathRules::Windows;
  if (windows && has_drive_prefix(t)) {
    std::string rest(t.substr(2));
    for (char& c : rest)
      if (c == '/') c = '\\';
    const char letter = static_cast<char>(t[0] >= 'a' ? t[0] - 'a' + 'A' : t[0]);
    // A missing root separator is put in, so "c:" becomes "C:\", "d:foo" becomes "D:\foo" and
    // "c:/x" becomes "C:\x".
    std::string path = std::string(1, letter) + (rest.rfind('\\', 0) == 0 ? ":" : ":\\") + rest;
    return as_path(std::move(path));
  }
  if (windows && t.substr(0, 2) == "\\\\") return as_path(std::string(t));
  if (windows && t.substr(0, 2) == "//") {
    std::string p(t);
    for (char& c : p)
      if (c == '/') c = '\\';
    return as_path(std::move(p));
  }
  // Applies under both rule sets. Under Windows rules a double slash has already been taken above,
  // so what arrives here has a single one.
  if (t.front() == '/') return as_path(std::string(t));
  if (t.front() == '@') {
    // The name is trimmed again after the "@", so "@ work" refers to "work". A bare "@" gives an
    // empty name and is still a SmartFolderRef.
    std::string name(text::trim(t.substr(1)));
    if (any_control(name, false)) return refused(Reason::ControlChar);
    if (text::char_count(name) > kFolderNameMax) return refused(Reason::TooLong);
    return {Intent::SmartFolderRef, Reason::None, std::move(name)};
  }
  // Breaks and tabs may pass at this point because normalize_literal folds them next; in a path or
  // folder name they are refused.
  if (any_control(t, true)) return refused(Reason::ControlChar);
  std::string n = normalize_literal(t);
  if (n.empty()) return {Intent::Empty, Reason::Empty, std::nullopt};
  const std::size_t chars = text::char_count(n);
  if (chars < kLiteralMin) return refused(Reason::TooShort);
  if (chars > kLiteralMax) return refused(Reason::TooLong);
  return {Intent::LiteralSearch, Reason::None, std::move(n)};
}

// A no-op counts as accepted: the consumer does nothing, but the input is not at fault. Only
// denied and reject return accepted = false with Action::Reject.
Decision admit(const Classification& c, Consumer consumer) {
  auto allowed = [](Action a) { return Decision{"MAIN_INPUT_ALLOWED", std::nullopt, a, true}; };
  auto noop = [](const char* why) { return Decision{"MAIN_INPUT_NOOP", std::string(why), Action::None, true}; };
  auto denied = [](const char* why) { return Decision{"MAIN_INPUT_CONSUMER_DENIED", std::string(why), Action::Reject, false}; };
  auto reject = [&] {
    // Indexed by the numeric value of Reason, so the texts must stay in the order of that enum:
    // TooLong is 3 and picks the length text.
    static const char* kTexts[] = {"", "empty input is not accepted by this consumer", "literal search input is too short",
                                   "input exceeds intent length limit", "input contains unsupported control character",
                                   "input is unsupported"};
    // None and Empty become Unsupported, so the first two texts are not reached from here.
    const Reason r = c.reason == Reason::None || c.reason == Reason::Empty ? Reason::Unsupported : c.reason;
    return Decision{std::string(reason_code(r)), std::string(kTexts[static_cast<int>(r)]), Action::Reject, false};
  };
  switch (c.intent) {
    case Intent::Empty:
      switch (consumer) {
        case Consumer::PrimaryAction: return noop("empty primary action");
        case Consumer::Suggestions: return allowed(Action::SuggestForEmpty);
        case Consumer::HistoryRecorder: return noop("empty input is not recorded");
        default: return noop("empty search uses existing file-list behavior");
      }
    case Intent::LocalPathBrowse:
      switch (consumer) {
        case Consumer::PrimaryAction: return allowed(Action::BrowsePath);
        case Consumer::Suggestions: return noop("path input does not use history");
        case Consumer::HistoryRecorder: return noop("path input is not search history");
        default: return denied("search_files does not consume local path input");
      }
    case Intent::SmartFolderRef:
      switch (consumer) {
        case Consumer::PrimaryAction: return allowed(Action::OpenSmartFolder);
        case Consumer::Suggestions: return allowed(Action::SuggestForSmartFolder);
        case Consumer::HistoryRecorder: return noop("smart folder input is not search history");
        default: return denied("search_files does not consume smart folder input");
      }
    case Intent::LiteralSearch:
      switch (consumer) {
        case Consumer::Suggestions: return allowed(Action::SuggestForLiteral);
        case Consumer::HistoryRecorder: return allowed(Action::RecordHistory);
        default: return allowed(Action::RunSearch);
      }
    default:
      if (consumer == Consumer::Suggestions) return noop("invalid input has no suggestions");
      return reject();
  }
}

// A classification without a refusal reason still yields a text, for example
// "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse" for a valid path.
std::string rejection_text(const Classification& c) {
  return std::string(reason_code(c.reason)) + "|" + std::string(intent_name(c.intent));
}

}  // namespace tessaro_lib::commands::main_input
