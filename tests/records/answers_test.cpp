#include <gtest/gtest.h>

#include <cmath>

#include "records/duplicates.h"
#include "records/preview.h"
#include "records/tuning.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

TEST(TuningRecords, DefaultsArrayFormAndNulls) {
  auto k = json::read<rec::KnowledgeConfig>("{}");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(json::write(*k),
            R"({"time_cluster_threshold_days":7,"ui_enabled":false,"auto_mining_enabled":false,)"
            R"("auto_reindex_enabled":false,"search_dictionary_integration_enabled":false})");
  auto c = json::read<rec::ContentRelatedConfig>(R"({"top_keywords":42,"min_total_scor":9})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(json::write(*c),
            R"({"min_matched_words":2,"min_total_score":3.0,"top_keywords":42,"idf_candidates":500,)"
            R"("max_doc_freq_ratio":0.02,"entity_bonus":3.0,"equivalent_doc_terms":1500.0})");
  auto n = json::read<rec::NameSearchConfig>("[0.5, 0.25]");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(json::write(*n),
            R"({"common_ext_weight_decay":0.5,"name_only_path_decay":0.25,"name_only_path_bonus":8.0,)"
            R"("name_only_path_overlapped_weight":0.6,"name_only_path_score_multiplier":0.6})");
  rec::NameSearchConfig nan;
  nan.name_only_path_bonus = std::nanf("");
  const std::string w = json::write(nan);
  EXPECT_NE(w.find(R"("name_only_path_bonus":null)"), std::string::npos);
  auto back = json::read<rec::NameSearchConfig>(w);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().substr(0, 36), "invalid type: null, expected f32 at ");
  EXPECT_FALSE(json::read<rec::KnowledgeConfig>(R"({"ui_enabled":1})").ok());
}

TEST(DuplicateRecords, Answers) {
  rec::DuplicateResultSummary none;
  EXPECT_EQ(json::write(none),
            R"({"result_id":null,"completed_at":null,"revision":0,"selection_revision":0,"group_count":0,)"
            R"("file_count":0,"reclaimable_size":0,"selected_count":0,"fully_selected_group_count":0})");
  rec::DuplicateGroupPage page;
  page.group_count = 3;
  EXPECT_EQ(json::write(page), R"({"items":[],"next_cursor":null,"group_count":3,"file_count":0,"reclaimable_size":0})");
  rec::DuplicateFilePage files{{{1, "/a/x.txt", "x.txt", "txt", 5, 10, 11, "text", true}}, rec::next_cursor_for(0, 50, true)};
  EXPECT_EQ(json::write(files),
            R"({"items":[{"id":1,"path":"/a/x.txt","filename":"x.txt","extension":"txt","size":5,"created_at":10,)"
            R"("modified_at":11,"icon_type":"text","selected":true}],"next_cursor":50})");
  rec::DuplicateDeleteResult del;
  del.summary.result_id = 4;
  EXPECT_EQ(json::write(del).substr(0, 66), R"({"deleted":0,"shortcut_created":0,"failed":0,"summary":{"result_id)");
  EXPECT_EQ(json::write(rec::DuplicateSelectionState{4, 1, 2, 3, 0}),
            R"({"result_id":4,"revision":1,"selection_revision":2,"selected_count":3,"fully_selected_group_count":0})");
  rec::DuplicateGroupItem g{"ab\"c", 10, 2, 10, "image", 7, "photo.jpg"};
  EXPECT_EQ(json::write(g),
            R"({"hash":"ab\"c","file_size":10,"file_count":2,"reclaimable_size":10,"icon_type":"image","original_file_id":7,"filename":"photo.jpg"})");
}

TEST(PreviewRecords, AnswersAndEnumTexts) {
  rec::PreviewDescriptor d;
  d.source = rec::PreviewSource::LocalPath;
  d.kind = rec::PreviewKind::Text;
  d.renderer = rec::PreviewRenderer::Text;
  d.confidence = rec::PreviewConfidence::Magic;
  d.size = 12;
  d.is_text_like = true;
  EXPECT_EQ(json::write(d),
            R"({"file_id":null,"source":"local_path","declared_ext":"","kind":"text","renderer":"text","mime":null,)"
            R"("detected_ext":null,"confidence":"magic","reason_code":"","size":12,"is_streamable":false,"is_text_like":true})");
  EXPECT_EQ(json::enum_text(rec::PreviewRenderer::OfficeWord), "office_word");
  EXPECT_EQ(json::enum_text(rec::PreviewRenderer::ArchiveList), "archive_list");
  EXPECT_EQ(json::enum_from_text<rec::PreviewKind>("unsupported"), rec::PreviewKind::Unsupported);
  EXPECT_EQ(json::enum_from_text<rec::PreviewConfidence>("unsupported"), rec::PreviewConfidence::Unsupported);
  EXPECT_EQ(json::enum_from_text<rec::PreviewKind>("pdf"), std::nullopt);  // a renderer, not a kind
  auto bad = json::read<rec::PreviewKind>(R"("Text")");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "unknown variant `Text`, expected one of `document`, `text`, `image`, `audio`, `video`, `archive`, "
            "`system`, `unsupported` at line 1 column 6");

  rec::ArchivePreview a;
  EXPECT_EQ(json::write(a), R"({"entries":[],"truncated":false,"inspected_entries":0,"total_entries":0,"reason_code":""})");
  a.entries.push_back({"dir/", 0, 0, true, false});
  EXPECT_EQ(json::write(a.entries), R"([{"name":"dir/","compressed_size":0,"uncompressed_size":0,"is_dir":true,"encrypted":false}])");
  EXPECT_EQ(json::write(rec::TextPreview{"hi", true, "UTF-8", "ok"}),
            R"({"content":"hi","truncated":true,"encoding":"UTF-8","reason_code":"ok"})");
}
