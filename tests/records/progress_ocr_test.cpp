#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/fts_state.h"
#include "records/ocr.h"
#include "records/progress.h"
#include "support/hash.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

TEST(ProgressRecords, WrittenForms) {
  rec::FtsProgressPayload p{3, 10, 7, "a\"b.txt", false, "system", 5, std::nullopt};
  EXPECT_EQ(json::write(p),
            R"({"current":3,"total":10,"pending_total":7,"filename":"a\"b.txt","is_optimization":false,)"
            R"("source":"system","batch_total":5,"status":null})");

  rec::ProcessingStageTask idle;
  idle.kind = "text";
  idle.state = "waiting";
  idle.unit = "files";
  EXPECT_EQ(json::write(idle),
            R"({"kind":"text","state":"waiting","unit":"files","completed":0,"processed":0,"active_progress":null,)"
            R"("active_files":[],"concurrency":null,"pending":0,"partial":0,"failed":0,"counts_complete":false,)"
            R"("current_item":null,"reason":null,"pending_scopes":0})");

  rec::ProcessingStageTask ocr;
  ocr.kind = "ocr";
  ocr.state = "running";
  ocr.unit = "files";
  ocr.completed = 1;
  ocr.processed = 2;
  ocr.active_progress = rec::ActiveProgress{42, 3, std::nullopt, 1};
  ocr.active_files = {{"scan.pdf", {42, 3, 9, 0}}};
  ocr.concurrency = rec::StageConcurrency{2, true, false};
  const std::string w = json::write(ocr);
  EXPECT_NE(w.find(R"("active_progress":{"file_id":42,"processed":3,"total":null,"failed":1})"), std::string::npos);
  EXPECT_NE(w.find(R"("active_files":[{"name":"scan.pdf","progress":{"file_id":42,"processed":3,"total":9,"failed":0}}])"),
            std::string::npos);
  EXPECT_NE(w.find(R"("concurrency":{"target":2,"adjusting":true,"error":false})"), std::string::npos);
}

TEST(ProgressRecords, ScanRetryItemFallbacks) {
  rec::ScanRetrySource bare{5, "/p", std::string(""), std::nullopt, "waiting", "pending", std::nullopt, std::nullopt, 1700000000000, 2};
  EXPECT_EQ(json::write(rec::make_scan_retry_item(bare)),
            R"({"job_id":5,"path":"/p","scope_kind":"subtree","phase":"waiting","status":"pending",)"
            R"("reason_code":"SCAN_PENDING","next_retry_at":1700000000000,"retry_count":2})");
  rec::ScanRetrySource full = bare;
  full.scope = "file";
  full.checkpoint_phase = "walk";
  full.range_retry_reason = "RANGE_IO";
  auto item = rec::make_scan_retry_item(full);
  EXPECT_EQ(item.scope_kind, "file");
  EXPECT_EQ(item.phase, "walk");
  EXPECT_EQ(item.reason_code, "RANGE_IO");
  full.last_error = "ACCESS_DENIED";
  EXPECT_EQ(rec::make_scan_retry_item(full).reason_code, "ACCESS_DENIED");
}

TEST(FtsStateTexts, StatusAndDiagnosticForms) {
  const std::pair<rec::FtsTaskStatus, const char*> all[] = {
      {rec::FtsTaskStatus::Pending, "pending"},         {rec::FtsTaskStatus::Processing, "processing"},
      {rec::FtsTaskStatus::Committing, "committing"},   {rec::FtsTaskStatus::Done, "done"},
      {rec::FtsTaskStatus::Failed, "failed"},           {rec::FtsTaskStatus::PendingDelete, "pending_delete"},
      {rec::FtsTaskStatus::ProcessingDelete, "processing_delete"}};
  for (auto [s, t] : all) {
    EXPECT_EQ(rec::task_status_text(s), t);
    EXPECT_EQ(rec::parse_task_status(t), s);
  }
  EXPECT_EQ(rec::parse_task_status("pending_"), std::nullopt);
  EXPECT_EQ(fmt::format("FTS_WORKER_LEASE_NOT_DISPATCH|file_id={}|status={}", 3, rec::FtsTaskStatus::ProcessingDelete),
            "FTS_WORKER_LEASE_NOT_DISPATCH|file_id=3|status=processing_delete");

  using K = rec::CommitSlotState::Kind;
  EXPECT_EQ(rec::diag_text(rec::CommitSlotState{K::Reclaimed, 7, rec::ReclaimCause::SessionDrain}),
            "Reclaimed { commit_id: 7, cause: SessionDrain }");
  EXPECT_EQ(rec::diag_text(rec::CommitSlotState{K::Running, 2}), "Running { commit_id: 2 }");
  EXPECT_EQ(rec::diag_text(rec::CommitTaskEnd{false, 4, {true, 12}}),
            "Finalized { commit_id: 4, outcome: Committed { docs: 12 } }");
  EXPECT_EQ(rec::diag_text(rec::CommitOutcome{false, 0, rec::FtsActorCallError::RecvFailed}), "Failed(RecvFailed)");
  EXPECT_EQ(rec::diag_text(rec::CommitTaskEnd{true, 4, {}}), "CancelledBeforeTakeover { commit_id: 4 }");
  EXPECT_EQ(rec::diag_text(rec::ExtractedTextKind::BinaryLike), "BinaryLike");
}

TEST(FtsStateTexts, WatcherPauseResumesOnLastRelease) {
  int pauses = 0, resumes = 0;
  rec::WatcherPause wp([&] { ++pauses; }, [&] { ++resumes; });
  {
    auto a = wp.pause();
    auto b = wp.pause();
    EXPECT_EQ(pauses, 1);
    a.release();
    EXPECT_EQ(resumes, 0);
    EXPECT_EQ(wp.depth(), 1u);
  }
  EXPECT_EQ(resumes, 1);
  wp.release();  // already 0: stays 0, nothing resumed
  EXPECT_EQ(wp.depth(), 0u);
  EXPECT_EQ(resumes, 1);
  rec::WatcherPause no_manager(nullptr, nullptr);
  { auto g = no_manager.pause(); }
  EXPECT_EQ(no_manager.depth(), 0u);
}

TEST(OcrRecords, BlocksReadAndWrite) {
  auto b = rec::read_ocr_blocks(
      R"([{"text":"Hi","confidence":1,"bbox":[[0,0],[1,0],[1,1],[0,1]],"line":3},["x",0.5,[[0,0],[0,0],[0,0],[0,0]]]])");
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].confidence, 1.0f);
  EXPECT_EQ(rec::write_ocr_blocks(*b),
            R"([{"text":"Hi","confidence":1.0,"bbox":[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0]]},)"
            R"({"text":"x","confidence":0.5,"bbox":[[0.0,0.0],[0.0,0.0],[0.0,0.0],[0.0,0.0]]}])");
  EXPECT_TRUE(rec::read_ocr_blocks("[]")->empty());

  struct C {
    const char* text;
    const char* error;
  };
  const C cases[] = {
      {R"({"text":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"text":"a","confidence":0.5,"bbox":[[0,0,9],[1,0,9],[1,1,9],[0,1,9]]}])",
       "trailing characters at line 1 column 44"},
      {R"([{"text":"a","confidence":0.5,"bbox":[[0,0],[1,0],[1,1]]}])",
       "invalid length 3, expected an array of length 4 at line 1 column 56"},
      {R"([{"text":"a","confidence":null,"bbox":[]}])", "invalid type: null, expected f32 at line 1 column 30"},
      {R"([{"text":"a","confidence":1,"bbox":"x"}])", "invalid type: string \"x\", expected an array of length 4 at line 1 column 38"},
      {R"([["a",1]])", "invalid length 2, expected struct OcrBlock with 3 elements at line 1 column 8"},
  };
  for (const C& c : cases) {
    auto r = rec::read_ocr_blocks(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // A non-finite confidence is written as null, and such a column no longer reads.
  rec::OcrBlock bad{"t", std::numeric_limits<float>::infinity(), {}};
  std::string w = rec::write_ocr_blocks({bad});
  EXPECT_NE(w.find(R"("confidence":null)"), std::string::npos);
  EXPECT_FALSE(rec::read_ocr_blocks(w).ok());
}

TEST(OcrRecords, ProjectionMapRecovery) {
  const std::string base = "intro outro";
  const std::string projected = "intro \n\n图像文字\n\nouttro";  // another text than the map's
  const std::string proj = "intro \n\n图像文字\n\noutro";
  rec::ProjectionMap map{tessaro_lib::support::hash::sha256_hex(base), tessaro_lib::support::hash::sha256_hex(proj),
                         {{6, 22, "unit-1"}}};
  auto back = rec::recover_base_text(proj, map);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, base);
  EXPECT_EQ(rec::write_projection_map(map),
            R"({"base_sha256":")" + map.base_sha256 + R"(","projected_sha256":")" + map.projected_sha256 +
                R"(","ranges":[{"start":6,"end":22,"source_id":"unit-1"}]})");
  auto reread = rec::read_projection_map(rec::write_projection_map(map).insert(1, R"("version":2,)"));
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(*reread, map);

  auto empty = rec::identity_projection_map("");
  EXPECT_EQ(empty.base_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(rec::recover_base_text("", empty).value_or("x"), "");

  struct C {
    std::vector<rec::ProjectionRange> ranges;
    const char* error;
  };
  auto with = [&](std::vector<rec::ProjectionRange> r) {
    rec::ProjectionMap m = map;
    m.ranges = std::move(r);
    return rec::recover_base_text(proj, m);
  };
  const std::size_t L = proj.size();
  EXPECT_EQ(with({{6, 9, "u"}}).error(), "invalid persisted range");    // ends inside a character
  EXPECT_EQ(with({{9, 12, "u"}}).error(), "invalid persisted range");   // starts inside a character
  EXPECT_EQ(with({{6, L + 1, "u"}}).error(), "invalid persisted range");
  EXPECT_EQ(with({{6, 5, "u"}}).error(), "invalid persisted range");
  EXPECT_EQ(with({{6, 10, "u"}, {8, 22, "v"}}).error(), "invalid persisted range");
  EXPECT_EQ(with({{6, 8, "u"}, {8, 22, "v"}}).value_or(""), base);  // adjacent ranges are fine
  EXPECT_EQ(with({{6, L, "u"}}).error(), "base digest mismatch");   // end at the text's length is valid
  EXPECT_EQ(rec::recover_base_text(projected, map).error(), "stored text changed");

  auto no_ranges = rec::read_projection_map(R"({"base_sha256":"a","projected_sha256":"a"})");
  ASSERT_FALSE(no_ranges.ok());
  EXPECT_EQ(no_ranges.error(), "missing field `ranges` at line 1 column 42");
}

TEST(OcrRecords, SourceLocationBudgetManifestAndCounters) {
  rec::OcrSourceLocation loc{"s1", "page:1", "", 0, {0, 0, 640, 480}, 90, true, false, std::nullopt};
  const std::string w = json::write(loc);
  EXPECT_EQ(w,
            R"({"source_id":"s1","location":"page:1","member":"","anchor":0,"crop":[0,0,640,480],"rotation":90,)"
            R"("flip_h":true,"flip_v":false,"source_error":null})");
  std::uint64_t budget = w.size();
  EXPECT_TRUE(rec::charge_source_location(loc, budget).ok());
  EXPECT_EQ(budget, 0u);
  budget = w.size() - 1;
  EXPECT_EQ(rec::charge_source_location(loc, budget).error(), "source manifest cache budget");

  auto m = rec::read_model_manifest(
      "{\n  \"package_version\": \"rapidocr-3.9.2-ppocrv6-small\",\n  \"license\": \"Apache-2.0\",\n"
      "  \"files\": [\n    {\"name\": \"rec.onnx\", \"url\": \"u\", \"sha256\": \"bb\"},\n"
      "    {\"name\": \"det.onnx\", \"url\": \"u\", \"sha256\": \"aa\"}\n  ]\n}\n");
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_NE(m->find("det.onnx"), nullptr);
  EXPECT_EQ(m->find("det.onnx")->sha256, "aa");
  EXPECT_EQ(m->find("dict.txt"), nullptr);
  auto bad = rec::read_model_manifest(R"({"package_version":"p","files":[{"name":"det.onnx"}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "missing field `sha256` at line 1 column 51");

  rec::OcrInstanceCounters c;
  c.count_created(0);
  c.count_created(0);
  c.release(0);
  c.count_created(5);  // any other kind byte counts as the shared detector
  auto s = c.snapshot();
  EXPECT_EQ(s.live, (std::array<std::uint64_t, 3>{1, 0, 1}));
  EXPECT_EQ(s.created, (std::array<std::uint64_t, 3>{2, 0, 1}));
  EXPECT_EQ(s.released, (std::array<std::uint64_t, 3>{1, 0, 0}));
  c.release(1);  // a release without a live instance does not wrap around
  EXPECT_EQ(c.snapshot().live[1], 0u);
}
