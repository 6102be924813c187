// The database listing (get_files, and search_files with an empty query) on a large library.
//
//   bench_file_list make ROOT COUNT   COUNT synthetic `files` rows under ROOT/data/vornix.db: 100
//                                     top folders of 100 folders of 100 folders, one file each
//                                     for a million rows, names from a fixed word
//                                     list (some Chinese), times spread over five years, sizes,
//                                     extensions of every file type, 2% deleted, two custom tags
//                                     ("alpha" on every 10th file, "beta" on every 20th) and the
//                                     file-type links a start makes
//   bench_file_list time ROOT CALLS [ROUNDS [DUMP_FILE]]
//                                     every call of the CALLS list (bench/file_list_calls.json:
//                                     get_files arguments, tags named by "tagNames" and
//                                     "excludeTagNames") through get_files_page, ROUNDS rounds
//                                     (5 by default, round 0 not counted), each once after a
//                                     commit ("fresh") and once more right after ("again");
//                                     p50/p99 per call; DUMP_FILE gets each answer as the
//                                     command writes it
//   bench_file_list start ROOT [ROUNDS]
//                                     the database start (init_database) on the rows there,
//                                     wall and CPU time
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_db.h"
#include "database/database.h"
#include "database/locations.h"
#include "database/seed.h"
#include "pinyin/pinyin.h"
#include "scanner/query/files.h"
#include <fmt/format.h>

#include "support/sqlite.h"
#include "utils/path_keys.h"

namespace fs = std::filesystem;
using namespace tessaro_lib;
namespace q = scanner::query;
namespace sql = support::sqlite;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a synthetic library, times listing calls on it, or times the database start, as the first
// argument chooses. The modes share no memory and meet only in the database under ROOT, so make
// has to run before time can measure anything useful. Row content is computed from the row number,
// with no random generator, and file times count back from the moment of the make run. The timed
// modes run one extra round first and leave it out of the percentiles; processor time covers the
// whole process, user and system.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Sorts its own copy, so callers keep their samples in run order. The position is rounded to the
// nearest sample without interpolation: of five samples, 0.5 gives index 2 and 0.99 gives index 4,
// the largest; of four, 0.5 gives index 2, the third. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Words and extensions are picked by the row number modulo the list length, so adding, removing or
// moving an entry changes the generated names and makes results incomparable with those of an
// older database.
const char* const kWords[] = {"report", "budget", "plan", "minutes", "invoice", "draft", "summary", "notes",
                              "license", "copy", "design", "photo", "video", "backup", "contract", "schedule",
                              "review", "final", "archive", "letter", "会议纪要", "预算", "方案", "合同", "总结"};
const char* const kExts[] = {"txt", "pdf", "docx", "xlsx", "pptx", "jpg", "png", "mp4", "mp3", "zip", "cpp",
                             "json", "md", "epub", "psd", "xyz"};

// Window lengths in days (a month or a year of the calendar, widened) and how far to keep off.
constexpr std::pair<std::int64_t, double> kWindowEdges[] = {{3, 0.5}, {7, 0.5}, {30, 3}, {91, 3},
                                                            {182, 3}, {365, 3}, {1096, 3}};

// Rows, tags and tag links go into one transaction, so nothing is stored unless the commit at the
// end is reached. Returns 0 on success and 1 on failure, which main passes on as the exit code.
int make_rows(const fs::path& root, std::int64_t count) {
  if (!start_bench_database(root)) return 1;
  auto conn = database::get_connection();
  if (!conn.ok()) return 1;
  auto& c = conn->get();
  const auto t = Clock::now();
  {
    auto tx = sql::Transaction::begin(c, sql::TxBehavior::Immediate);
    if (!tx.ok()) return 1;
    // ?9 fills both modified_at and accessed_at, and every row gets the same file_hash, so this
    // data says nothing about queries that depend on differing hashes.
    auto st = c.prepare(
        "INSERT INTO files (id, path, filename, filename_pinyin, path_pinyin, extension, size, file_hash, created_at, "
        "modified_at, accessed_at, status, summary, keywords, scoped_path_key) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'h', ?8, ?9, ?9, ?10, ?11, ?12, ?13)");
    if (!st.ok()) return std::fprintf(stderr, "%s\n", st.error().c_str()), 1;
    // Read once before the loop, so a long insert run does not shift later rows against earlier
    // ones.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    constexpr std::size_t kW = std::size(kWords), kE = std::size(kExts);
    for (std::int64_t i = 1; i <= count; ++i) {
      const auto u = static_cast<std::uint64_t>(i);
      // The folder numbers are digit groups of the row number: row 123456 goes to d034/s056/g012.
      // No two rows share all three, so paths stay unique even where names repeat.
      const std::string dir = fmt::format("/data/lib/d{:03}/s{:03}/g{:03}", (u / 100) % 100, u % 100, u / 10000);
      // The multipliers share no factor with the list lengths, so each list is used evenly. Row 1
      // takes words 19 and 4 and extension 15, which makes "letter invoice 1.xyz".
      const std::string name = fmt::format("{} {} {}.{}", kWords[(u * 7919) % kW], kWords[(u * 104729) % kW], u % 5000,
                                           kExts[(u * 31) % kE]);
      const std::string path = dir + "/" + name;
      // Five years back from now, plus a stretch of recent files; many exact ties on purpose.
      std::int64_t age = (u % 50 == 0) ? static_cast<std::int64_t>((u * 2654435761u) % (10 * 86400))
                                       : static_cast<std::int64_t>((u * 2654435761u) % (5 * 365 * 86400)) / 60 * 60;
      // No file near the edge of a time window, so two runs an hour apart select the same files.
      for (const auto& [edge, margin] : kWindowEdges)
        if (std::abs(age - edge * 86400) < margin * 86400) age += 5 * 86400;
      // The age is final here. One of 7.2 days, for example, lay within half a day of the 7-day
      // edge and has been moved to 12.2 days.
      const std::int64_t modified = now - age;
      // Adds up to 400 days to the age of the last change, and the edge shift below only adds
      // more, so no file is created after it was modified.
      std::int64_t created_age = age + static_cast<std::int64_t>((u * 40503u) % (400 * 86400));
      for (const auto& [edge, margin] : kWindowEdges)
        if (std::abs(created_age - edge * 86400) < margin * 86400) created_age += 5 * 86400;
      const std::int64_t created = now - created_age;
      // The product may wrap, which is well defined for unsigned numbers. Rounding down to whole
      // thousands leaves at most 50'000 different sizes, from 0 to 49'999'000, so a large library
      // has many ties when sorted by size.
      const std::int64_t size = static_cast<std::int64_t>((u * u * 2246822519u) % 50'000'000u) / 1000 * 1000;
      const char* status = (u % 50 == 7) ? "deleted" : "active";
      // Two thirds of the rows have a NULL summary, so queries meet both filled and missing text.
      sql::Value summary = (u % 3 == 0) ? sql::Value(fmt::format("summary of {}", kWords[u % kW])) : sql::Value();
      // Three forms occur: a JSON list on every fourth row, an empty list on another fourth, and
      // NULL on the remaining half. Row 4 gets ["invoice","k4"].
      sql::Value keywords = (u % 4 == 0) ? sql::Value(fmt::format("[\"{}\",\"k{}\"]", kWords[u % kW], u % 7))
                                         : (u % 4 == 1 ? sql::Value("[]") : sql::Value());
      // The pinyin texts and the path key are computed from the very name and path stored beside
      // them, so these columns agree with each other.
      if (!st->execute({i, path, name, scanner::to_pinyin_text(name), scanner::to_pinyin_text(path),
                        std::string(kExts[(u * 31) % kE]), size, created, modified, status, summary, keywords,
                        db_ops::normalize_path_key(path)})
               .ok())
        return std::fprintf(stderr, "insert %lld failed\n", static_cast<long long>(i)), 1;
    }
    // The parent tag has to be inserted first, because alpha and beta look up its id. Alpha goes
    // to ids ending in 0 and beta to ids ending in 3, while deleted rows end in 7: no generated
    // file carries both tags, and no tagged one is deleted.
    if (!c.execute_batch("INSERT OR IGNORE INTO tags (name, tag_category) VALUES ('项目', 'project');"
                         "INSERT OR IGNORE INTO tags (name, tag_category, parent_id) SELECT 'alpha', 'project', id "
                         "FROM tags WHERE name = '项目';"
                         "INSERT OR IGNORE INTO tags (name, tag_category, parent_id) SELECT 'beta', 'project', id "
                         "FROM tags WHERE name = '项目';"
                         "INSERT OR IGNORE INTO file_tags (file_id, tag_id, source) SELECT f.id, t.id, 'user' FROM "
                         "files f, tags t WHERE t.name = 'alpha' AND f.id % 10 = 0;"
                         "INSERT OR IGNORE INTO file_tags (file_id, tag_id, source) SELECT f.id, t.id, 'user' FROM "
                         "files f, tags t WHERE t.name = 'beta' AND f.id % 20 = 3;")
             .ok())
      return 1;
    // Has to follow the row inserts, since it links files that are already in the table, and it
    // shares their transaction.
    if (!database::bind_file_type_tags(c).ok()) return 1;
    if (!tx->commit().ok()) return 1;
  }
  std::printf("%lld rows in %lld ms\n", static_cast<long long>(count),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count()));
  return 0;
}

// A call in ready form: the JSON is parsed and tag names are resolved before any timing, and the
// name labels the call in the table, in error messages and in the dump.
struct Call {
  std::string name;
  q::FileListRequest req;
};

// The list names tags because ids belong to one database. An unknown name gives nullopt and a
// message; an empty list gives an empty vector, which is a valid result.
std::optional<std::vector<std::int64_t>> tag_ids(sql::Connection& c, const nlohmann::json& names) {
  std::vector<std::int64_t> out;
  for (const auto& n : names) {
    auto id = sql::query_i64(c, "SELECT id FROM tags WHERE name = ?", {n.get<std::string>()});
    if (!id.ok()) {
      std::fprintf(stderr, "no tag %s\n", n.get<std::string>().c_str());
      return std::nullopt;
    }
    out.push_back(*id);
  }
  return out;
}

std::optional<std::vector<Call>> read_calls(const fs::path& file) {
  std::ifstream in(file);
  // With exceptions switched off, malformed or missing input yields a discarded value, which is
  // not an array, so the next test covers both cases.
  auto list = nlohmann::json::parse(in, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  auto conn = database::get_connection();
  if (!conn.ok()) return std::nullopt;
  std::vector<Call> out;
  for (const auto& e : list) {
    // The fields read with at() are required and throw when absent; those guarded by contains()
    // keep the request's default.
    Call call{e.at("name").get<std::string>(), {}};
    const auto& a = e.at("args");
    auto& r = call.req;
    r.page = a.at("page").get<std::int32_t>();
    r.page_size = a.at("pageSize").get<std::int32_t>();
    if (a.contains("sortBy")) r.sort_by = a["sortBy"].get<std::string>();
    if (a.contains("sortAsc")) r.sort_asc = a["sortAsc"].get<bool>();
    if (a.contains("searchQuery")) r.search_query = a["searchQuery"].get<std::string>();
    if (a.contains("dirPaths")) r.dir_paths = a["dirPaths"].get<std::vector<std::string>>();
    if (a.contains("excludeDirPaths")) r.exclude_dir_paths = a["excludeDirPaths"].get<std::vector<std::string>>();
    // Assigns and tests in one step: the ids are stored in the request, and a nullopt from an
    // unknown tag rejects the whole list, so a filter is never dropped silently.
    if (a.contains("tagNames") && !(r.tag_ids = tag_ids(conn->get(), a["tagNames"]))) return std::nullopt;
    if (a.contains("excludeTagNames") && !(r.exclude_tag_ids = tag_ids(conn->get(), a["excludeTagNames"])))
      return std::nullopt;
    out.push_back(std::move(call));
  }
  return out;
}

// Two files and a total of 57 give [[{...},{...}],57], and no files give [[],0]. time_calls relies
// on the total standing after the last comma.
std::string answer_text(const q::FileList& l) {
  std::string body = "[[";
  for (std::size_t i = 0; i < l.files.size(); ++i) {
    if (i) body += ",";
    body += q::file_info_json(l.files[i]);
  }
  return body + "]," + std::to_string(l.total) + "]";
}

// Runs rounds + 1 passes over the list, with each call made twice in a row. Any failing call ends
// the run with 1, so a printed table comes from complete data.
int time_calls(const fs::path& root, const fs::path& calls_file, int rounds, const char* dump_file) {
  if (!start_bench_database(root)) return 1;
  auto calls = read_calls(calls_file);
  if (!calls) return std::fprintf(stderr, "cannot read %s\n", calls_file.c_str()), 1;
  // "fresh": a commit comes before the call, as when the library changed since the last listing;
  // "again": the same call once more right after it, as when the user scrolls or re-sorts.
  std::vector<std::vector<double>> fresh(calls->size()), again(calls->size());
  std::vector<std::string> answers(calls->size());
  std::int64_t touch = 0;
  const double cpu0 = cpu_ms();
  for (int round = 0; round <= rounds; ++round)
    for (std::size_t k = 0; k < calls->size(); ++k)
      for (int repeat = 0; repeat < 2; ++repeat) {
        // The counter makes every commit write a new value. The connection is released at the end
        // of this block, and the clock starts after it, so the commit is not part of the measured
        // call.
        if (repeat == 0) {
          auto c = database::get_connection();
          if (!c.ok() || !c->get()
                              .execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('bench.touch', ?1)",
                                       {std::to_string(++touch)})
                              .ok())
            return 1;
        }
        const auto t = Clock::now();
        auto got = q::get_files_page((*calls)[k].req);
        // Taken before the answer is turned into text, so the formatting below stays out of the
        // wall time.
        const double d = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (!got.ok()) return std::fprintf(stderr, "%s: %s\n", (*calls)[k].name.c_str(), got.error().c_str()), 1;
        if (round) (repeat ? again : fresh)[k].push_back(d);
        // The last round's first answer is kept for the table and the dump, and the repeated call
        // must produce exactly the same text; a stale or reordered repeat ends the run.
        if (round == rounds && repeat == 0) answers[k] = answer_text(*got);
        if (round == rounds && repeat == 1 && answer_text(*got) != answers[k])
          return std::fprintf(stderr, "%s: the second answer differs\n", (*calls)[k].name.c_str()), 1;
      }
  // Includes the uncounted round, the commits and the building of answer texts, so the figure per
  // call is higher than the query alone. With 5 rounds and 10 calls it is divided by 6 * 2 * 10 =
  // 120.
  const double cpu = cpu_ms() - cpu0;
  std::printf("%-24s %5s %9s %9s %9s %9s %8s\n", "call", "runs", "fresh_p50", "fresh_p99", "again_p50", "again_p99",
              "total");
  std::vector<double> all_fresh, all_again;
  for (std::size_t k = 0; k < calls->size(); ++k) {
    // From "[[...],57]" this takes "57]", and the print below drops the closing bracket.
    const auto total = answers[k].substr(answers[k].rfind(',') + 1);
    std::printf("%-24s %5zu %9.2f %9.2f %9.2f %9.2f %8s\n", (*calls)[k].name.c_str(), fresh[k].size(),
                percentile(fresh[k], 0.5), percentile(fresh[k], 0.99), percentile(again[k], 0.5),
                percentile(again[k], 0.99), total.substr(0, total.size() - 1).c_str());
    // The last line of the table takes percentiles over all samples together, not an average of
    // the percentiles per call.
    all_fresh.insert(all_fresh.end(), fresh[k].begin(), fresh[k].end());
    all_again.insert(all_again.end(), again[k].begin(), again[k].end());
  }
  std::printf("%-24s %5zu %9.2f %9.2f %9.2f %9.2f   cpu %.2f ms per call\n", "all", all_fresh.size(),
              percentile(all_fresh, 0.5), percentile(all_fresh, 0.99), percentile(all_again, 0.5),
              percentile(all_again, 0.99), cpu / static_cast<double>((rounds + 1) * 2 * calls->size()));
  if (dump_file) {
    std::FILE* f = std::fopen(dump_file, "w");
    if (!f) return 1;
    // One line per call, name and answer separated by a tab, in the order of the list, so two
    // dumps can be compared line by line.
    for (std::size_t k = 0; k < calls->size(); ++k)
      std::fprintf(f, "%s\t%s\n", (*calls)[k].name.c_str(), answers[k].c_str());
    std::fclose(f);
  }
  return 0;
}

// Each pass opens the database anew, because the pool goes out of scope at the end of the loop
// body. Both figures are taken before that, so closing is not measured.
int time_start(const fs::path& root, int rounds) {
  std::vector<double> wall, cpu;
  for (int r = 0; r <= rounds; ++r) {
    const auto t = Clock::now();
    const double c = cpu_ms();
    // Must come before the options are filled, which read the installed locations back.
    database::install_locations(database::RuntimeLocations::under(root, root / "webview"));
    database::InitOptions o;
    o.locations = database::current_locations();
    o.pool.background_sweeper = false;
    auto pool = database::init_database(o);
    if (!pool.ok()) return std::fprintf(stderr, "database: %s\n", pool.error().c_str()), 1;
    // The first pass is left out, as it may meet cold file caches that later ones do not.
    if (r) {
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      cpu.push_back(cpu_ms() - c);
    }
  }
  std::printf("init_database: %d runs, wall p50 %.1f ms, cpu p50 %.1f ms\n", rounds, percentile(wall, 0.5),
              percentile(cpu, 0.5));
  return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for a failed run and 2 for wrong arguments. An unknown mode, or
// make and time without their third argument, falls through to the last return.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s make ROOT COUNT | time ROOT CALLS [ROUNDS [DUMP]] | start ROOT [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "make" && argc > 3) return make_rows(argv[2], std::atoll(argv[3]));
  if (mode == "time" && argc > 3)
    return time_calls(argv[2], argv[3], argc > 4 ? std::max(1, std::atoi(argv[4])) : 5, argc > 5 ? argv[5] : nullptr);
  // Text that is not a number reads as 0 and is raised to 1, here as in time mode, so at least one
  // counted round remains for the percentiles.
  if (mode == "start") return time_start(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  return 2;
}
