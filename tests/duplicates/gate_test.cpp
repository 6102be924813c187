// Who the write gate admits in each mode, and that every entry leaves it on every path.
#include <gtest/gtest.h>

#include <optional>

#include "duplicate_gate/duplicate_gate.h"

namespace {

using namespace tessaro_lib::duplicate_gate;
using K = DuplicateWriteKind;

// Marks admission in the table: the answer is filled in only when an entry is refused.
constexpr const char* kOk = "";

// The answer of each new entry (rebuild, cleanup, data reset, shared writer) while `holder` runs.
TEST(DuplicateGate, AdmissionTable) {
  // Columns 0 to 2 are cast straight to K below, so they depend on the numeric order of its
  // enumerators; column 3 is the shared writer.
  struct Row {
    std::optional<K> holder;  // none: idle
    const char* answers[4];
  } rows[] = {
      {std::nullopt, {kOk, kOk, kOk, kOk}},
      {K::results_update, {"DUPLICATE_WRITE_BUSY", "DUPLICATE_RESULTS_UPDATING", "DUPLICATE_WRITE_BUSY", kOk}},
      {K::cleanup, {"DUPLICATE_CLEANUP_RUNNING", "DUPLICATE_WRITE_BUSY", "DUPLICATE_WRITE_BUSY", "DUPLICATE_CLEANUP_RUNNING"}},
      {K::data_reset, {"DUPLICATE_WRITE_BUSY", "DUPLICATE_WRITE_BUSY", "DUPLICATE_WRITE_BUSY", "DUPLICATE_WRITE_BUSY"}},
  };
  for (const auto& row : rows) {
    for (int asked = 0; asked < 4; ++asked) {
      // A new gate for each cell, so an entry admitted for one question cannot colour the next.
      DuplicateWriteGate gate;
      // Declared outside the if so the holder stays in while the question is asked, and after the
      // gate so it is destroyed first.
      std::optional<ExclusiveGuard> held;
      if (row.holder) {
        auto g = begin_exclusive(gate, *row.holder);
        ASSERT_TRUE(g.ok());
        held.emplace(std::move(g).value());
      }
      std::string answer;
      if (asked < 3) {
        auto r = begin_exclusive(gate, static_cast<K>(asked));
        if (!r.ok()) answer = r.error();
      } else {
        auto r = begin_shared(gate);
        if (!r.ok()) answer = r.error();
      }
      EXPECT_EQ(answer, row.answers[asked]) << "holder " << (row.holder ? int(*row.holder) : -1) << ", asked " << asked;
    }
  }
}

TEST(DuplicateGate, SharedWritersKeepOutCleanupAndResetButNotRebuild) {
  DuplicateWriteGate gate;
  {
    auto edit = begin_shared(gate);
    ASSERT_TRUE(edit.ok());
    EXPECT_EQ(gate.shared_writers(), 1u);
    EXPECT_EQ(begin_exclusive(gate, K::cleanup).error(), "DUPLICATE_WRITE_BUSY");
    EXPECT_EQ(begin_exclusive(gate, K::data_reset).error(), "DUPLICATE_WRITE_BUSY");
    // A rebuild may join while the edit is still held, the mirror of the table's case where a
    // shared writer enters during a rebuild.
    auto rebuild = begin_exclusive(gate, K::results_update);
    EXPECT_TRUE(rebuild.ok());
  }
  // Both results went out of scope at the brace, which is what releases their entries.
  EXPECT_EQ(gate.shared_writers(), 0u);
  EXPECT_EQ(gate.mode(), 0) << "both entries left when dropped";
  // The guard is a temporary that dies with this statement, so the gate is idle again on the next
  // line.
  EXPECT_TRUE(begin_exclusive(gate, K::cleanup).ok());
  EXPECT_EQ(gate.mode(), 0);
}

TEST(DuplicateGate, ReleaseOnFailureAndWhenIdle) {
  DuplicateWriteGate gate;
  auto failing = [&]() -> tessaro_lib::support::Status {
    // The guard is local to the lambda, so the error return below must release it without an
    // explicit call.
    auto g = begin_exclusive(gate, K::results_update);
    if (!g.ok()) return std::move(g).take_error();
    return tessaro_lib::support::err("build failed");
  };
  EXPECT_FALSE(failing().ok());
  EXPECT_EQ(gate.mode(), 0);
  // Ending when nothing is held must change nothing: the mode stays 0 and the next entry is still
  // admitted.
  end_exclusive(gate);
  EXPECT_EQ(gate.mode(), 0);
  EXPECT_TRUE(begin_exclusive(gate, K::data_reset).ok());
}

}  // namespace
