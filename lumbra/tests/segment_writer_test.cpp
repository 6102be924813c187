/*
 * Runs generated documents through the indexing path and checks the segments that come out. The
 * first test goes through an index writer and a commit, and compares the postings with plain maps
 * filled while the text is generated. The other two share a five-field schema and drive
 * SegmentWriter directly: create, add_document, then finalize, which consumes the writer. One of
 * them compares the reported key ranges with the dictionary read back, the other compares whole
 * files written with and without helper threads. The random generators have fixed seeds, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>

#include <map>
#include <random>
#include <thread>

#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/segment_writer.h"
#include "lumbra/src/indexer/write_out_help.h"
#include "lumbra/src/reader/segment_reader.h"
#include "lumbra/tests/test_util.h"

using namespace lumbra;

// Tokens are recorded in batches; long documents, tokens too long for a batch and several values of
// one field must still give every term its documents and positions in order.
TEST(SegmentWriterTest, BatchedRecordingKeepsPositions) {
  lumbra::testing::TempDir dir;
  auto b = Schema::builder();
  TextOptions ws;
  ws.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "whitespace"};
  const Field body = b.add_text_field("body", ws);
  TextOptions freqs;
  freqs.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  const Field tf = b.add_text_field("tf", freqs);
  auto index = index::Index::create_in_dir(dir.path(), std::move(b).build()).value();

  // term -> doc -> positions, built alongside.
  std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>> want;
  // Counts are enough here: the tf field records frequencies without positions.
  std::map<std::string, std::map<uint32_t, uint32_t>> want_tf;
  std::mt19937 rng(21);
  // Lengths run from 1 byte to 65530, six short of 2^16. None of the words contains a space, so
  // the whitespace tokenizer returns each one whole.
  const std::vector<std::string> words = {"a", "bb", "ccc", "dddd", std::string(3000, 'L'), std::string(5000, 'M'),
                                          std::string(65530, 'N')};
  {
    // One indexing thread keeps the documents in one segment in the order they are added, so that
    // the loop number d can serve as the expected document id.
    auto w = std::move(index.writer_with_num_threads(1, 50'000'000).value());
    for (uint32_t d = 0; d < 40; ++d) {
      StoredDoc doc;
      uint32_t pos = 0;
      for (int v = 0; v < 2; ++v) {  // two values: the second continues after a gap
        std::string text;
        // Gives 1 to 300 words, so a value is never empty.
        const size_t n = 1 + rng() % 300;
        for (size_t i = 0; i < n; ++i) {
          const std::string& word = words[rng() % words.size()];
          text += word + " ";
          want[word][d].push_back(pos++);
        }
        // Leaves one position unused between the values. If the first value has three words at 0,
        // 1 and 2, pos goes from 3 to 4 and the second value starts at 4.
        pos += 1;
        doc.push_back({body, OwnedValue(text)});
      }
      std::string short_text;
      // Seventy draws from nine words make at least one word occur eight times or more in each
      // document, so frequencies above one are surely tested.
      for (int i = 0; i < 70; ++i) {
        const std::string word = "w" + std::to_string(rng() % 9);
        short_text += word + ",";
        ++want_tf[word][d];
      }
      doc.push_back({tf, OwnedValue(short_text)});
      ASSERT_TRUE(w->add_document(doc).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }
  auto s = index.reader().value()->searcher();
  // Document ids count from zero within a segment, so the comparison with d below holds only for a
  // single segment.
  ASSERT_EQ(s->segment_readers().size(), 1u);
  auto inv = s->segment_readers()[0]->inverted_index(body).value();
  for (const auto& [word, docs] : want) {
    auto p = inv->read_postings(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(word.data()), word.size()),
                                RecordOption::WithFreqsAndPositions);
    // Prints the length and not the word, which may be 65530 characters long.
    ASSERT_TRUE(p.ok() && p->has_value()) << word.size();
    std::vector<uint32_t> got;
    // The map yields documents in ascending order, the order in which postings are walked, so a
    // skipped or surplus document shows up as a wrong id.
    for (const auto& [d, positions] : docs) {
      ASSERT_EQ((*p)->doc(), d) << word.size();
      got.clear();
      (*p)->positions_with_offset(0, got);
      EXPECT_EQ(got, positions) << word.size() << " in doc " << d;
      (*p)->advance();
    }
    // After one advance per expected document the cursor must be at the end; this catches extra
    // documents at the tail.
    EXPECT_EQ((*p)->doc(), postings::DOC_END);
  }
  auto inv_tf = s->segment_readers()[0]->inverted_index(tf).value();
  for (const auto& [word, docs] : want_tf) {
    auto p = inv_tf->read_postings(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(word.data()), word.size()),
                                   RecordOption::WithFreqs);
    ASSERT_TRUE(p.ok() && p->has_value()) << word;
    for (const auto& [d, n] : docs) {
      ASSERT_EQ((*p)->doc(), d) << word;
      EXPECT_EQ((*p)->term_freq(), n) << word << " in doc " << d;
      (*p)->advance();
    }
    EXPECT_EQ((*p)->doc(), postings::DOC_END);
  }
}

namespace {
// A keyword, text with positions, text with frequencies only, an indexed number, and text that
// no document fills.
struct KindsOfFields {
  // The tests unpack this struct with structured bindings, which go by declaration order.
  // Reordering the members would silently swap fields there.
  Field id, body, tf, num, unused;
};
// Fills f while registering the fields, so callers must copy the handles out only after this
// returns.
index::Index index_with_kinds_of_fields(const std::filesystem::path& dir, KindsOfFields& f) {
  auto b = Schema::builder();
  f.id = b.add_text_field("id", TextOptions::keyword());
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  f.body = b.add_text_field("body", text);
  TextOptions freqs;
  freqs.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  f.tf = b.add_text_field("tf", freqs);
  NumericOptions indexed;
  indexed.indexed = true;
  f.num = b.add_u64_field("num", indexed);
  // Has the same options as body, so only the lack of text sets it apart.
  f.unused = b.add_text_field("unused", text);
  return index::Index::create_in_dir(dir, std::move(b).build()).value();
}
}  // namespace

// The key range the writer reports for each field is the one its written dictionary holds, and
// it tells the first document holding a term.
TEST(SegmentWriterTest, ReportsTheTermRangesItWritesAndWhereATermFirstOccurs) {
  lumbra::testing::TempDir dir;
  KindsOfFields fields;
  auto index = index_with_kinds_of_fields(dir.path(), fields);
  const auto [id, body, tf, num, unused] = fields;
  const SegmentMeta meta = index.new_segment_meta();
  auto w = indexer::SegmentWriter::create(index.directory(), meta.id(), index.schema(), index.tokenizers(),
                                          index.settings(), 20'000'000)
               .value();
  // Documents 0, 1 and 2 get the keys k300, k7 and k12000. Neither insertion order nor numeric
  // order matches the byte order of the keys.
  for (uint64_t n : {300, 7, 12000}) {
    const std::string key = "k" + std::to_string(n);
    ASSERT_TRUE(w->add_document({{id, OwnedValue(key)}, {body, OwnedValue("Zebra apple " + key)}, {num, OwnedValue(n)}}).ok());
  }
  // A key longer than the lookup builds on the stack, as a deep path is.
  const std::string long_id = "k9/" + std::string(400, 'p');
  // This is document 3 and has only an id, a key of 403 bytes.
  ASSERT_TRUE(w->add_document({{id, OwnedValue(long_id)}}).ok());
  using First = std::optional<uint32_t>;
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(id, "k300")), First(0));
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(id, "k7")), First(1));
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(body, "k12000")), First(2));
  // The word is in documents 0, 1 and 2; the lowest id is expected.
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(body, "zebra")), First(0));
  EXPECT_EQ(w->first_doc_holding(Term::from_field_u64(num, 12000)), First(2));
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(id, long_id)), First(3));
  // A key one byte short of a stored one must not match, nor must k30 below, which is a prefix of
  // k300.
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(id, long_id.substr(0, long_id.size() - 1))), std::nullopt);
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(id, "k30")), std::nullopt);
  // The lookup takes the term as given, while the default tokenizer lowercased the indexed text.
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(body, "Zebra")), std::nullopt);
  EXPECT_EQ(w->first_doc_holding(Term::from_field_u64(num, 8)), std::nullopt);
  // The word exists in body, so this shows that a lookup stays within its own field.
  EXPECT_EQ(w->first_doc_holding(Term::from_field_text(unused, "apple")), std::nullopt);

  // The lookups above have to come first, since finalize consumes the writer.
  auto ranges = std::move(*w).finalize().value();
  w.reset();
  // The metadata was made before documents were added, so the count is supplied now: three from
  // the loop and the one with the long key.
  auto rd = reader::SegmentReader::open(index.directory(), meta.with_max_doc(4), index.schema()).value();
  std::map<Field, indexer::FieldTermRange> by_field;
  for (auto& r : ranges) by_field[r.field] = r;
  // Fields without terms are reported too, marked as empty. Here those are unused and tf, which no
  // document in this test fills.
  ASSERT_EQ(by_field.size(), 5u);
  for (Field f : {id, body, tf, num, unused}) {
    SCOPED_TRACE(f);
    const termdict::TermDictionary& dict = rd->inverted_index(f).value()->terms();
    const indexer::FieldTermRange& r = by_field.at(f);
    ASSERT_EQ(r.empty, dict.num_terms() == 0);
    // Without terms there is no first or last key to compare, and front() on an empty vector would
    // be undefined.
    if (r.empty) continue;
    std::vector<std::vector<uint8_t>> keys;
    auto it = dict.range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded());
    while (auto e = it.next()) keys.emplace_back(e->first.begin(), e->first.end());
    EXPECT_EQ(r.min, keys.front());
    EXPECT_EQ(r.max, keys.back());
  }
  EXPECT_TRUE(by_field.at(unused).empty);
  // Keys compare as bytes: k12000 sorts before k300 and k7 because '1' is less than '3' and '7'.
  EXPECT_EQ(by_field.at(id).min, std::vector<uint8_t>({'k', '1', '2', '0', '0', '0'}));
}

// A segment written out with idle threads encoding runs of its terms has the same files, byte for
// byte, as one written out by its own thread alone: every field kind the runs take, lists longer
// than a block, and positions across block ends. So has one whose helper failed after encoding a
// run whole: the run is encoded again by the segment's thread, with nothing of the first try.
TEST(SegmentWriterTest, HelpedWriteOutWritesTheSameFiles) {
  lumbra::testing::TempDir dir;
  KindsOfFields fields;
  auto index = index_with_kinds_of_fields(dir.path(), fields);
  const auto [id, body, tf, num, unused] = fields;

  std::vector<StoredDoc> docs;
  std::mt19937 rng(58);
  for (uint32_t d = 0; d < 3000; ++d) {
    std::string words = "common";
    // The first 20 words come from 50 choices, about 1200 occurrences each over 3000 documents;
    // the other 20 come from 30000, mostly giving very short lists. With "common" in each
    // document, both long and short lists are covered.
    for (int i = 0; i < 40; ++i) words += " w" + std::to_string(rng() % (i < 20 ? 50 : 30000));
    docs.push_back({{id, OwnedValue("doc" + std::to_string(d))},
                    {body, OwnedValue(words)},
                    {tf, OwnedValue(words)},
                    {num, OwnedValue(uint64_t{rng() % 5000})}});
  }
  // Writes the same documents as a new segment in the same directory and returns its id, the stem
  // of its file names. A null help leaves the work to the calling thread.
  auto write = [&](indexer::WriteOutHelp* help) {
    const SegmentMeta meta = index.new_segment_meta();
    auto w = indexer::SegmentWriter::create(index.directory(), meta.id(), index.schema(), index.tokenizers(),
                                            index.settings(), 60'000'000)
                 .value();
    // EXPECT is needed here: gtest's ASSERT macros return without a value, which does not compile
    // in a lambda returning a string.
    for (const StoredDoc& doc : docs) EXPECT_TRUE(w->add_document(doc).ok());
    // An exception leaving this lambda would unwind helped_write while its threads are still
    // joinable, and destroying those ends the process.
    try {
      EXPECT_TRUE(std::move(*w).finalize(help).ok());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    return meta.id().uuid_string();
  };
  const std::string alone = write(nullptr);
  const std::thread::id owner = std::this_thread::get_id();
  auto helped_write = [&](bool fail_once) {
    std::atomic<int> on_helpers{0};
    std::atomic<bool> failed{false};
    // Wraps the encoding of run k, on whichever thread takes it, so the test can count helpers and
    // inject a failure.
    indexer::WriteOutHelp help([&](size_t k, const std::function<void(size_t)>& encode) {
      // The owner could otherwise finish the runs before a helper wakes. The wait is bounded at
      // 2000 sleeps of 1 ms, so if no helper comes the count check below fails instead of the test
      // hanging.
      if (std::this_thread::get_id() == owner) {
        // Until a helper has taken a run, so that one surely does.
        for (int i = 0; i < 2000 && on_helpers.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        encode(k);
        return;
      }
      // Counted before encoding, so the owner stops waiting as soon as a helper has started.
      on_helpers.fetch_add(1);
      encode(k);
      // Thrown after the run is fully encoded, so leftover output would show as a difference in
      // the files. The exchange lets just one helper throw.
      if (fail_once && !failed.exchange(true)) throw std::bad_alloc();
    });
    // A plain bool shared between threads: it is read in the predicate given to help_until and set
    // through help.update, and relies on help to synchronize the two.
    bool done = false;
    std::vector<std::thread> helpers;
    for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { help.help_until([&] { return done; }); });
    const std::string id = write(&help);
    // Must come before the joins, since the helpers stay in help_until until the predicate holds.
    help.update([&] { done = true; });
    for (auto& t : helpers) t.join();
    EXPECT_GT(on_helpers.load(), 0);
    EXPECT_EQ(failed.load(), fail_once);
    return id;
  };
  for (const bool fail_once : {false, true}) {
    SCOPED_TRACE(fail_once ? "a helper failed once" : "helped");
    const std::string helped = helped_write(fail_once);
    for (const char* ext : {".term", ".idx", ".pos", ".fieldnorm", ".fast", ".store"}) {
      SCOPED_TRACE(ext);
      const std::string a = lumbra::testing::read_file(dir.path() / (alone + ext));
      // Keeps two empty files from passing as equal.
      EXPECT_GT(a.size(), 0u);
      EXPECT_TRUE(a == lumbra::testing::read_file(dir.path() / (helped + ext)));
    }
  }
}
