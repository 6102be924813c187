// The meta file "meta.json": the segments of the last commit, the schema, the document store
// settings, the last commit's opstamp and an optional payload.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumbra/src/common/json.h"
#include "lumbra/src/core/segment_id.h"
#include "lumbra/src/schema/schema.h"
#include "lumbra/src/store/compressors.h"

namespace lumbra {

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  Opstamp opstamp = 0;
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  friend bool operator==(const InnerSegmentMeta&, const InnerSegmentMeta&) = default;
  std::string debug() const;
};

enum class SegmentComponent { Postings, Positions, FastFields, FieldNorms, Terms, Store, Delete };
inline constexpr SegmentComponent kAllComponents[] = {
    SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
    SegmentComponent::Terms,    SegmentComponent::Store,     SegmentComponent::Delete};

class SegmentMetaInventory;

// The files a new segment writes, its delete file aside.
std::vector<std::filesystem::path> segment_data_files(const SegmentId& id);

// A shared handle on an immutable segment record registered in an inventory.
class SegmentMeta {
 public:
  const InnerSegmentMeta& inner() const { return *tracked_; }
  const SegmentId& id() const { return tracked_->segment_id; }
  uint32_t max_doc() const { return tracked_->max_doc; }
  uint32_t num_deleted_docs() const { return tracked_->deletes ? tracked_->deletes->num_deleted_docs : 0; }
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<Opstamp> delete_opstamp() const {
    return tracked_->deletes ? std::optional<Opstamp>(tracked_->deletes->opstamp) : std::nullopt;
  }
  bool has_deletes() const { return num_deleted_docs() > 0; }

  // A finished fresh segment: same id, the given max_doc, no deletes (InternalFault otherwise).
  SegmentMeta with_max_doc(uint32_t max_doc) const;
  // InternalFault when more documents are deleted than the segment holds.
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const;

  std::filesystem::path relative_path(SegmentComponent c) const;
  std::set<std::filesystem::path> list_files() const;
  std::string debug() const { return "Tracked(" + tracked_->debug() + ")"; }

 private:
  friend class SegmentMetaInventory;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> t, std::shared_ptr<SegmentMetaInventory> inv)
      : tracked_(std::move(t)), inventory_(std::move(inv)) {}
  std::shared_ptr<const InnerSegmentMeta> tracked_;
  std::shared_ptr<SegmentMetaInventory> inventory_;
};

class SegmentMetaInventory : public std::enable_shared_from_this<SegmentMetaInventory> {
 public:
  static std::shared_ptr<SegmentMetaInventory> create() { return std::shared_ptr<SegmentMetaInventory>(new SegmentMetaInventory()); }
  SegmentMeta track(InnerSegmentMeta meta);
  SegmentMeta new_segment_meta(SegmentId id, uint32_t max_doc) { return track({id, max_doc, std::nullopt}); }
  // Every record that still has a handle somewhere.
  std::vector<SegmentMeta> all();

 private:
  SegmentMetaInventory() = default;
  std::mutex mu_;
  std::vector<std::weak_ptr<const InnerSegmentMeta>> records_;
};

struct IndexSettings {
  Compressor docstore_compression = Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  uint64_t docstore_blocksize = 16384;
  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;
  // A new index: no segments, opstamp 0, no payload.
  static IndexMeta with_schema(Schema schema, IndexSettings settings = {});
};

json::Value index_meta_to_json(const IndexMeta& meta);
// The text the commit stores: the indented layout and one newline.
std::string serialize_index_meta(const IndexMeta& meta);
json::JResult<UntrackedIndexMeta> parse_untracked_index_meta(std::string_view text);
// Registers nothing when the text is refused.
json::JResult<IndexMeta> deserialize_index_meta(std::string_view text, SegmentMetaInventory& inventory);

json::JResult<IndexSettings> read_index_settings(const json::Value& v);
json::Value index_settings_to_json(const IndexSettings& s);

}  // namespace lumbra
