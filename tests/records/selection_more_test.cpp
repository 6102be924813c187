/*
 * Tests small selection steps and the way a worker body is left. Several of the steps are
 * templates, so the tests pass structs declared on the spot to show which fields a caller's type
 * must have. The pairing choice works on a list, a state and a callback, and gives back an index,
 * not a candidate. The last test depends on the supervisor scope it opens first, since the owner
 * seen at each moment is what it records.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "panic/panic.h"
#include "records/search_plan.h"
#include "records/selection_steps.h"
#include "panic/worker_exit.h"

namespace rec = tessaro_lib::records;
namespace panic = tessaro_lib::panic;
using tessaro_lib::support::err;
using tessaro_lib::support::Status;

TEST(NextPairingCandidate, TableOfStates) {
  const std::vector<rec::PairingCandidate> list = {
      {"c1", "handshake"}, {"c2", "recovery"}, {"c3", "handshake"}, {"c4", "recovery"}};
  struct C {
    const char* name;
    rec::PairingSelectionState state;
    bool pairing_current;
    std::optional<std::size_t> want;
  };
  // The wanted values are indexes into the list, where 0 and 2 are ordinary and 1 and 3 are
  // recovery. When pairing is not current, c1 is passed over and c2 at index 1 is taken; with
  // ordinary held and c2 recorded, the next recovery one is c4 at index 3.
  const C cases[] = {
      {"first ordinary when free and current", {{}, false, false}, true, 0},
      {"recorded keys are passed over", {{"c1"}, false, false}, true, 1},
      {"not current: ordinary skipped, recovery still taken", {{}, false, false}, false, 1},
      {"recovery open: only ordinary ones", {{}, true, false}, true, 0},
      {"recovery open and pairing not current", {{}, true, false}, false, std::nullopt},
      {"ordinary open: only recovery ones", {{"c2"}, false, true}, true, 3},
      {"both open", {{}, true, true}, true, std::nullopt},
      {"everything recorded", {{"c1", "c2", "c3", "c4"}, false, false}, true, std::nullopt},
  };
  for (const C& c : cases) {
    int checks = 0;
    // A failure from this callback only rules out ordinary candidates; its error does not reach
    // the caller.
    auto got = rec::next_pairing_candidate(list, c.state, [&]() -> Status {
      ++checks;
      return c.pairing_current ? Status() : err("MOBILE_PAIRING_EXPIRED|numeric pairing expired");
    });
    EXPECT_EQ(got, c.want) << c.name;
    if (c.state.holds_ordinary) {
      // With an ordinary one already held no other can be taken, so the check must not run at all.
      EXPECT_EQ(checks, 0) << c.name;
    }
  }
  EXPECT_EQ(rec::next_pairing_candidate({}, {}, [] { return Status(); }), std::nullopt);
}

TEST(OcrSourceList, CopiesTextsAndRecordInOrder) {
  struct PdfEntry {
    std::string source_id;
    std::string location;
    std::uint64_t anchor;
  };
  const std::vector<PdfEntry> pages = {{"pdf:0:page", "page 1", 0}, {"pdf:1:error", "page 2", 40}};
  auto sources = rec::ocr_source_list(pages, rec::OcrSourceKind::Pdf);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1].source_id, "pdf:1:error");
  EXPECT_EQ(sources[1].location, "page 2");
  // The whole entry travels along as the record, so fields the step does not know, such as anchor,
  // stay reachable.
  EXPECT_EQ(sources[1].record.anchor, 40u);
  EXPECT_EQ(sources[0].kind, rec::OcrSourceKind::Pdf);
  EXPECT_TRUE(rec::ocr_source_list(std::vector<PdfEntry>{}, rec::OcrSourceKind::Office).empty());
}

TEST(TermSteps, TrieLabelsAndStopWordSet) {
  struct Match {
    std::string word;
    std::uint64_t frequency;
  };
  auto labelled = rec::label_trie_terms(std::vector<Match>{{"北京", 9}, {"大学", 4}});
  ASSERT_EQ(labelled.size(), 2u);
  EXPECT_EQ(labelled[0].term.word, "北京");
  EXPECT_EQ(labelled[1].term.frequency, 4u);
  EXPECT_EQ(labelled[1].source, "trie");

  const auto& words = rec::builtin_stop_words();
  auto set = rec::stop_word_set(words);
  // Compared with the distinct words and not with the list's length, so a repeated word in the
  // list would not fail the test.
  EXPECT_EQ(set.size(), std::unordered_set<std::string>(words.begin(), words.end()).size());
  for (const std::string& w : words) EXPECT_EQ(set.count(w), 1u) << w;
  auto small = rec::stop_word_set(std::vector<std::string_view>{"的", "了", "的"});
  EXPECT_EQ(small.size(), 2u);
}

TEST(WatchedFolderSet, KeepsOnlyPaths) {
  struct Folder {
    std::string path;
    std::string kind;
  };
  // The first and last entries share a path but differ in kind; the set keys on the path alone and
  // holds it once.
  const std::vector<Folder> folders = {{"/home/u/Downloads", "downloads"}, {"/home/u/Desktop", "desktop"},
                                       {"/home/u/Downloads", "custom"}};
  auto set = rec::watched_folder_set(folders, [](const Folder& f) { return f.path; });
  EXPECT_EQ(set, (std::set<std::filesystem::path>{"/home/u/Desktop", "/home/u/Downloads"}));
}

TEST(FtsWorkerExit, ContextDuringBodyRestoredThenDaemonWokenEvenOnUnwind) {
  panic::SupervisorScope outer("outer");
  std::vector<std::string> seen;
  // Records the owner at the moment of waking, which shows whether the worker's context has been
  // taken down by then.
  auto wake = [&] { seen.push_back("woken with " + panic::supervisor_owner().value_or("none")); };

  int r = panic::run_fts_worker_body(
      [&] {
        seen.push_back("body in " + panic::supervisor_owner().value_or("none"));
        return 5;
      },
      wake);
  EXPECT_EQ(r, 5);
  // The body throws before recording anything, so this run adds only a wake entry, and the
  // exception still reaches the caller.
  EXPECT_THROW(panic::run_fts_worker_body([]() -> int { throw std::runtime_error("boom"); }, wake), std::runtime_error);
  // The body runs under "fts_worker", and both wakes already see "outer": the owner is restored
  // first, then the wake is called, on return and on unwind alike.
  EXPECT_EQ(seen, (std::vector<std::string>{"body in fts_worker", "woken with outer", "woken with outer"}));
  EXPECT_EQ(panic::supervisor_owner(), "outer");
}
