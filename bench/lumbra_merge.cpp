// One merge of name documents as a bulk load leaves them: SEGMENTS commits of DOCS files each
// (the program's schema and analyzers, metadata documents), then all of them merged into one.
// Prints the merge's CPU and wall time per document and a checksum of the merged segment's files,
// which a change to the merge must leave as it is. Timed end-to-end run.
// Usage: bench_lumbra_merge [--paths FILE] [--segments N] [--docs N] [--rounds N] [--dir DIR] [--keep]
// (--keep: DIR/input is kept for the next run, which merges the same segments)
// FILE: lines "path<TAB>name<TAB>size<TAB>mtime" (a tree's files); word names are made without it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "lumbra/src/index/index.h"
#include "lumbra/src/indexer/merge_policy.h"
#include "src/fts_engine/engine.h"
#include "src/scanner/tokenizer/analyzer.h"

using namespace lumbra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct File {
  std::string path, name;
  std::uint64_t size = 0, mtime = 0;
};

std::vector<File> read_files(const fs::path& p, std::size_t want) {
  std::vector<File> out;
  std::ifstream in(p);
  std::string line;
  while (out.size() < want && std::getline(in, line)) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), std::stoull(line.substr(b + 1, c - b - 1)),
                   std::stoull(line.substr(c + 1))});
  }
  return out;
}

std::vector<File> word_files(std::size_t n) {
  const char* const words[] = {"report", "budget", "photo", "holiday", "invoice", "draft", "notes", "summary",
                               "letter", "backup", "project", "meeting", "plan", "music", "thesis", "家庭", "照片"};
  std::mt19937 rng(7);
  std::vector<File> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = std::string(words[rng() % std::size(words)]) + "-" + std::to_string(i) + ".txt";
    out.push_back({"/home/user/" + std::string(words[rng() % std::size(words)]) + "/" + std::to_string(i / 300) + "/" + name,
                   name, i % 5000, 1'700'000'000 + i});
  }
  return out;
}

// FNV-1a over each of the merged segment's files, by extension.
std::string segment_checksum(const fs::path& dir, const std::string& id) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(id, 0) == 0) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    std::uint64_t h = 1469598103934665603ull;
    std::ifstream in(f, std::ios::binary);
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    out += " " + f.extension().string().substr(1) + ":" + std::string(hex, 8);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t segments = 8, docs = 10'000, rounds = 3;
  bool keep = false;
  fs::path paths, dir = fs::temp_directory_path() / ("lumbra-merge-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") {
      keep = true;
      continue;
    }
    if (i + 1 >= argc) return std::fprintf(stderr, "%s needs a value\n", a.c_str()), 2;
    const char* v = argv[++i];
    if (a == "--paths") paths = v;
    else if (a == "--segments") segments = std::max<std::size_t>(2, std::stoul(v));
    else if (a == "--docs") docs = std::max<std::size_t>(1, std::stoul(v));
    else if (a == "--rounds") rounds = std::max<std::size_t>(1, std::stoul(v));
    else if (a == "--dir") dir = v;
    else return std::fprintf(stderr, "unknown flag %s\n", a.c_str()), 2;
  }
  const std::size_t total = segments * docs;
  std::vector<File> files = paths.empty() ? word_files(total) : read_files(paths, total);
  if (files.size() < total) return std::fprintf(stderr, "%s holds %zu files, %zu wanted\n", paths.c_str(), files.size(), total), 1;
  // The inputs are made once and copied for each round: every round, and a build against another,
  // merges the same segments, so the checksums must agree.
  const fs::path input = dir / "input", work = dir / "work";
  auto fields = tessaro_lib::fts_engine::build_file_schema();
  if (!fs::exists(input / "meta.json")) {
    fs::remove_all(input);
    fs::create_directories(input);
    auto index = index::Index::create_in_dir(input, fields.schema);
    if (!index.ok()) return std::fprintf(stderr, "%s\n", index.error().display().c_str()), 1;
    tessaro_lib::scanner::tokenizer::register_main_analyzers(index->tokenizers());
    auto writer = index->writer_with_num_threads(1, 96u << 20);
    if (!writer.ok()) return std::fprintf(stderr, "%s\n", writer.error().display().c_str()), 1;
    (*writer)->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
    for (std::size_t i = 0; i < total; ++i) {
      const File& f = files[i];
      auto doc = tessaro_lib::fts_engine::build_metadata_document(fields, 1, static_cast<std::uint32_t>(i + 1), f.name,
                                                                  f.path, f.mtime, f.size);
      if (auto r = (*writer)->add_document(std::move(doc)); !r.ok())
        return std::fprintf(stderr, "add: %s\n", r.error().display().c_str()), 1;
      if ((i + 1) % docs == 0)
        if (auto r = (*writer)->commit(); !r.ok()) return std::fprintf(stderr, "commit: %s\n", r.error().display().c_str()), 1;
    }
    if (auto r = (*writer)->commit(); !r.ok()) return std::fprintf(stderr, "commit: %s\n", r.error().display().c_str()), 1;
  }
  for (std::size_t round = 0; round < rounds; ++round) {
    fs::remove_all(work);
    fs::copy(input, work, fs::copy_options::recursive);
    auto index = index::Index::open_in_dir(work);
    if (!index.ok()) return std::fprintf(stderr, "%s\n", index.error().display().c_str()), 1;
    tessaro_lib::scanner::tokenizer::register_main_analyzers(index->tokenizers());
    auto writer = index->writer_with_num_threads(1, 96u << 20);
    if (!writer.ok()) return std::fprintf(stderr, "%s\n", writer.error().display().c_str()), 1;
    (*writer)->set_merge_policy(std::make_shared<indexer::NoMergePolicy>());
    auto metas = index->load_metas();
    if (!metas.ok()) return std::fprintf(stderr, "%s\n", metas.error().display().c_str()), 1;
    std::vector<SegmentId> ids;
    std::size_t merged_docs = 0;
    for (const auto& m : metas->segments) ids.push_back(m.id()), merged_docs += m.max_doc();
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto merged = (*writer)->merge(ids).wait();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count(), cpu = cpu_seconds() - c0;
    if (!merged.ok() || !*merged) return std::fprintf(stderr, "merge failed\n"), 1;
    std::printf("merge of %zu segments, %zu docs: cpu %.3f s (%.2f us/doc), wall %.3f s, checksums%s\n", ids.size(),
                merged_docs, cpu, cpu * 1e6 / double(merged_docs), wall,
                segment_checksum(work, (*merged)->id().uuid_string()).c_str());
    writer->reset();
  }
  fs::remove_all(keep ? work : dir);
  return 0;
}
