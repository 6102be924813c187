/*
 * Checks the pieces behind reading an index and the errors they give. The first tests work in
 * memory on field norm ids, their byte sections and the byte stream a term recorder leaves in an
 * arena. The last two write an index into a temporary directory, ask its readers for things the
 * schema does not provide, then spoil files on disk and reopen.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lumbra/arena/memory_arena.h"
#include "lumbra/src/common/log.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/segment_writer.h"
#include "lumbra/tests/test_util.h"

using namespace lumbra;

TEST(ReaderTest, FieldNormIds) {
  using fieldnorm::fieldnorm_to_id;
  // A count maps to the largest table entry not above it, so 41 falls back to id 40 while 42 is
  // exactly the entry of id 41. Counts past the last entry, 2013265944, stay at 255.
  const std::vector<std::pair<uint32_t, uint8_t>> cases = {{0, 0}, {40, 40}, {41, 40}, {42, 41}, {57, 48}, {4'000'000'000u, 255}};
  for (auto [count, id] : cases) EXPECT_EQ(fieldnorm_to_id(count), id) << count;
  EXPECT_EQ(fieldnorm::FIELD_NORMS_TABLE[128], 32792u);
  EXPECT_EQ(fieldnorm::FIELD_NORMS_TABLE[255], 2013265944u);

  auto b = Schema::builder();
  TextOptions t;
  t.indexing = TextFieldIndexing{};
  Field with = b.add_text_field("with", t);
  Field without = b.add_text_field("without", TextOptions{});
  Schema s = std::move(b).build();
  auto w = fieldnorm::FieldNormsWriter::for_schema(s);
  w.record(2, with, 7);
  w.record(2, without, 7);
  // Documents 0 and 1, skipped by the record calls, and document 3, added here, all hold 0. The
  // count 7 is small enough to be its own id.
  w.fill_up_to_max_doc(4);
  EXPECT_EQ(*w.buffer(with), (std::vector<uint8_t>{0, 0, 7, 0}));
  EXPECT_EQ(w.buffer(without), nullptr);
}

// A section shorter than a page is read from a copy, a longer one in place: either way every
// document's id is the section's, and a document past it reads 0.
TEST(ReaderTest, FieldNormSectionsReadTheSameCopiedOrInPlace) {
  constexpr size_t page = fieldnorm::FieldNormReader::kSpreadBelow;
  for (size_t len : {size_t{1}, page - 1, page, 3 * page + 5}) {
    std::vector<uint8_t> ids(len);
    // As 37 is odd, 256 neighbouring documents get 256 different ids, so a slightly shifted read
    // shows up. Document 7 gives 270, cut to 14.
    for (size_t d = 0; d < len; ++d) ids[d] = static_cast<uint8_t>(d * 37 + 11);
    const OwnedBytes bytes(ids);
    auto r = fieldnorm::FieldNormReader::open(FileSlice(bytes));
    ASSERT_TRUE(r.ok()) << len;
    EXPECT_EQ(r->num_docs(), len);
    for (size_t d = 0; d < len; ++d) ASSERT_EQ(r->fieldnorm_id(static_cast<uint32_t>(d)), ids[d]) << len << " doc " << d;
    EXPECT_EQ(r->fieldnorm_id(static_cast<uint32_t>(len)), 0) << len;
    const bool in_place = fieldnorm::FieldNormReader(OwnedBytes::borrowed(bytes.data(), bytes.len())).reads_same(*r);
    EXPECT_EQ(in_place, len >= page) << len;
  }
}

TEST(ReaderTest, RecorderBytesAndReplay) {
  // A term in document 3 at positions 0 and 4 and in document 10 at position 2.
  struct Case {
    RecordOption kind;
    std::vector<uint8_t> bytes;
  };
  // Each number ends with the high bit set on its last byte. Document ids are deltas: 3 gives
  // 0x83, then 10 - 3 = 7 gives 0x87. The frequency 2 follows its document as 0x82. Positions are
  // stored plus one, 0 as 0x81 and 4 as 0x85, which leaves 0x80 free to end the list.
  const std::vector<Case> cases = {{RecordOption::Basic, {0x83, 0x87}},
                                   {RecordOption::WithFreqs, {0x83, 0x82, 0x87}},
                                   {RecordOption::WithFreqsAndPositions, {0x83, 0x81, 0x85, 0x80, 0x87, 0x83}}};
  for (const Case& c : cases) {
    arena::MemoryArena a;
    indexer::Recorder r;
    r.start_doc(3, c.kind, a);
    r.add_position(0, c.kind, a);
    r.add_position(4, c.kind, a);
    r.end_doc(c.kind, a);
    // Document 10 is never ended, so the stream has no frequency or end mark for it.
    r.start_doc(10, c.kind, a);
    r.add_position(2, c.kind, a);
    std::vector<uint8_t> got;
    arena::expull_read_to_end(r.buffer, a, got);
    EXPECT_EQ(got, c.bytes) << int(c.kind);
    EXPECT_EQ(r.last_doc, 10u);
  }
}

TEST(ReaderTest, SegmentReaderFieldsAndDamagedFiles) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqs, false, "default"};
  Field text = b.add_text_field("body", body);
  Field stored_only = b.add_text_field("note", TextOptions{}.set_stored());
  Schema schema = std::move(b).build();
  auto index = index::Index::create_in_dir(dir.path(), schema).value();
  {
    auto w = std::move(index.writer(20'000'000).value());
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(w->add_document({{text, OwnedValue("word" + std::to_string(i % 3))}, {stored_only, OwnedValue("n")}}).ok());
    // Of the ten documents, 1, 4 and 7 hold word1, so seven stay alive.
    w->delete_term(Term::from_field_text(text, "word1"));
    ASSERT_TRUE(w->commit().ok());
  }
  auto s = index.reader().value()->searcher();
  auto& seg = *s->segment_readers().at(0);
  EXPECT_EQ(seg.num_docs(), 7u);

  std::vector<std::string> warnings;
  log::set_sink([&](log::Level l, std::string_view target, std::string_view m) {
    if (l == log::Level::Warn && target == "lumbra::index::segment_reader") warnings.emplace_back(m);
  });
  auto empty = seg.inverted_index(stored_only);
  // The sink refers to the local vector, so it must be removed before that vector goes away.
  log::set_sink(nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->terms().num_terms(), 0u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Field \"note\" does not seem indexed."}));
  // Both handles are alive during the comparison, so equal addresses mean that the second call
  // returned the cached object.
  EXPECT_EQ(seg.inverted_index(text).value().get(), seg.inverted_index(text).value().get());
  auto norms = seg.fieldnorms_reader(text);
  ASSERT_FALSE(norms.ok());
  EXPECT_NE(norms.error().display().find("Field norm not found for field \"body\""), std::string::npos);

  // A damaged delete file or postings file gives an error on opening, never a stop.
  const SegmentMeta& meta = seg.meta();
  for (SegmentComponent c : {SegmentComponent::Delete, SegmentComponent::Postings, SegmentComponent::Terms}) {
    auto path = dir.path() / meta.relative_path(c);
    auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size / 2);
    auto r = index.reader();
    EXPECT_FALSE(r.ok()) << int(c);
    // Growing the file back restores its length but not its lost half, so a size check alone could
    // not notice the damage.
    std::filesystem::resize_file(path, size);  // zero-filled: still refused by the footer check
    EXPECT_FALSE(index.reader().ok()) << int(c);
  }
}

TEST(ReaderTest, IndexHandleErrors) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  TextOptions body;
  body.indexing = TextFieldIndexing{};
  Field text = b.add_text_field("body", body);
  Field stored = b.add_text_field("note", TextOptions{}.set_stored());
  NumericOptions n;
  n.indexed = true;
  Field num = b.add_u64_field("num", n);
  TextOptions odd;
  // The tokenizer name is not checked when the index is created; it fails only once the analyzer
  // is looked up.
  odd.indexing = TextFieldIndexing{}.set_tokenizer("nope");
  Field missing = b.add_text_field("odd", odd);
  auto index = index::Index::create_in_dir(dir.path(), std::move(b).build()).value();
  EXPECT_TRUE(index.tokenizer_for_field(text).ok());
  EXPECT_EQ(index.tokenizer_for_field(num).error().display().find("\"num\" is not a text field.") != std::string::npos, true);
  EXPECT_NE(index.tokenizer_for_field(stored).error().display().find("No indexing options set for field"), std::string::npos);
  EXPECT_NE(index.tokenizer_for_field(missing).error().display().find("No Tokenizer found for field"), std::string::npos);
  // An unknown analyzer stops indexing with an error, not a crash.
  auto w = std::move(index.writer(20'000'000).value());
  // The document fills only the body field, whose tokenizer exists, yet the add fails because of
  // the odd field in the schema.
  EXPECT_FALSE(w->add_document({{text, OwnedValue("a")}}).ok());
  w.reset();

  // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk before
  // the index is opened.
  std::ofstream(dir.path() / "meta.json") << "{\"segments\": [";
  auto broken = index::Index::open_in_dir(dir.path());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), LumbraError::Kind::DataCorruption);
  EXPECT_NE(broken.error().display().find("Meta file cannot be deserialized. "), std::string::npos);
  // The byte 0xff cannot occur in UTF-8, so this is refused with its own message and not as broken
  // JSON.
  std::ofstream(dir.path() / "meta.json") << "\xff\xfe";
  EXPECT_NE(index::Index::open_in_dir(dir.path()).error().display().find("Meta file does not contain valid utf8 file."),
            std::string::npos);
}
