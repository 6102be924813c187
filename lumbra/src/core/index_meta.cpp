/*
 * Keeps immutable segment records in a shared inventory and converts the index's meta data to and
 * from JSON. A change to a segment never edits its record: the with_ methods build a new one and
 * pass it to track(), which returns a handle and remembers the record weakly. Reading goes the
 * other way in two stages: the text is first parsed into plain, untracked values, and these are
 * registered only once the whole text has been accepted. Reader and writer must agree on key names
 * and on what a missing key means, since defaults are left out in places.
 */
#include "lumbra/src/core/index_meta.h"

#include "lumbra/base/fault.h"

namespace lumbra {

// Follows the layout of Rust's derived Debug, optional values included: 2 deleted documents at
// opstamp 7 print as Some(DeleteMeta { num_deleted_docs: 2, opstamp: 7 }), no deletes as None.
std::string InnerSegmentMeta::debug() const {
  std::string d = deletes ? "Some(DeleteMeta { num_deleted_docs: " + std::to_string(deletes->num_deleted_docs) +
                                ", opstamp: " + std::to_string(deletes->opstamp) + " })"
                          : "None";
  return "InnerSegmentMeta { segment_id: " + segment_id.debug() + ", max_doc: " + std::to_string(max_doc) +
         ", deletes: " + d + " }";
}

// The handle it is called on keeps its old record with max_doc 0. While both handles live, the
// inventory's all() returns two records with the same segment id.
SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  if (tracked_->max_doc != 0) internal_fault("assertion `left == right` failed: max_doc of a fresh segment is 0");
  if (tracked_->deletes) internal_fault("assertion failed: self.tracked.deletes.is_none()");
  return inventory_->track({tracked_->segment_id, max_doc, std::nullopt});
}

// Replaces earlier delete data instead of adding to it, so the count must be the segment's total.
// The bound keeps num_docs(), an unsigned max_doc minus deleted, from wrapping round; deleting all
// documents is allowed and gives 0.
SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const {
  if (num_deleted_docs > tracked_->max_doc) internal_fault("assertion failed: num_deleted_docs <= max_doc");
  return inventory_->track({tracked_->segment_id, tracked_->max_doc, DeleteMeta{num_deleted_docs, opstamp}});
}

namespace {
// The extension of a component other than the delete file, whose name carries its stamp.
const char* data_extension(SegmentComponent c) {
  switch (c) {
    case SegmentComponent::Postings: return ".idx";
    case SegmentComponent::Positions: return ".pos";
    case SegmentComponent::FastFields: return ".fast";
    case SegmentComponent::FieldNorms: return ".fieldnorm";
    case SegmentComponent::Terms: return ".term";
    case SegmentComponent::Store: return ".store";
    case SegmentComponent::Delete: break;
  }
  // Reached for Delete, which both callers handle before they ask for an extension.
  return "";
}
}  // namespace

// The stamp in the delete file's name gives each new set of deletes a file of its own: opstamp 12
// yields the id followed by ".12.del". Without deletes the stamp falls back to 0.
std::filesystem::path SegmentMeta::relative_path(SegmentComponent c) const {
  std::string id = tracked_->segment_id.uuid_string();
  if (c == SegmentComponent::Delete) return id + "." + std::to_string(delete_opstamp().value_or(0)) + ".del";
  return id + data_extension(c);
}

std::vector<std::filesystem::path> segment_data_files(const SegmentId& id) {
  const std::string s = id.uuid_string();
  std::vector<std::filesystem::path> out;
  for (auto c : kAllComponents)
    if (c != SegmentComponent::Delete) out.emplace_back(s + data_extension(c));
  return out;
}

// Names are computed, not looked up on disk. The delete file's name is in the set even for a
// segment without deletes, as the id followed by ".0.del", so a listed path need not exist.
std::set<std::filesystem::path> SegmentMeta::list_files() const {
  std::set<std::filesystem::path> out;
  for (auto c : kAllComponents) out.insert(relative_path(c));
  return out;
}

// The inventory holds weak pointers and each handle a shared pointer to both record and inventory.
// Records therefore die with their last handle, and the inventory outlives its handles without an
// ownership cycle.
SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta meta) {
  auto rec = std::make_shared<const InnerSegmentMeta>(std::move(meta));
  std::lock_guard lk(mu_);
  // Drop dead records now and then so the list does not grow without bound.
  if (records_.size() > 64 && records_.size() % 64 == 0) {
    // The first sweep comes when 128 entries are held, since 64 does not exceed the threshold;
    // after that a sweep runs whenever an addition finds a multiple of 64. Live records stay,
    // however many there are.
    std::erase_if(records_, [](const auto& w) { return w.expired(); });
  }
  // Stored before the next line moves rec into the handle; after that move rec would be empty.
  records_.push_back(rec);
  return SegmentMeta(std::move(rec), shared_from_this());
}

std::vector<SegmentMeta> SegmentMetaInventory::all() {
  std::lock_guard lk(mu_);
  std::vector<SegmentMeta> out;
  std::erase_if(records_, [](const auto& w) { return w.expired(); });
  for (const auto& w : records_) {
    // lock() can still fail just after the sweep: handles are released without taking mu_, so
    // another thread may drop the last one in between.
    if (auto s = w.lock()) out.push_back(SegmentMeta(std::move(s), shared_from_this()));
  }
  return out;
}

IndexMeta IndexMeta::with_schema(Schema schema, IndexSettings settings) {
  IndexMeta m;
  m.index_settings = settings;
  m.schema = std::move(schema);
  return m;
}

// ---- JSON ----
json::Value index_settings_to_json(const IndexSettings& s) {
  json::Value v = json::Value::object();
  v.push("docstore_compression", json::Value::string(std::string(compressor_json(s.docstore_compression))));
  // Written only when it differs from the default of true, which read_index_settings restores when
  // the key is absent.
  if (!s.docstore_compress_dedicated_thread) v.push("docstore_compress_dedicated_thread", json::Value::boolean(false));
  v.push("docstore_blocksize", json::Value::uint(s.docstore_blocksize));
  return v;
}

json::Value index_meta_to_json(const IndexMeta& meta) {
  json::Value root = json::Value::object();
  root.push("index_settings", index_settings_to_json(meta.index_settings));
  json::Value segs = json::Value::array();
  for (const auto& s : meta.segments) {
    json::Value o = json::Value::object();
    o.push("segment_id", json::Value::string(s.id().meta_string()));
    o.push("max_doc", json::Value::uint(s.max_doc()));
    if (s.inner().deletes) {
      json::Value d = json::Value::object();
      d.push("num_deleted_docs", json::Value::uint(s.inner().deletes->num_deleted_docs));
      d.push("opstamp", json::Value::uint(s.inner().deletes->opstamp));
      o.push("deletes", std::move(d));
    } else {
      // No deletes is written as an explicit null; read_deletes takes null and a missing key
      // alike.
      o.push("deletes", json::Value::null());
    }
    segs.items().push_back(std::move(o));
  }
  root.push("segments", std::move(segs));
  root.push("schema", meta.schema.to_json());
  root.push("opstamp", json::Value::uint(meta.opstamp));
  if (meta.payload) root.push("payload", json::Value::string(*meta.payload));
  return root;
}

std::string serialize_index_meta(const IndexMeta& meta) { return json::write(index_meta_to_json(meta), true) + "\n"; }

namespace {
json::JResult<Compressor> read_compressor(const json::Value& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  const std::string& s = v.as_string();
  if (s == "none") return Compressor::None;
  if (s == "lz4") return Compressor::Lz4;
  // Matches by prefix, so a name with parameters after "zstd" gets this message too, not the
  // unknown variant one.
  if (s.rfind("zstd", 0) == 0) {
    return fail(json::custom("unsupported variant `zstd`, zstd compression is not available in this build", v));
  }
  static constexpr std::string_view names[] = {"none", "lz4"};
  return fail(json::unknown_variant(s, names, v));
}

// A null pointer stands for an absent key. Once an object is given, both of its fields are
// required.
json::JResult<std::optional<DeleteMeta>> read_deletes(const json::Value* v) {
  if (!v || v->is_null()) return std::optional<DeleteMeta>();
  static constexpr json::FieldSpec keys[] = {{"num_deleted_docs", true}, {"opstamp", true}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(*v, "struct DeleteMeta", keys, "struct DeleteMeta with 2 elements", true));
  DeleteMeta d;
  LUMBRA_TRY_ASSIGN(d.num_deleted_docs, json::read_u32(*s[0]));
  LUMBRA_TRY_ASSIGN(d.opstamp, json::read_u64(*s[1]));
  return std::optional<DeleteMeta>(d);
}

json::JResult<InnerSegmentMeta> read_segment(const json::Value& v) {
  // The slots in s follow the order of keys. Required ones are dereferenced directly, while
  // "deletes" may be null and is passed on as a pointer.
  static constexpr json::FieldSpec keys[] = {{"segment_id", true}, {"max_doc", true}, {"deletes", false}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct InnerSegmentMeta", keys, "struct InnerSegmentMeta with 3 elements", true));
  InnerSegmentMeta m;
  if (!s[0]->is_string()) return fail(json::invalid_type(*s[0], "a formatted UUID string"));
  auto id = SegmentId::parse(s[0]->as_string());
  if (!id.ok()) return fail(json::custom("UUID parsing failed: " + id.error(), *s[0]));
  m.segment_id = *id;
  LUMBRA_TRY_ASSIGN(m.max_doc, json::read_u32(*s[1]));
  LUMBRA_TRY_ASSIGN(m.deletes, read_deletes(s[2]));
  // Stored segments reach track() without passing through with_delete_meta, so its bound is
  // checked here as well, as a parse error instead of a fault.
  if (m.deletes && m.deletes->num_deleted_docs > m.max_doc) {
    return fail(json::custom("segment lists more deleted documents than it holds", v));
  }
  return m;
}
}  // namespace

// An absent key leaves the default from IndexSettings, so an empty object gives Lz4, a dedicated
// thread and 16384. A null compression is not treated as absent: it is refused as not being a
// string.
json::JResult<IndexSettings> read_index_settings(const json::Value& v) {
  static constexpr json::FieldSpec keys[] = {
      {"docstore_compression", false}, {"docstore_compress_dedicated_thread", false}, {"docstore_blocksize", false}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct IndexSettings", keys, "struct IndexSettings with 3 elements"));
  IndexSettings out;
  if (s[0]) {
    LUMBRA_TRY_ASSIGN(out.docstore_compression, read_compressor(*s[0]));
  }
  if (s[1]) {
    LUMBRA_TRY_ASSIGN(out.docstore_compress_dedicated_thread, json::read_bool(*s[1]));
  }
  if (s[2]) {
    LUMBRA_TRY_ASSIGN(out.docstore_blocksize, json::read_u64(*s[2]));
  }
  return out;
}

// Stops at the first error and needs no inventory, so text can be checked without registering
// segments.
json::JResult<UntrackedIndexMeta> parse_untracked_index_meta(std::string_view text) {
  LUMBRA_TRY_ASSIGN(json::Value v, json::parse(text));
  static constexpr json::FieldSpec keys[] = {
      {"segments", true}, {"index_settings", false}, {"schema", true}, {"opstamp", true}, {"payload", false}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct UntrackedIndexMeta", keys, "struct UntrackedIndexMeta with 5 elements", true));
  UntrackedIndexMeta m;
  if (!s[0]->is_array()) return fail(json::invalid_type(*s[0], "a sequence"));
  for (const auto& item : s[0]->items()) {
    LUMBRA_TRY_ASSIGN(InnerSegmentMeta seg, read_segment(item));
    m.segments.push_back(std::move(seg));
  }
  if (s[1]) {
    LUMBRA_TRY_ASSIGN(m.index_settings, read_index_settings(*s[1]));
  }
  LUMBRA_TRY_ASSIGN(m.schema, Schema::from_json(*s[2]));
  LUMBRA_TRY_ASSIGN(m.opstamp, json::read_u64(*s[3]));
  // A null payload reads as none, but an empty string is kept as a payload.
  if (s[4] && !s[4]->is_null()) {
    LUMBRA_TRY_ASSIGN(std::string p, json::read_string(*s[4]));
    m.payload = std::move(p);
  }
  return m;
}

json::JResult<IndexMeta> deserialize_index_meta(std::string_view text, SegmentMetaInventory& inventory) {
  LUMBRA_TRY_ASSIGN(UntrackedIndexMeta u, parse_untracked_index_meta(text));
  IndexMeta m;
  m.index_settings = u.index_settings;
  for (auto& seg : u.segments) m.segments.push_back(inventory.track(std::move(seg)));
  m.schema = std::move(u.schema);
  m.opstamp = u.opstamp;
  m.payload = std::move(u.payload);
  return m;
}

}  // namespace lumbra
