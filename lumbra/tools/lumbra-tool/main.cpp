// lumbra-tool: create an index, add files, inspect terms and postings, find documents.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lumbra/base/utf8.h"
#include "lumbra/src/collector/top_docs.h"
#include "lumbra/src/core/query_text.h"
#include "lumbra/src/core/search.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/query/segment_reader_view.h"

using namespace lumbra;
using lumbra::index::Index;
namespace fs = std::filesystem;

namespace {

// Parses one command line, runs the command on the index folder given after it, and returns the
// process's exit code. main picks the cmd_ function, which opens the index itself; library
// failures mostly end the process inside must. The adding commands go through replace_document,
// then commit, wait for merges and read the segment count again. The reading commands take a
// searcher and work segment by segment, so a document is named by a segment's position and a
// number within it. The field names set in tool_schema are looked up again by the other commands,
// so both sides must change together.
int usage() {
  std::cerr << "usage:\n"
               "  lumbra-tool create DIR\n"
               "  lumbra-tool add DIR [--threads N] [--budget MB] [--no-merge] PATH...\n"
               "                                     index the text files under each PATH (read by one\n"
               "                                     thread, indexed by N within MB of memory, 200 by\n"
               "                                     default), commit, and wait for the merges it starts\n"
               "  lumbra-tool add-names DIR COUNT [--commit-every N] [--threads N] [--budget MB] [--no-merge]\n"
               "                                     add COUNT short file-name documents, each replacing\n"
               "                                     its path's document, committing every N (1000); print\n"
               "                                     the committed segments as it goes\n"
               "  lumbra-tool delete DIR PATH        delete the document of a file path, then commit\n"
               "  lumbra-tool stats DIR [--memory]   segments and size; --memory: files by kind and the\n"
               "                                     memory a searcher over them takes\n"
               "  lumbra-tool merge DIR              merge every segment into one, then commit\n"
               "  lumbra-tool terms DIR FIELD [LIMIT]\n"
               "  lumbra-tool postings DIR FIELD TERM\n"
               "  lumbra-tool query DIR [--or|--phrase] [--fuzzy N] [--limit N] [--repeat N] [--gap-us N]\n"
               "                   [--search-threads N] WORD...\n"
               "                                     best documents by BM25: every word (default), any word,\n"
               "                                     or the words as a phrase; --repeat: search N times more\n"
               "                                     and print each run's time (and the first search's, with\n"
               "                                     its page faults), --gap-us: N us idle before each;\n"
               "                                     --search-threads N > 1 (at most 256): segments collected\n"
               "                                     by N threads and the caller (default: in order)\n";
  // 2 stands for a wrong command line, 1 for an operation that failed; main hands this value on as
  // the exit code.
  return 2;
}

// Only the create command calls this; the others read the schema back from the opened index. The
// path is a keyword so that a delete by term can match a whole path, and it is stored so that
// results can show it.
Schema tool_schema() {
  auto b = Schema::builder();
  TextOptions path = TextOptions::keyword();
  path.stored = true;
  b.add_text_field("path", path);
  TextOptions body;
  // Phrase queries need the word positions, and cmd_postings prints them.
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_text_field("body", body);
  NumericOptions size;
  size.indexed = true;
  size.stored = true;
  size.fast = true;
  b.add_u64_field("size", size);
  return std::move(b).build();
}

template <class T>
T must(LResult<T> r, const char* what) {
  // Ends the process on an error, so callers can use the value without a check. std::exit does not
  // unwind the stack: the destructors of the callers' locals, an open writer among them, do not
  // run.
  if (!r.ok()) {
    std::cerr << "error: " << what << ": " << r.error().display() << "\n";
    std::exit(1);
  }
  // r is this function's own copy, so its value is moved out; that also lets types through that
  // cannot be copied.
  return std::move(r).value();
}

// Gives the first string held under the field and passes over values of other types. With none it
// returns an empty string, which a caller cannot tell from a stored empty one.
std::string stored_text(const StoredDoc& d, Field f) {
  for (auto& [k, v] : d)
    if (k == f)
      if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  return {};
}

// A whole number of at least min; a usage error otherwise.
unsigned long whole_number(const std::string& what, const std::string& a, unsigned long min) {
  unsigned long n = 0;
  // from_chars takes no leading blank or sign, so " 5", "+5" and "-5" are all refused, and a
  // number too large for the type comes back as an error instead of wrapping.
  auto r = std::from_chars(a.data(), a.data() + a.size(), n);
  // The pointer check refuses trailing text: "12x" parses as 12 but stops before the x, short of
  // the end.
  if (r.ec != std::errc() || r.ptr != a.data() + a.size() || n < min) {
    std::cerr << "error: " << what << " needs a number" << (min ? " of at least " + std::to_string(min) : "") << ", not \""
              << a << "\"\n";
    std::exit(2);
  }
  return n;
}

// The number after a flag, whole and in range; a usage error otherwise.
unsigned long flag_number(const std::vector<std::string>& args, size_t& i, unsigned long min) {
  // Bound to the element, not to the index, so it still names the flag after i has moved on.
  const std::string& flag = args[i];
  if (i + 1 >= args.size()) {
    std::cerr << "error: " << flag << " needs a number\n";
    std::exit(2);
  }
  // Moves the caller's i onto the number, so that the caller's loop goes on behind it. In
  // "--threads 4 docs", i goes from 0 to 1 here and the loop then takes "docs" at 2.
  return whole_number(flag, args[++i], min);
}

// The field handles, looked up once for a run instead of by name for every document.
struct DocFields {
  Field path, body, size;
};
// The schema must have all three names, as one built by tool_schema does.
DocFields doc_fields(const Schema& s) { return {*s.get_field("path"), *s.get_field("body"), *s.get_field("size")}; }

// The document of a path, replacing the one the path had.
void replace_document(index::IndexWriter& writer, const DocFields& f, std::string key, std::string body, uint64_t size) {
  // Comes before the move of key below, which would leave nothing reliable to build the term from.
  // Coming before the add as well, it is aimed at the path's earlier document and not at the new
  // one.
  writer.delete_term(Term::from_field_text(f.path, key));
  // Built in place: a braced list would copy the text.
  StoredDoc d;
  d.reserve(3);
  d.emplace_back(f.path, OwnedValue(std::move(key)));
  d.emplace_back(f.body, OwnedValue(std::move(body)));
  // cmd_add passes the file's byte count here, cmd_add_names the running number of the name.
  d.emplace_back(f.size, OwnedValue(size));
  must(writer.add_document(std::move(d)), "add document");
}

// The bytes of a file in one sized read; false when it cannot be opened or read, or holds fewer
// bytes than its size said. Plain calls: this thread feeds every indexing thread, and a stream
// added a buffer, two seeks and, for files smaller than its buffer, a second copy of every byte.
bool read_whole_file(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Failures are kept in ok instead of returning at once, so that every path from here reaches the
  // close.
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    // A reported size of 0 gives an empty text and a true result without a read, so a file that
    // has content but reports no size, as many under /proc do, counts as empty.
    text.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    for (size_t got = 0; ok && got < text.size();) {
      // A read may return fewer bytes than asked, so each round goes on behind what has arrived.
      // Bytes appended after the fstat are not read.
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      // A signal interrupted the read before it got any data; ok is still true and got unchanged,
      // so the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes before the full size means that the file has shrunk: with 1000 expected, reads
      // of 600 and then 0 give false.
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  // On false the text may hold a part of the file or zero bytes from the resize, so a caller must
  // not use it.
  return ok;
}

// Flags may stand before, between or after the paths, and an argument that is not a known flag
// counts as a path. The clock covers the walk and the commit; the merges are timed apart.
int cmd_add(const fs::path& dir, const std::vector<std::string>& args) {
  // --threads: indexing threads of the writer; one thread reads the files and feeds them.
  // --budget: the writer's memory in MB, shared by its threads.
  size_t threads = 1;
  uint64_t budget_mb = 200;
  std::vector<std::string> paths;
  bool merge = true;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-merge") merge = false;
    else if (args[i] == "--threads") threads = flag_number(args, i, 1);
    else if (args[i] == "--budget") budget_mb = flag_number(args, i, 0);
    else paths.push_back(args[i]);
  }
  // Checked before the index is opened, so a call without paths gets no writer.
  if (paths.empty()) return usage();
  Index idx = must(Index::open_in_dir(dir), "open");
  const DocFields fields = doc_fields(idx.schema());
  // Keeps the product with 1'000'000 within 64 bits. The cap is 18446744073709; a larger number
  // would wrap round to some unrelated, perhaps tiny, budget.
  if (budget_mb > UINT64_MAX / 1'000'000) budget_mb = UINT64_MAX / 1'000'000;
  auto writer = must(idx.writer_with_num_threads(threads, budget_mb * 1'000'000), "writer");
  // Set before the first document goes in, so that the policy is in force when the commit looks
  // for merges to start.
  if (!merge) writer->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  uint64_t docs = 0, bytes = 0, skipped = 0;
  // The working folder, taken once: asking for it made a system call of every file's key.
  std::optional<fs::path> cwd;
  // Indexes one file under its absolute, normalized path. A file that cannot be read or is not
  // UTF-8 is only counted, and because replace_document is not reached, a document the path
  // already had stays in the index.
  auto add_file = [&](const fs::path& p) {
    std::string text;
    if (!read_whole_file(p.c_str(), text) || !is_valid_utf8(text)) {
      ++skipped;
      return;
    }
    // Taken now because the text is moved away below.
    const uint64_t size = text.size();
    if (!p.is_absolute() && !cwd) cwd = fs::current_path();
    // The key must come out the same however the file was named: from /w, both "./a.txt" and
    // "/w/b/../a.txt" give "/w/a.txt", so a second add replaces the first. The normalizing works
    // on the text alone and resolves no symbolic links. The delete command in main builds its key
    // to match, so the two must change together.
    std::string key = (p.is_absolute() ? p : *cwd / p).lexically_normal().string();
    replace_document(*writer, fields, std::move(key), std::move(text), size);
    bytes += size;
    ++docs;
  };
  auto t0 = std::chrono::steady_clock::now();
  // Files are added as the walk finds them: a list of every path first would grow with the corpus.
  for (const std::string& a : paths) {
    std::error_code ec;
    if (fs::is_directory(a, ec)) {
      // Folders that may not be read are passed over, and links to folders are not followed, which
      // is the iterator's default.
      for (auto it = fs::recursive_directory_iterator(a, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The test follows symbolic links, so a link to a regular file is added under the link's
        // own path.
        if (it->is_regular_file(ec)) add_file(it->path());
      }
    } else if (fs::is_regular_file(a, ec)) {
      add_file(a);
    } else {
      std::cerr << "skipping " << a << ": not a file or folder\n";
    }
  }
  const Opstamp stamp = must(writer->commit(), "commit");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The process's CPU up to the commit, every thread's: the merges the commit starts run after it
  // and are not the adding's work.
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  // User and system time together, with the microseconds brought to seconds. It can exceed the
  // elapsed time: four threads busy for 2 s come to about 8 s.
  const double cpu = used.ru_utime.tv_sec + used.ru_stime.tv_sec + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  std::printf("added %llu documents (%.1f MB) in %.2f s: %.1f docs/s, %.2f MB/s; skipped %llu; opstamp %llu; cpu %.2f s\n",
              (unsigned long long)docs, bytes / 1e6, secs, docs / secs, bytes / 1e6 / secs, (unsigned long long)skipped,
              (unsigned long long)stamp, cpu);
  // The merges the commit started finish before the writer goes: dropped, they would leave every
  // small segment for the searches to visit.
  auto t1 = std::chrono::steady_clock::now();
  writer->wait_merging_threads();
  // Read again after the wait, so the number is that of the segments left by the merges.
  const size_t segments = must(idx.load_metas(), "meta").segments.size();
  std::printf("merges done in %.2f s; %zu segments\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), segments);
  return 0;
}

// Names as a home folder has them: a few words, a number now and then, an extension.
std::string synthetic_name(uint64_t i) {
  static const char* const kWords[] = {"report", "draft",  "invoice", "photo",  "holiday", "notes",  "budget",
                                       "scan",   "letter", "final",   "backup", "project", "summer", "meeting",
                                       "resume", "plan",   "chapter", "review", "contract", "old"};
  static const char* const kExt[] = {".txt", ".pdf", ".jpg", ".docx", ".md", ".png", ".xlsx", ".cpp"};
  // The state depends on i alone, so every run gives the same name for the same number. The 1
  // keeps i = 0 from starting at zero, a state that the steps below would never leave.
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return x;
  };
  // The 20 here and the 8 at the end are the lengths of the two tables and must change with them.
  // Each call of next moves the state on, so adding, dropping or reordering a draw changes the
  // names.
  std::string name = kWords[next() % 20];
  // None, one or two further words, so a name has one to three.
  const uint64_t extra = next() % 3;
  for (uint64_t k = 0; k < extra; ++k) name += std::string("_") + kWords[next() % 20];
  if (next() % 2) name += " " + std::to_string(next() % 3000);
  return name + kExt[next() % 8];
}

// The program's pattern for a large home folder: every file replaces its path's document, and
// a commit follows every batch.
int cmd_add_names(const fs::path& dir, const std::vector<std::string>& args) {
  size_t threads = 1;
  uint64_t budget_mb = 96, every = 1000, count = 0;
  bool have_count = false, merge = true;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-merge") merge = false;
    else if (args[i] == "--threads") threads = flag_number(args, i, 1);
    else if (args[i] == "--budget") budget_mb = flag_number(args, i, 0);
    else if (args[i] == "--commit-every") every = flag_number(args, i, 1);
    else if (!have_count) {
      // The first argument that is not a flag is the count, and a second one leads to the usage
      // text. The minimum of 1 matters further down: it ensures at least one commit, and so at
      // least one time to report.
      count = whole_number("COUNT", args[i], 1);
      have_count = true;
    } else return usage();
  }
  if (!have_count) return usage();
  Index idx = must(Index::open_in_dir(dir), "open");
  const DocFields fields = doc_fields(idx.schema());
  if (budget_mb > UINT64_MAX / 1'000'000) budget_mb = UINT64_MAX / 1'000'000;
  auto writer = must(idx.writer_with_num_threads(threads, budget_mb * 1'000'000), "writer");
  // Without merges the count only grows: what a commit costs against the count shows.
  if (!merge) writer->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
  // The highest segment count seen just after a commit; merges running between two commits can
  // pass through other counts unseen.
  size_t most = 0;
  std::vector<double> commit_ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  double next_print = 0;
  for (uint64_t i = 0; i < count; ++i) {
    std::string name = synthetic_name(i);
    // The key contains i, so no two documents of one run share a path. Replacing shows when the
    // command runs again on the same index, since the same i gives the same name and key. For i =
    // 1000 the folder is folder3, as 1000 % 997 is 3.
    std::string key = "/home/user/folder" + std::to_string(i % 997) + "/" + std::to_string(i) + "/" + name;
    // The bare name becomes the body, so its words can be searched. The key was built from it
    // first, because the name is moved away here.
    replace_document(*writer, fields, std::move(key), std::move(name), i);
    // The second test commits the remainder: with a count of 2500 and batches of 1000, commits
    // follow documents 1000, 2000 and 2500.
    if ((i + 1) % every == 0 || i + 1 == count) {
      const double c0 = since();
      must(writer->commit(), "commit");
      commit_ms.push_back((since() - c0) * 1e3);
      const size_t segments = must(idx.load_metas(), "meta").segments.size();
      most = std::max(most, segments);
      // Prints about once a second at most, however fast the commits are. The first commit prints
      // because next_print starts at 0, and the last one in any case.
      if (since() >= next_print || i + 1 == count) {
        std::printf("at %.1f s: %llu documents, %zu segments committed, last commit %.1f ms\n", since(),
                    (unsigned long long)(i + 1), segments, commit_ms.back());
        next_print = since() + 1.0;
      }
    }
  }
  const double secs = since();
  std::sort(commit_ms.begin(), commit_ms.end());
  // Needs the sorted list above and at least one entry in it. With 10 commits, p50 reads index 5
  // and p99 index 9; the min keeps the index inside the list.
  auto at = [&](double p) { return commit_ms[std::min(commit_ms.size() - 1, static_cast<size_t>(commit_ms.size() * p))]; };
  std::printf("added %llu names in %.2f s with %zu commits (p50 %.1f ms, p99 %.1f ms, max %.1f ms); at most %zu "
              "segments committed\n",
              (unsigned long long)count, secs, commit_ms.size(), at(0.5), at(0.99), commit_ms.back(), most);
  auto t1 = std::chrono::steady_clock::now();
  writer->wait_merging_threads();
  std::printf("merges done in %.2f s; %zu segments\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(),
              must(idx.load_metas(), "meta").segments.size());
  return 0;
}

// "VmRSS" or "VmHWM" of this process in kB, 0 when unknown.
uint64_t proc_status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the whole key match and not just the start of a longer one. strtoull skips the
  // blanks before the number and stops at the unit. Where the file cannot be opened the loop does
  // not run and the result is 0.
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

int cmd_stats(const fs::path& dir, const std::vector<std::string>& args) {
  const bool memory = !args.empty() && args[0] == "--memory";
  if (!args.empty() && !memory) return usage();
  // Has to be read before the index is opened, as it is the base that the searcher's memory is
  // measured from.
  const uint64_t rss_before = proc_status_kb("VmRSS");
  Index idx = must(Index::open_in_dir(dir), "open");
  auto reader = must(idx.reader(), "reader");
  auto s = reader->searcher();
  std::printf("opstamp %llu, %zu segments, %llu documents\n", (unsigned long long)s->opstamp(), s->segment_readers().size(),
              (unsigned long long)s->num_docs());
  for (auto& seg : s->segment_readers())
    std::printf("  %s max_doc %u deleted %u\n", seg->segment_id().uuid_string().c_str(), seg->max_doc(), seg->num_deleted_docs());
  uint64_t total = 0;
  std::map<std::string, uint64_t> by_kind;
  // Counts the files directly in the folder and does not go into subfolders. The kind is the
  // extension with its dot; files without one share the empty key, printed as "(none)".
  for (auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    total += e.file_size();
    by_kind[e.path().extension().string()] += e.file_size();
  }
  std::printf("index size %.2f MB\n", total / 1e6);
  if (memory) {
    // What the files of each kind take, and what holding a searcher over them costs this process.
    for (auto& [kind, bytes] : by_kind)
      std::printf("  files %-10s %8.2f MB\n", kind.empty() ? "(none)" : kind.c_str(), bytes / 1e6);
    // Read while s still holds the searcher. The min in the subtraction below keeps the unsigned
    // difference from wrapping if the resident size fell meanwhile: 10000 kB before and 9000 after
    // print as 0.
    const uint64_t rss_open = proc_status_kb("VmRSS");
    std::printf("memory: %.1f MB resident before opening, %.1f MB with the searcher open (%.1f MB for %zu segments), "
                "peak %.1f MB\n",
                rss_before / 1e3, rss_open / 1e3, (rss_open - std::min(rss_open, rss_before)) / 1e3,
                s->segment_readers().size(), proc_status_kb("VmHWM") / 1e3);
  }
  return 0;
}

int cmd_merge(const fs::path& dir) {
  Index idx = must(Index::open_in_dir(dir), "open");
  const size_t before = must(idx.load_metas(), "meta").segments.size();
  auto t0 = std::chrono::steady_clock::now();
  // One indexing thread is enough, since this command adds no documents.
  auto writer = must(idx.writer_with_num_threads(1, 50'000'000), "writer");
  must(writer->merge_all(), "merge");
  // The wait comes before the garbage collection, so that files which a running merge still reads
  // are no longer needed when the cleaning starts.
  writer->wait_merging_threads();
  must(writer->garbage_collect_files().wait(), "garbage collection");
  // The writer goes before the clock is read, so the time includes its closing.
  writer.reset();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t after = must(idx.load_metas(), "meta").segments.size();
  std::printf("merged %zu segments into %zu in %.2f s\n", before, after, secs);
  return 0;
}

int cmd_terms(const fs::path& dir, const std::string& field, size_t limit) {
  Index idx = must(Index::open_in_dir(dir), "open");
  Field f = must(idx.schema().get_field(field), "field");
  auto s = must(idx.reader(), "reader")->searcher();
  // A term may occur in several segments, so the counts are added up over all of them before
  // printing: 4, 1 and 2 documents in three segments show as 7. The map also gives the output its
  // byte order.
  std::map<std::string, uint64_t> dfs;
  for (auto& seg : s->segment_readers()) {
    auto inv = must(seg->inverted_index(f), "inverted index");
    // Without a bound at either end, the range covers the segment's whole dictionary for the
    // field.
    auto st = inv->terms().range(automata::KeyBound::unbounded(), automata::KeyBound::unbounded());
    while (auto kv = st.next()) {
      auto info = inv->terms().term_info_from_ord(kv->second);
      if (!info.ok()) {
        std::cerr << "error: " << info.error().display() << "\n";
        return 1;
      }
      dfs[std::string(kv->first.begin(), kv->first.end())] += info->doc_freq;
    }
  }
  size_t n = 0;
  for (auto& [t, df] : dfs) {
    // The limit cuts only the lines printed; the closing line still counts every distinct term, so
    // a limit of 0 prints the count alone.
    if (n++ >= limit) break;
    std::printf("%s\t%llu\n", t.c_str(), (unsigned long long)df);
  }
  std::printf("(%zu terms)\n", dfs.size());
  return 0;
}

int cmd_postings(const fs::path& dir, const std::string& field, const std::string& term) {
  Index idx = must(Index::open_in_dir(dir), "open");
  Field f = must(idx.schema().get_field(field), "field");
  auto s = must(idx.reader(), "reader")->searcher();
  const Field fpath = *idx.schema().get_field("path");
  // The term is taken as typed, with no tokenizer run over it here, so it must have the form the
  // index holds.
  Term t = Term::from_field_text(f, term);
  std::printf("doc_freq %llu\n", (unsigned long long)must(s->doc_freq(t), "doc freq"));
  for (uint32_t ord = 0; ord < s->segment_readers().size(); ++ord) {
    auto& seg = s->segment_readers()[ord];
    auto inv = must(seg->inverted_index(f), "inverted index");
    auto p = inv->read_postings(termdict::term_key(t.serialized_term()), RecordOption::WithFreqsAndPositions);
    if (!p.ok()) {
      std::cerr << "error: " << p.error().display() << "\n";
      return 1;
    }
    // An empty result is not an error: this segment has no postings for the term, and the next
    // may.
    if (!*p) continue;
    auto& sp = **p;
    // The list already stands on its first document, so doc() is read before the first advance;
    // starting with advance would lose that document.
    for (uint32_t d = sp.doc(); d != postings::DOC_END; d = sp.advance()) {
      // The postings can still name deleted documents, so they are left out here, before the
      // stored document is fetched.
      if (seg->is_deleted(d)) continue;
      std::vector<uint32_t> pos;
      sp.positions_with_offset(0, pos);
      auto doc = must(s->doc({ord, d}), "stored document");
      std::printf("%u/%u tf=%u positions=", ord, d, sp.term_freq());
      // Shows at most eight positions; with ten, the line ends in ",..." after the eighth.
      for (size_t i = 0; i < pos.size() && i < 8; ++i) std::printf("%s%u", i ? "," : "", pos[i]);
      std::printf("%s  %s\n", pos.size() > 8 ? ",..." : "", stored_text(doc, fpath).c_str());
    }
  }
  return 0;
}

// Strings and the two 64-bit integer types print plainly, and other types fall back to their debug
// text.
std::string value_text(const OwnedValue& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (auto* u = std::get_if<uint64_t>(&v.v)) return std::to_string(*u);
  if (auto* i = std::get_if<int64_t>(&v.v)) return std::to_string(*i);
  return v.debug();
}

// The shortest text that reads back as exactly this f32.
std::string score_text(float f) {
  // 32 characters hold any float in its shortest form, so the result is not checked for an error.
  // to_chars writes no closing zero, which is why the string is built up to r.ptr.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// A larger number is refused, not lowered. The usage text names the limit too and must change with
// it.
constexpr size_t kMaxSearchThreads = 256;
// Ten seconds, in the microseconds that --gap-us takes.
constexpr unsigned long kMaxGapUs = 10'000'000;

int cmd_query(const fs::path& dir, const std::vector<std::string>& args) {
  core::TextQueryOptions opts;
  size_t limit = 10;
  size_t repeat = 0;
  size_t search_threads = 1;
  unsigned long gap_us = 0;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--or") {
      // Of several --or and --phrase flags, the last one decides.
      opts.match = core::TextMatch::Any;
    } else if (a == "--phrase") {
      opts.match = core::TextMatch::Phrase;
    } else if (a == "--fuzzy") {
      // Capped before the cast, because a uint8_t would turn 256 into 0 and so quietly ask for
      // exact matching.
      opts.fuzzy_distance = static_cast<uint8_t>(std::min<unsigned long>(flag_number(args, i, 0), 255));
    } else if (a == "--limit") {
      limit = flag_number(args, i, 0);
    } else if (a == "--repeat") {
      repeat = flag_number(args, i, 0);
    } else if (a == "--search-threads") {
      search_threads = flag_number(args, i, 1);
      if (search_threads > kMaxSearchThreads) {
        std::cerr << "error: --search-threads needs a number of at most " << kMaxSearchThreads << ", not " << search_threads << "\n";
        return 2;
      }
    } else if (a == "--gap-us") {
      gap_us = flag_number(args, i, 0);
      if (gap_us > kMaxGapUs) {
        std::cerr << "error: --gap-us needs a number of at most " << kMaxGapUs << ", not " << gap_us << "\n";
        return 2;
      }
    } else if (a == "--") {
      // What follows "--" is taken as words unread, so that a word such as "--or" can be searched
      // for.
      words.insert(words.end(), args.begin() + i + 1, args.end());
      break;
    } else {
      // A flag that is not known ends up here too and is searched for as a word.
      words.push_back(a);
    }
  }
  if (words.empty()) return usage();

  Index idx = must(Index::open_in_dir(dir), "open");
  const Schema& schema = idx.schema();
  const Field f = must(schema.get_field("body"), "field");
  query::QueryPtr q = must(core::text_query(schema, idx.tokenizers(), f, words, opts), "query");
  auto s = must(idx.reader(), "reader")->searcher();
  // The searcher's own views, as its searches read them (what it opened for them included).
  std::vector<std::shared_ptr<const query::SegmentView>> views = s->segment_searcher().segments();
  // More than one: the segments are collected on a pool of that many threads, the caller helping.
  core::Executor executor = search_threads > 1 ? must(core::Executor::multi_thread(search_threads, "lumbra-q-"), "search threads")
                                               : core::Executor::single_thread();
  // A searcher of its own, so that the executor can be chosen here. It keeps the segments in the
  // order s has them, and the hits printed below rely on that: s->doc looks up their segment_ord
  // in s.
  core::SegmentSearcher searcher(schema, std::move(views), std::move(executor));
  auto top = must(collector::TopDocs::with_limit(limit), "limit");
  // The first search of the process maps the pages it reads and fills what the views keep.
  rusage before{};
  // The page faults are read outside the timed span, before the clock starts and after it stops,
  // so these calls do not add to first_us.
  getrusage(RUSAGE_SELF, &before);
  const auto first_t0 = std::chrono::steady_clock::now();
  auto hits = must(searcher.search(*q, top), "search");
  const double first_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - first_t0).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // The first search is reported apart from the others, so that its start-up cost does not blur
  // the repeated times.
  if (repeat) {
    std::printf("first_us %.1f minor_faults %ld\n", first_us, after.ru_minflt - before.ru_minflt);
    // The search alone (weights, every segment, the top-k), as a caller holding the index runs it.
    std::printf("runs_us");
    for (size_t r = 0; r < repeat; ++r) {
      // Idle first, so that a pool's threads have gone to sleep and the search pays their wake-up.
      if (gap_us) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
      auto t0 = std::chrono::steady_clock::now();
      auto again = must(searcher.search(*q, top), "search");
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      // Compares the whole list with the first one, scores and addresses in order, so collecting
      // on several threads must give exactly the same answer on every run. The time has been taken
      // by now and leaves the comparison out.
      if (again != hits) {
        std::cerr << "error: a repeated search gave another answer\n";
        return 1;
      }
      std::printf(" %.1f", us);
    }
    std::printf("\n");
  }
  // A pass of its own that the limit does not touch: with 500 matches and a limit of 10, the line
  // says 500 matching and 10 shown.
  const uint64_t total = must(searcher.count(*q), "count");
  std::printf("%s\n%llu matching documents, showing %zu\n", q->debug().c_str(), (unsigned long long)total, hits.size());
  for (auto& [score, addr] : hits) {
    auto doc = must(s->doc({addr.segment_ord, addr.doc_id}), "stored document");
    std::printf("%s\t%u/%u", score_text(score).c_str(), addr.segment_ord, addr.doc_id);
    for (auto& [fld, v] : doc) std::printf("\t%s=%s", schema.get_field_name(fld).c_str(), value_text(v).c_str());
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every command needs a folder, and the check also makes argv + 3 a valid start for the rest,
  // which is empty when nothing follows the folder.
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  const fs::path dir = argv[2];
  std::vector<std::string> rest(argv + 3, argv + argc);
  if (cmd == "create") {
    // The error is not reported here; whether the index can be made is decided by the create call
    // that follows.
    std::error_code ec;
    fs::create_directories(dir, ec);
    must(Index::create_in_dir(dir, tool_schema()), "create");
    std::printf("created %s\n", dir.c_str());
    return 0;
  }
  // A command whose argument count does not fit fails its test, matches none of the later ones and
  // reaches the usage text at the end.
  if (cmd == "add" && !rest.empty()) return cmd_add(dir, rest);
  if (cmd == "add-names" && !rest.empty()) return cmd_add_names(dir, rest);
  if (cmd == "delete" && rest.size() == 1) {
    Index idx = must(Index::open_in_dir(dir), "open");
    auto w = must(idx.writer(50'000'000), "writer");
    // Made absolute and normalized as in cmd_add, so "a.txt" given in /w finds the document of
    // "/w/a.txt". Only the path's text is used, so the file itself may already be gone.
    w->delete_term(Term::from_field_text(*idx.schema().get_field("path"), fs::absolute(rest[0]).lexically_normal().string()));
    must(w->commit(), "commit");
    return 0;
  }
  if (cmd == "stats") return cmd_stats(dir, rest);
  if (cmd == "merge" && rest.empty()) return cmd_merge(dir);
  // Without a limit, the first 50 terms are shown.
  if (cmd == "terms" && !rest.empty()) return cmd_terms(dir, rest[0], rest.size() > 1 ? std::stoul(rest[1]) : 50);
  if (cmd == "postings" && rest.size() == 2) return cmd_postings(dir, rest[0], rest[1]);
  if (cmd == "query" && !rest.empty()) return cmd_query(dir, rest);
  return usage();
}
