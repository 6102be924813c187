/*
 * Holds the JSON forms of OCR blocks, projection maps, source locations and the model manifest,
 * together with the rules that work on them. A projection map ties a stored text to its base text
 * by two digests and a list of inserted ranges; recover_base_text cuts those ranges out again and
 * trusts the result only if both digests match. The instance counters at the end are separate from
 * the records and guard their shared counts with one mutex.
 */
#include "records/ocr.h"

#include "support/hash.h"
#include "support/text.h"

namespace tessaro_lib::records {

const json::RecordSpec<OcrBlock>& json_record(const OcrBlock*) {
  static const auto spec = json::record<OcrBlock>("OcrBlock")
                               .req("text", &OcrBlock::text)
                               .req("confidence", &OcrBlock::confidence)
                               .req("bbox", &OcrBlock::bbox)
                               .build();
  return spec;
}

support::Result<std::vector<OcrBlock>> read_ocr_blocks(std::string_view blocks_json) {
  return json::read<std::vector<OcrBlock>>(blocks_json);
}

std::string write_ocr_blocks(const std::vector<OcrBlock>& blocks) { return json::write(blocks); }

const json::RecordSpec<ProjectionRange>& json_record(const ProjectionRange*) {
  static const auto spec = json::record<ProjectionRange>("ProjectionRange")
                               .req("start", &ProjectionRange::start)
                               .req("end", &ProjectionRange::end)
                               .req("source_id", &ProjectionRange::source_id)
                               .build();
  return spec;
}

const json::RecordSpec<ProjectionMap>& json_record(const ProjectionMap*) {
  static const auto spec = json::record<ProjectionMap>("ProjectionMap")
                               .req("base_sha256", &ProjectionMap::base_sha256)
                               .req("projected_sha256", &ProjectionMap::projected_sha256)
                               .req("ranges", &ProjectionMap::ranges)
                               .build();
  return spec;
}

support::Result<ProjectionMap> read_projection_map(std::string_view map_json) {
  return json::read<ProjectionMap>(map_json);
}

std::string write_projection_map(const ProjectionMap& map) { return json::write(map); }

// The map of a text with nothing inserted: both digests are equal and ranges stays empty, so
// recover_base_text gives back the same text.
ProjectionMap identity_projection_map(std::string_view text) {
  ProjectionMap m;
  m.base_sha256 = support::hash::sha256_hex(text);
  m.projected_sha256 = m.base_sha256;
  return m;
}

// Ranges are byte positions in the projected text, and what they cover is left out. For "abXYcd"
// with the range 2 to 4, "ab" is copied, prev moves to 4, and the tail "cd" completes "abcd". The
// projected digest is checked first, because the positions mean nothing for a text that has
// changed.
support::Result<std::string> recover_base_text(std::string_view projected, const ProjectionMap& map) {
  if (support::hash::sha256_hex(projected) != map.projected_sha256) return support::err("stored text changed");
  auto on_boundary = [&](std::uint64_t at) {
    // The end of the text counts as a boundary and is answered before floor_char_boundary is
    // asked. Other positions must not fall inside a multi-byte character, or the cut would leave
    // broken UTF-8.
    return at == projected.size() || support::text::floor_char_boundary(projected, at) == at;
  };
  std::string base;
  base.reserve(projected.size());
  std::uint64_t prev = 0;
  for (const ProjectionRange& r : map.ranges) {
    // Ranges must be ascending and may touch but not overlap. The order of the tests matters:
    // r.start >= prev keeps the unsigned subtraction below from wrapping, and the size test puts
    // both ends within the text before on_boundary sees them.
    if (r.start < prev || r.end < r.start || r.end > projected.size() || !on_boundary(r.start) ||
        !on_boundary(r.end)) {
      return support::err("invalid persisted range");
    }
    base.append(projected.substr(prev, r.start - prev));
    prev = r.end;
  }
  // Copies what follows the last range; with no ranges this is the whole text.
  base.append(projected.substr(prev));
  // Catches ranges that are well formed but cut the wrong bytes.
  if (support::hash::sha256_hex(base) != map.base_sha256) return support::err("base digest mismatch");
  return base;
}

const json::RecordSpec<OcrContentBlock>& json_record(const OcrContentBlock*) {
  static const auto spec = json::record<OcrContentBlock>("OcrContentBlock")
                               .req("text", &OcrContentBlock::text)
                               .req("ocr", &OcrContentBlock::ocr)
                               .build();
  return spec;
}

const json::RecordSpec<OcrSourceLocation>& json_record(const OcrSourceLocation*) {
  using R = OcrSourceLocation;
  static const auto spec = json::record<R>("OcrSourceLocation")
                               .req("source_id", &R::source_id)
                               .req("location", &R::location)
                               .req("member", &R::member)
                               .req("anchor", &R::anchor)
                               .req("crop", &R::crop)
                               .req("rotation", &R::rotation)
                               .req("flip_h", &R::flip_h)
                               .req("flip_v", &R::flip_v)
                               .req("source_error", &R::source_error)
                               .build();
  return spec;
}

// The cost of a location is the byte length of its JSON text. With 300 remaining, a 120-byte
// location leaves 180; a following 200-byte one fails and leaves the 180 untouched. An exact fit
// is accepted and leaves 0.
support::Status charge_source_location(const OcrSourceLocation& loc, std::uint64_t& remaining) {
  const std::string text = json::write(loc);
  if (text.size() > remaining) return support::err("source manifest cache budget");
  remaining -= text.size();
  return {};
}

const json::RecordSpec<ModelFile>& json_record(const ModelFile*) {
  static const auto spec =
      json::record<ModelFile>("ModelFile").req("name", &ModelFile::name).req("sha256", &ModelFile::sha256).build();
  return spec;
}

const json::RecordSpec<ModelManifest>& json_record(const ModelManifest*) {
  // No deny_unknown here or for ModelFile: the built-in manifest also carries license, source and
  // url, which neither spec names.
  static const auto spec = json::record<ModelManifest>("ModelManifest")
                               .req("package_version", &ModelManifest::package_version)
                               .req("files", &ModelManifest::files)
                               .build();
  return spec;
}

// The pointer refers into files, so it must not outlive the manifest or a change to that vector.
// The first entry of that name wins; null means there is none.
const ModelFile* ModelManifest::find(std::string_view name) const {
  for (const ModelFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

support::Result<ModelManifest> read_model_manifest(std::string_view text) { return json::read<ModelManifest>(text); }

// Tests the form of the recorded digest, 64 lowercase hex digits, and does not hash the file.
// Uppercase digits fail.
bool ModelFile::digest_recorded() const {
  if (sha256.size() != 64) return false;
  for (char c : sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Both counts change under one lock, so a snapshot cannot see an instance as created but not yet
// live.
void OcrInstanceCounters::count_created(std::uint8_t kind) {
  const int k = kind_index(kind);
  std::lock_guard<std::mutex> g(mu_);
  ++c_.live[k];
  ++c_.created[k];
}

void OcrInstanceCounters::release(std::uint8_t kind) {
  const int k = kind_index(kind);
  std::lock_guard<std::mutex> g(mu_);
  // Stops at zero, so an unmatched release cannot push live below it; released still goes up in
  // that case.
  if (c_.live[k] > 0) --c_.live[k];
  ++c_.released[k];
}

OcrInstanceCounts OcrInstanceCounters::snapshot() const {
  // Returns a copy taken under the lock, so the numbers belong to one moment.
  std::lock_guard<std::mutex> g(mu_);
  return c_;
}

OcrInstanceCounters& OcrInstanceCounters::global() {
  // Constructed on first use, which the language makes thread-safe, and shared by all callers of
  // global().
  static OcrInstanceCounters counters;
  return counters;
}

}  // namespace tessaro_lib::records
