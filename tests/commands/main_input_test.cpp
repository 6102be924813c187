/*
 * Runs tables of typed text through classify and then admit. classify gives a text its intent and,
 * unless it is empty or invalid, a normalized form; admit decides what one consumer does with that
 * result, and rejection_text turns a refusal into a code and intent pair. The path rules are an
 * argument, so the Windows and Posix readings are both tested in the same build.
 */
#include "commands/main_input.h"

#include <gtest/gtest.h>

namespace mi = tessaro_lib::commands::main_input;

namespace {

struct Case {
  std::string in;
  mi::Intent intent;
  std::optional<std::string> normalized;
  std::string search_files;  // what search_files makes of it: "" runs, else the refusal
};

template <std::size_t N>
void expect_cases(const Case (&cases)[N], mi::PathRules rules) {
  for (const auto& c : cases) {
    const auto cls = mi::classify(c.in, rules);
    EXPECT_EQ(cls.intent, c.intent) << c.in;
    EXPECT_EQ(cls.normalized, c.normalized) << c.in;
    const auto d = mi::admit(cls, mi::Consumer::SearchFiles);
    // A refusal need not mean bad input: "c:" is classified as a browsable path with a normalized
    // form, yet SearchFiles denies it. Decisions other than Reject compare as the empty text.
    EXPECT_EQ(d.action == mi::Action::Reject ? mi::rejection_text(cls) : "", c.search_files) << c.in;
  }
}

TEST(MainInput, ClassifiesAndAdmitsForSearch) {
  // 256 characters of three UTF-8 bytes each make 768 bytes. The text is accepted, so the limit
  // that refuses 257 letters counts characters, not bytes.
  const std::string cjk256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "字";
    return s;
  }();
  const Case cases[] = {
      {"   ", mi::Intent::Empty, std::nullopt, ""},
      {"a", mi::Intent::UnsupportedOrInvalid, std::nullopt, "MAIN_INPUT_TOO_SHORT|UnsupportedOrInvalid"},
      {"字", mi::Intent::UnsupportedOrInvalid, std::nullopt, "MAIN_INPUT_TOO_SHORT|UnsupportedOrInvalid"},
      {"ab", mi::Intent::LiteralSearch, "ab", ""},
      {std::string(256, 'x'), mi::Intent::LiteralSearch, std::string(256, 'x'), ""},
      {cjk256, mi::Intent::LiteralSearch, cjk256, ""},
      {std::string(257, 'x'), mi::Intent::UnsupportedOrInvalid, std::nullopt, "MAIN_INPUT_TOO_LONG|UnsupportedOrInvalid"},
      {"a\tb", mi::Intent::LiteralSearch, "a b", ""},
      {"a\r\nb", mi::Intent::LiteralSearch, "a b", ""},
      {"a \tb", mi::Intent::LiteralSearch, "a  b", ""},
      {"a\t b", mi::Intent::LiteralSearch, "a b", ""},
      {"a    b", mi::Intent::LiteralSearch, "a    b", ""},
      {"a\x01" "b", mi::Intent::UnsupportedOrInvalid, std::nullopt, "MAIN_INPUT_CONTROL_CHAR|UnsupportedOrInvalid"},
      {"a\x0b" "b", mi::Intent::UnsupportedOrInvalid, std::nullopt, "MAIN_INPUT_CONTROL_CHAR|UnsupportedOrInvalid"},
      {"\x0b" "ab\x0b", mi::Intent::LiteralSearch, "ab", ""},
      {"c:", mi::Intent::LocalPathBrowse, "C:\\", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"},
      {"c:/Users/x", mi::Intent::LocalPathBrowse, "C:\\Users\\x", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"},
      {"d:foo", mi::Intent::LocalPathBrowse, "D:\\foo", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"},
      {"C:\\Windows", mi::Intent::LocalPathBrowse, "C:\\Windows", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"},
      {"//srv/share/a", mi::Intent::LocalPathBrowse, "\\\\srv\\share\\a", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"},
      {"/", mi::Intent::LocalPathBrowse, "/", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"},
      {"\\ab", mi::Intent::LiteralSearch, "\\ab", ""},
      {"/" + std::string(4096, 'p'), mi::Intent::UnsupportedOrInvalid, std::nullopt,
       "MAIN_INPUT_TOO_LONG|UnsupportedOrInvalid"},
      {"virtual://x", mi::Intent::UnsupportedOrInvalid, std::nullopt, "MAIN_INPUT_UNSUPPORTED|UnsupportedOrInvalid"},
      {"Virtual://x", mi::Intent::LiteralSearch, "Virtual://x", ""},
      {"@", mi::Intent::SmartFolderRef, "", "MAIN_INPUT_CONSUMER_DENIED|SmartFolderRef"},
      {"@ 工作 ", mi::Intent::SmartFolderRef, "工作", "MAIN_INPUT_CONSUMER_DENIED|SmartFolderRef"},
      {"@" + std::string(129, 'n'), mi::Intent::UnsupportedOrInvalid, std::nullopt,
       "MAIN_INPUT_TOO_LONG|UnsupportedOrInvalid"},
  };
  // The Windows forms of paths; every other row reads the same under either rules.
  expect_cases(cases, mi::PathRules::Windows);
}

TEST(MainInput, OnLinuxOnlyAnAbsolutePathIsAPathAndADriveLetterIsText) {
  // Posix rules leave separators and letter case as typed: "//srv/share/a" keeps its slashes here,
  // while the Windows table turns it into a backslash share path.
  const Case cases[] = {
      {"c:", mi::Intent::LiteralSearch, "c:", ""},
      {"c:report", mi::Intent::LiteralSearch, "c:report", ""},
      {"C:\\Windows", mi::Intent::LiteralSearch, "C:\\Windows", ""},
      {"\\\\srv\\share", mi::Intent::LiteralSearch, "\\\\srv\\share", ""},
      {"//srv/share/a", mi::Intent::LocalPathBrowse, "//srv/share/a", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"},
      {"/home/u/Docs", mi::Intent::LocalPathBrowse, "/home/u/Docs", "MAIN_INPUT_CONSUMER_DENIED|LocalPathBrowse"},
  };
  expect_cases(cases, mi::PathRules::Posix);
  EXPECT_EQ(mi::classify("c:report").intent, mi::Intent::LiteralSearch) << "this build's own rules";
}

TEST(MainInput, EachConsumerHasItsOwnColumn) {
  const auto empty = mi::classify("");
  // Empty input is no error for these consumers: Suggestions has an action of its own for it, the
  // recorder does nothing, and the search table above lets it run.
  EXPECT_EQ(mi::admit(empty, mi::Consumer::Suggestions).action, mi::Action::SuggestForEmpty);
  EXPECT_EQ(mi::admit(empty, mi::Consumer::HistoryRecorder).code, "MAIN_INPUT_NOOP");
  const auto bad = mi::classify("a");
  // For the same one-letter input, Suggestions gets the quiet no-op code while HistoryRecorder
  // gets the specific reason, so callers cannot treat the code as a property of the input alone.
  EXPECT_EQ(mi::admit(bad, mi::Consumer::Suggestions).code, "MAIN_INPUT_NOOP");
  EXPECT_EQ(mi::admit(bad, mi::Consumer::HistoryRecorder).code, "MAIN_INPUT_TOO_SHORT");
  EXPECT_FALSE(mi::admit(mi::classify("/x"), mi::Consumer::SearchFiles).accepted);
  EXPECT_EQ(mi::admit(mi::classify("@w"), mi::Consumer::PrimaryAction).action, mi::Action::OpenSmartFolder);
}

}  // namespace
