#include "fts_engine/verify.h"

#include <set>
#include <system_error>
#include <vector>

namespace tessaro_lib::fts_engine {

namespace {

std::set<std::string> listed_files(const lumbra::IndexMeta& meta) {
  std::set<std::string> out;
  for (const auto& seg : meta.segments) {
    for (const auto& p : lumbra::segment_data_files(seg.id())) out.insert(p.string());
    if (seg.has_deletes()) out.insert(seg.relative_path(lumbra::SegmentComponent::Delete).string());
  }
  return out;
}

}  // namespace

IndexVerifier::Pass IndexVerifier::run(const lumbra::index::Index& index, const std::filesystem::path& dir,
                                       std::uint64_t byte_budget) {
  Pass pass;
  if (index_ != &index) {
    index_ = &index;
    sizes_.clear();
    cursor_.clear();
  }
  auto meta = index.load_metas();
  if (!meta.ok()) {
    pass.damage = meta.error();
    return pass;
  }
  const std::set<std::string> files = listed_files(*meta);
  std::erase_if(sizes_, [&](const auto& kv) { return !files.count(kv.first); });

  // A failure counts only while the file is still listed: a merge may have collected it since.
  auto still_listed = [&](const std::string& name) {
    auto again = index.load_metas();
    return !again.ok() || listed_files(*again).count(name) > 0;
  };
  auto verify = [&](const std::string& name) -> bool {
    auto slice = index.directory().open_read(name);
    if (!slice.ok()) {
      if (still_listed(name)) pass.damage = lumbra::LumbraError(std::move(slice).error());
      return false;
    }
    std::error_code ec;
    sizes_[name] = std::filesystem::file_size(dir / name, ec);
    ++pass.files;
    pass.bytes += slice->len();
    return true;
  };

  // Sizes first: a cut file is found at once, before a read of its old length.
  std::vector<std::string> changed;
  for (const auto& [name, size] : sizes_) {
    std::error_code ec;
    const auto now = std::filesystem::file_size(dir / name, ec);
    if (ec || now != size) changed.push_back(name);
  }
  for (const auto& name : changed)
    if (!verify(name) && pass.damage) return pass;

  // Then the checksums, round the index from where the last pass stopped.
  if (files.empty()) return pass;
  auto it = files.upper_bound(cursor_);
  for (std::size_t seen = 0; seen < files.size() && pass.bytes < byte_budget; ++seen, ++it) {
    if (it == files.end()) it = files.begin();
    cursor_ = *it;
    if (!verify(*it) && pass.damage) return pass;
  }
  return pass;
}

}  // namespace tessaro_lib::fts_engine
