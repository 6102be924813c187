/*
 * Tests ignore rules at three levels: single patterns matched as text, whole paths evaluated
 * against rule files in a temporary tree, and the scan filter built on top of that. The pattern
 * tests compile a line and match it against a relative path. The tree tests write their rule files
 * first, then build a rule state from the managed roots and ask it about paths, getting back
 * ignored, not ignored or a source error. A state keeps the rules it has read, so tests that reuse
 * one state check its cache as well, while those that build a new state per question check plain
 * evaluation.
 */
#include "exclusion/gitignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "exclusion/exclusion_cache.h"

namespace gi = tessaro_lib::scanner::gitignore;
namespace fs = std::filesystem;

namespace {

// Compiles one line and matches a path relative to the rule file's directory.
bool ignores(const char* line, const char* rel, bool is_dir = false) {
  // The result is a variant. Blank lines, comments and refused lines yield no IgnoreRule and count
  // here as not ignored.
  auto r = gi::compile_rule_line(line, "t");
  auto* rule = std::get_if<gi::IgnoreRule>(&r);
  if (!rule) return false;
  // rule_matches sees just the text of the path, so the caller has to apply the directory
  // condition: "frotz/" must not hit a plain file named frotz.
  if (rule->dir_only && !is_dir) return false;
  // A whitelist rule that matches means the opposite of ignored, so it gives false.
  return gi::rule_matches(*rule, rel) && !rule->whitelist;
}

// Builds each test's files in a temporary folder named after the process id and the test, so
// parallel runs do not share rule files.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vx_gi_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Joins without normalising, so spellings such as m//a or m/./a reach the evaluator as written.
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }
  // Creates the parent folders as needed. Binary mode keeps the bytes exactly as given, which the
  // byte order mark and invalid UTF-8 tests rely on, and the temporary stream closes at the end of
  // the statement, so the file is complete before it is evaluated.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void mkdir(const std::string& rel) { fs::create_directories(root_ / rel); }
  // Builds a new state per call, so nothing read by one eval carries over to the next.
  gi::Outcome eval(const std::string& managed, const std::string& rel, bool is_dir = false) {
    auto state = gi::new_rule_state({p(managed)});
    return gi::evaluate_path(state, p(rel), is_dir, std::nullopt);
  }
  fs::path root_;
};

}  // namespace

TEST(GitignorePatterns, DocumentedExamples) {
  // A row holds the rule line, the path, whether the path is a directory, and the expected answer.
  // A slash at the start or inside a pattern ties it to the rule file's directory: "doc/frotz/"
  // misses a/doc/frotz, while "frotz/" has just a trailing slash and matches a/frotz too.
  struct {
    const char* line;
    const char* rel;
    bool is_dir;
    bool ignored;
  } cases[] = {
      {"", "x", false, false},
      {"# comment", "# comment", false, false},
      {"\\#hash", "#hash", false, true},
      {"\\!important!.txt", "!important!.txt", false, true},
      {"foo  ", "foo", false, true},
      {"foo\\ ", "foo ", false, true},
      {"foo\\ ", "foo", false, false},
      {"doc/frotz/", "doc/frotz", true, true},
      {"doc/frotz/", "a/doc/frotz", true, false},
      {"doc/frotz/", "doc/frotz", false, false},
      {"frotz/", "frotz", true, true},
      {"frotz/", "a/frotz", true, true},
      {"/doc/frotz", "doc/frotz", false, true},
      {"doc/frotz", "doc/frotz", false, true},
      {"/foo", "a/foo", false, false},
      {"hello.*", "hello.c", false, true},
      {"hello.*", "src/hello.txt", false, true},
      {"foo/*", "foo/test.json", false, true},
      {"foo/*", "foo/bar", true, true},
      {"foo/*", "foo/bar/hello.c", false, false},
      {"**/foo", "foo", false, true},
      {"**/foo", "a/b/foo", false, true},
      {"**/foo/bar", "x/foo/bar", false, true},
      {"**/foo/bar", "foo/bar", false, true},
      {"**/foo/bar", "foo/x/bar", false, false},
      {"abc/**", "abc/x", false, true},
      {"abc/**", "abc/x/y", false, true},
      {"abc/**", "abc", true, false},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/xb", false, false},
      {"a***b", "axyb", false, true},
      {"a***b", "ax/yb", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "a/c", false, false},
      {"[a-c]x", "bx", false, true},
      {"[a-c]x", "dx", false, false},
      {"[!a-c]x", "dx", false, true},
      {"[^a-c]x", "ax", false, false},
      {"[[:digit:]]*", "7up", false, true},
      {"[]]x", "]x", false, true},
      {"[abc", "[abc", false, true},  // an unclosed class is literal
      {"*.LOG", "a.log", false, false},
      {"*.log", "a.log", false, true},
      {"\\*x", "*x", false, true},
      {"\\*x", "ax", false, false},
  };
  for (auto& c : cases) EXPECT_EQ(ignores(c.line, c.rel, c.is_dir), c.ignored) << c.line << " vs " << c.rel;
  // A final backslash has nothing to escape, so compiling returns an error text. This is asked
  // directly because ignores would turn the error into a plain false.
  EXPECT_TRUE(std::holds_alternative<std::string>(gi::compile_rule_line("foo\\", "t")));
}

TEST(GitignorePatterns, ManyStarsStayFast) {
  // The text has no b, so the match must fail. A matcher that tried each way of dividing 200
  // letters among the stars would practically never finish; no time limit is asserted, so that
  // would show up as a hanging test.
  std::string text(200, 'a');
  EXPECT_FALSE(gi::glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
}

TEST_F(Tree, RepositoryTopRulesReachManagedDirectoryAndInnerWhitelistWins) {
  // The .git folder marks the top of the repository, which is why the rule file above the managed
  // directory sub is read at all.
  mkdir(".git");
  write(".gitignore", "# logs\n*.log\n");
  write("sub/.gitignore", "!keep.log\n");
  auto out = eval("sub", "sub/a.log");
  auto* ig = std::get_if<gi::Ignored>(&out);
  ASSERT_NE(ig, nullptr);
  EXPECT_EQ(ig->rule_file, p(".gitignore"));
  EXPECT_EQ(ig->rule_text, "*.log");
  EXPECT_EQ(ig->rule_line, 2u);
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(eval("sub", "sub/keep.log")));
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(eval("sub", "sub/a.txt")));
}

TEST_F(Tree, WithoutRepositoryOnlyTheManagedTreeIsRead) {
  // There is no .git here, so this file above the managed directory m has no say.
  write(".gitignore", "*.txt\n");
  mkdir("m");
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(eval("m", "m/a.txt")));
}

TEST_F(Tree, NestedRepositoryIsolatesItsRules) {
  write("m/.gitignore", "*.tmp\n");
  // The inner .git cuts off the rules from above: x.tmp is ignored in m but not in m/inner, where
  // just the *.bak rule applies.
  mkdir("m/inner/.git");
  write("m/inner/.gitignore", "*.bak\n");
  EXPECT_TRUE(std::holds_alternative<gi::Ignored>(eval("m", "m/x.tmp")));
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(eval("m", "m/inner/x.tmp")));
  EXPECT_TRUE(std::holds_alternative<gi::Ignored>(eval("m", "m/inner/x.bak")));
}

TEST_F(Tree, IgnoredDirectoryHidesWhitelistedFilesBelowIt) {
  write("m/.gitignore", "build/\n");
  write("m/build/.gitignore", "!keep.txt\n");
  // The rule hits the parent directory m/build, and that settles the matter for what lies below,
  // so the inner whitelist cannot bring keep.txt back. The reported rule is the one that closed
  // the directory.
  auto out = eval("m", "m/build/keep.txt");
  ASSERT_TRUE(std::holds_alternative<gi::Ignored>(out));
  EXPECT_EQ(std::get<gi::Ignored>(out).rule_text, "build/");
  // A file named build is not a directory.
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(eval("m", "m/build", false)));
}

TEST_F(Tree, ExcludeEverythingExceptOneDirectory) {
  write("m/.gitignore", "/*\n!/foo\n/foo/*\n!/foo/bar\n");
  EXPECT_TRUE(std::holds_alternative<gi::Ignored>(eval("m", "m/other.txt")));
  EXPECT_TRUE(std::holds_alternative<gi::Ignored>(eval("m", "m/foo/baz.txt")));
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(eval("m", "m/foo/bar/x.txt")));
}

TEST_F(Tree, BomFirstLineAndRepeatedLines) {
  write("m/.gitignore", "\xEF\xBB\xBF*.a\n*.b\n\n*.b\n");
  auto a = eval("m", "m/x.a");
  ASSERT_TRUE(std::holds_alternative<gi::Ignored>(a));
  EXPECT_EQ(std::get<gi::Ignored>(a).rule_line, 1u);
  auto b = eval("m", "m/x.b");
  ASSERT_TRUE(std::holds_alternative<gi::Ignored>(b));
  EXPECT_EQ(std::get<gi::Ignored>(b).rule_line, 4u);
}

TEST_F(Tree, UnreadableSourcesAreRefusals) {
  // Makes a directory where a rule file is expected. The evaluator must report an error here, not
  // act as if there were no rules.
  mkdir("m/d/.gitignore");
  auto out = eval("m", "m/d/x.txt");
  ASSERT_TRUE(std::holds_alternative<gi::RuleSourceError>(out));
  EXPECT_EQ(std::get<gi::RuleSourceError>(out).message, "rule source is not a regular file");
  // A source error becomes a refusal, and evaluation_error sets it apart from a path that a rule
  // really matched.
  auto d = gi::decision_from_outcome(out);
  EXPECT_FALSE(d.allowed);
  EXPECT_TRUE(d.evaluation_error);
  EXPECT_EQ(d.reason_code, "gitignore_unavailable");
  EXPECT_EQ(d.rule_file, p("m/d/.gitignore"));

  // The byte 0xFF cannot occur in UTF-8. One such line refuses the whole file, although the line
  // before it is readable.
  write("n/.gitignore", "ok\n\xFF\xFE\n");
  auto bad = eval("n", "n/x");
  ASSERT_TRUE(std::holds_alternative<gi::RuleSourceError>(bad));
  EXPECT_EQ(std::get<gi::RuleSourceError>(bad).message, "stream did not contain valid UTF-8");

  // After C++ escaping, the second line is b followed by a single backslash, the dangling escape
  // that compile_rule_line rejects. The message has to name the line.
  write("q/.gitignore", "a\nb\\\n");
  auto refused = eval("q", "q/x");
  ASSERT_TRUE(std::holds_alternative<gi::RuleSourceError>(refused));
  EXPECT_EQ(std::get<gi::RuleSourceError>(refused).message.rfind("line 2: ", 0), 0u);

  // With a relative root the evaluation is refused; display then joins the error code, the path
  // and the message.
  auto rel = gi::new_rule_state({"relative/root"});
  auto r = gi::evaluate_path(rel, "relative/root/x", false, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<gi::RuleSourceError>(r));
  EXPECT_EQ(std::get<gi::RuleSourceError>(r).message, "an absolute scan context is required");
  EXPECT_EQ(std::get<gi::RuleSourceError>(r).display(),
            "GITIGNORE_UNAVAILABLE|relative/root: an absolute scan context is required");
}

TEST_F(Tree, DeepestRootWinsAndLoadErrorsRefuse) {
  write("m/.gitignore", "*.x\n");
  write("m/s/.gitignore", "!*.x\n");
  auto state = gi::new_rule_state({p("m"), p("m/s")});
  // With m/s as the chosen root, m's rules are outside the evaluation context.
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(gi::evaluate_path(state, p("m/s/a.x"), false, std::nullopt)));
  // A path below none of the roots is simply not ignored; it is no error.
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(gi::evaluate_path(state, "/elsewhere/a.x", false, std::nullopt)));
  // A load error on the state takes precedence over the rules: m/a.x matches *.x and would
  // otherwise be ignored.
  state.load_error = gi::rule_source_error("", "db down");
  EXPECT_TRUE(std::holds_alternative<gi::RuleSourceError>(gi::evaluate_path(state, p("m/a.x"), false, std::nullopt)));
}

TEST_F(Tree, MatchPathHonoursTheSwitchAndCachesPerTraversal) {
  namespace pu = tessaro_lib::utils::path_utils;
  pu::FilterSwitches sw;
  // With gitignore on and both hidden-name filters off, a refusal in this test can be traced to a
  // gitignore rule.
  sw.respect_gitignore = true;
  sw.ignore_hidden_dirs = false;
  sw.ignore_hidden_files = false;
  std::string managed = p("m");
  // The three loaders supply the exclusion rules (none), the switches and the managed directories.
  // The lambdas capture by value, so they do not depend on this test's locals. The cache serves
  // the whole process, which is what lets check_exclusion see the same setup further down.
  pu::refresh_exclusion_cache({[] { return tessaro_lib::support::Result<std::vector<tessaro_lib::db_ops::ScanExclusionRule>>(
                                       std::vector<tessaro_lib::db_ops::ScanExclusionRule>{}); },
                                [sw] { return tessaro_lib::support::Result<pu::FilterSwitches>(sw); },
                                [managed] { return tessaro_lib::support::Result<std::vector<std::string>>(
                                                std::vector<std::string>{managed}); }});
  write("m/.gitignore", "*.o\n");
  auto ctx = tessaro_lib::scanner::filter::build_scan_filter(managed);
  EXPECT_TRUE(ctx.enabled);
  // This first question makes the traversal read the rule file, so the edit that follows comes too
  // late for ctx.
  auto d = gi::match_path(ctx, p("m/a.o"), gi::IsDir::No);
  EXPECT_EQ(d.reason_code, "gitignore_rule");
  EXPECT_EQ(d.rule_line, 1u);
  // The traversal keeps the rules it read; a new traversal sees the edit.
  write("m/.gitignore", "*.c\n");
  EXPECT_FALSE(gi::match_path(ctx, p("m/a.o"), gi::IsDir::No).allowed);
  auto fresh = tessaro_lib::scanner::filter::build_scan_filter(managed);
  EXPECT_TRUE(gi::match_path(fresh, p("m/a.o"), gi::IsDir::No).allowed);
  // The process-wide check asks the same rules.
  EXPECT_EQ(pu::check_exclusion(p("m/a.c"), pu::PathKind::File).reason_code, "gitignore_rule");

  ctx.enabled = false;
  EXPECT_TRUE(gi::match_path(ctx, p("m/a.c"), gi::IsDir::No).allowed);
}

TEST_F(Tree, RootSpelledWithRepeatedSlashes) {
  write("m/.gitignore", "*.o\n");
  // The root has a doubled slash inside and another at the end, while the path asked about has
  // neither. The two must still be recognised as belonging together, or the rule file would be
  // missed.
  auto state = gi::new_rule_state({root_.string() + "//m/"});
  EXPECT_TRUE(std::holds_alternative<gi::Ignored>(gi::evaluate_path(state, p("m/sub/a.o"), false, std::nullopt)));
}

TEST(GitignorePatterns, DamagedLinesNeverCrashTheMatcher) {
  // Random lines over the characters that matter to the syntax.
  const std::string alphabet = "ab/*?[]!^-\\: #.";
  // A fixed seed gives the same lines in each run, so a failure can be repeated. The arithmetic is
  // unsigned and wraps around by definition.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 5000; ++i) {
    std::string line, text;
    // Lines have 0 to 11 characters. The shift drops the lowest bits, which repeat after short
    // cycles in this kind of generator.
    for (uint32_t n = next() % 12; n > 0; --n) line += alphabet[(next() >> 8) % alphabet.size()];
    // The remainder of 4 limits the text to the first four characters of the alphabet: a, b, slash
    // and star.
    for (uint32_t n = next() % 16; n > 0; --n) text += alphabet[(next() >> 8) % 4];
    auto r = gi::compile_rule_line(line, "fuzz");
    // The answer is thrown away: the test passes if compiling and matching return at all.
    if (auto* rule = std::get_if<gi::IgnoreRule>(&r)) (void)gi::rule_matches(*rule, text);
  }
}

// A deep chain of directories without rule files of their own shares the rules above them: the
// walk's checks, level by level as it goes down, stay right and the cache holds no list per level.
TEST_F(Tree, DeepChainsShareTheRulesAbove) {
  write("m/.gitignore", "*.log\n");
  std::string rel = "m";
  for (int i = 0; i < 300; ++i) rel += "/d";
  mkdir(rel);
  // Puts a rule file below the deepest level, so the shared rules must still be extended correctly
  // where a directory does have its own.
  write(rel + "/keep/.gitignore", "!keep.log\n");
  auto state = gi::new_rule_state({p("m")});
  std::string walked = "m";
  for (int i = 0; i < 300; ++i) {
    walked += "/d";
    // Asking from the top down fills the cache one level at a time, as a walk would. ASSERT stops
    // at the first wrong level and prints it.
    ASSERT_TRUE(std::holds_alternative<gi::NotIgnored>(gi::evaluate_path(state, p(walked), true, std::nullopt))) << i;
  }
  EXPECT_TRUE(std::holds_alternative<gi::Ignored>(gi::evaluate_path(state, p(rel + "/x.log"), false, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<gi::NotIgnored>(gi::evaluate_path(state, p(rel + "/x.txt"), false, std::nullopt)));
  EXPECT_TRUE(
      std::holds_alternative<gi::NotIgnored>(gi::evaluate_path(state, p(rel + "/keep/keep.log"), false, std::nullopt)));
  // Adds up the lengths of the lists the cache holds for its directories. With the one-file list
  // at each level the sum is about 300, within the limit of 610; a list growing by one per level
  // would reach 1 + 2 + ... + 300 = 45,150.
  std::size_t held = 0;
  for (const auto& [boundary, dirs] : state.directory_cache)
    for (const auto& [dir, list] : dirs)
      if (auto* l = std::get_if<gi::RuleList>(&list)) held += (*l)->size();
  EXPECT_LT(held, 2 * 300u + 10);  // one shared list of one file, not a growing copy per level
}

// One state asked about siblings, cousins and a nested repository in turn: the levels a path
// shares with the one before are the only ones carried over.
TEST_F(Tree, PathsInTurnKeepEachDirectorysOwnRules) {
  write("m/a/.gitignore", "*.o\n");
  write("m/b/x.o", "");
  write("m/a/r/.git/HEAD", "");  // a repository of its own: the rules above stop there
  mkdir("m/a/s");
  auto state = gi::new_rule_state({p("m")});
  // Captures the state by reference, so all answers come from one cache and the order of the
  // questions matters.
  auto ignored = [&](const std::string& rel) {
    return std::holds_alternative<gi::Ignored>(gi::evaluate_path(state, p(rel), false, std::nullopt));
  };
  // The second round meets a filled cache and must give the same answers as the first.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ignored("m/a/x.o"));
    // Directly after a path in m/a, the sibling m/b must not inherit the *.o rule of m/a.
    EXPECT_FALSE(ignored("m/b/x.o"));
    EXPECT_TRUE(ignored("m/a/s/x.o"));
    // Follows a path in m/a/s, which does take the rule from m/a; m/a/r must drop it because of
    // its .git folder.
    EXPECT_FALSE(ignored("m/a/r/x.o"));
    EXPECT_TRUE(ignored("m/a/s/t/x.o"));
    EXPECT_FALSE(ignored("m/x.o"));
  }
}

// A state asked in the walk's order (a directory, then its entries) decides every path as a
// fresh state does, where only the full evaluation of each path runs.
TEST_F(Tree, WalkOrderAgreesWithFreshEvaluation) {
  write("m/.gitignore", "*.log\n/top/*\n!/top/keep\nbuild/\n");
  // "sub/deeper/" has an inner slash, so it is tied to keep, and the whitelist there reverses the
  // *.log rule from m.
  write("m/top/keep/.gitignore", "!*.log\nsub/deeper/\n");
  write("m/build/.gitignore", "!x.txt\n");
  write("m/a/r/.git/HEAD", "");  // a repository of its own below the managed root
  write("m/a/r/.gitignore", "*.tmp\n");
  mkdir("m/top/keep/sub/deeper");
  mkdir("m/top/other");
  mkdir("m/n");  // a second managed root inside the first
  write("m/n/.gitignore", "*.n\n");
  // Paths below m/n belong to the deeper root, so m's *.log rule does not reach m/n/f.log. Asking
  // about m and m/n in turn makes the state switch roots.
  const std::vector<std::string> roots = {p("m"), p("m/n")};
  // Turns an outcome into text with the rule file, rule and line, so two states agree only if they
  // name the same cause, not just the same verdict.
  auto text = [](const gi::Outcome& o) -> std::string {
    if (auto* i = std::get_if<gi::Ignored>(&o)) return i->rule_file + "|" + i->rule_text + "|" + std::to_string(i->rule_line);
    if (auto* e = std::get_if<gi::RuleSourceError>(&o)) return "error " + e->display();
    return "not ignored";
  };
  // The list asks about m/build first as a directory and later as a file. "build/" applies to the
  // directory alone, so an answer kept for one must not be used for the other. The last two
  // entries spell their paths with "/./" and "//".
  struct Ask {
    const char* rel;
    bool is_dir;
  } walk[] = {
      {"m", true},          {"m/n", true},                {"m/n/f.log", false},       {"m/a.log", false},           {"m/a.txt", false},         {"m/top", true},
      {"m/top/x", false},   {"m/top/keep", true},         {"m/top/keep/a.log", false}, {"m/top/other", true},
      {"m/top/keep/sub", true}, {"m/top/keep/sub/deeper", true}, {"m/top/keep/sub/f.log", false},
      {"m/build", true},    {"m/build/x.txt", false},     {"m/build", false},         {"m/a", true},
      {"m/a/r", true},      {"m/a/r/f.log", false},       {"m/a/r/f.tmp", false},     {"m/a/f.tmp", false},
      {"m/n", true},        {"m/n/f.n", false},           {"m/f.n", false},           {"m/n/f.log", false},
      {"m/a/./b.log", false}, {"m//a/b.txt", false},
  };
  auto state = gi::new_rule_state(roots);
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : walk) {
      // A new state has nothing cached, so its answer serves as the reference. The test checks
      // agreement between the two states and does not spell out the expected verdicts.
      auto fresh = gi::new_rule_state(roots);
      EXPECT_EQ(text(gi::evaluate_path(state, p(a.rel), a.is_dir, std::nullopt)),
                text(gi::evaluate_path(fresh, p(a.rel), a.is_dir, std::nullopt)))
          << a.rel << " round " << round;
    }
  }
}
