/*
 * Reads and writes the document store: compressed blocks, then the skip index, then a footer that
 * locates the index. StoreReader looks a document up in the skip index, loads its block through an
 * LRU cache and slices the document out. StoreWriter gathers encoded documents in block_ and hands
 * each full block to a BlockCompressor, either directly or through a bounded Channel to a thread.
 * The index and footer are written only by close(), and a failure on the thread reaches the caller
 * from a later call.
 */
#include "lumbra/src/store/store.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <variant>

#include "lumbra/base/binary.h"
#include "lumbra/src/common/thread_name.h"

namespace lumbra {

namespace {
// A block's buffers above this size (a large document's) are given back once the block is written.
constexpr size_t kKeptBuffer = size_t{1} << 20;
}  // namespace

// ---------------- reader ----------------

IoResult<StoreReader> StoreReader::open(const FileSlice& file, size_t cache_blocks) {
  const uint64_t len = file.len();
  if (len < kDocStoreFooterSize) {
    return fail(unexpected_eof("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
                               std::to_string(len) + ")."));
  }
  LUMBRA_TRY_ASSIGN(OwnedBytes footer, file.read_bytes_slice(len - kDocStoreFooterSize, len));
  if (footer.len() != kDocStoreFooterSize) return fail(fill_buffer_error());
  // Footer fields as BlockCompressor::close lays them out: version at byte 0, index offset at 4,
  // compressor at 12.
  const uint32_t version = load_u32_le(footer.data());
  if (version != 1 && version != 2) return fail(invalid_data("Invalid doc store version " + std::to_string(version)));
  const uint64_t offset = load_u64_le(footer.data() + 4);
  const uint8_t comp = footer[12];
  if (comp > 1) return fail(invalid_data("Unknown doc store compressor id " + std::to_string(comp)));
  const uint64_t body = len - kDocStoreFooterSize;
  if (offset > body) return fail(invalid_data("doc store skip index offset lies past the end of the store"));
  auto inner = std::make_shared<Inner>();
  inner->compressor = static_cast<Compressor>(comp);
  inner->version = version;
  inner->blocks = file.slice_to(offset);
  LUMBRA_TRY_ASSIGN(OwnedBytes skip_bytes, file.slice(offset, body).read_bytes());
  LUMBRA_TRY_ASSIGN(inner->skip, SkipIndex::open(std::move(skip_bytes)));
  inner->cache_capacity = cache_blocks;
  StoreReader r;
  r.inner_ = std::move(inner);
  return r;
}

StoreCacheStats StoreReader::cache_stats() const {
  std::lock_guard lk(inner_->mu);
  return inner_->stats;
}

// mu is held for the cache lookup and the insert but not while reading and decompressing, so a
// slow load does not hold up other readers. Two threads can therefore load the same block at once,
// and both count a miss.
IoResult<OwnedBytes> StoreReader::read_block(const StoreCheckpoint& cp) const {
  Inner& in = *inner_;
  if (in.cache_capacity > 0) {
    std::lock_guard lk(in.mu);
    auto it = in.map.find(cp.byte_start);
    if (it != in.map.end()) {
      in.lru.splice(in.lru.begin(), in.lru, it->second);
      ++in.stats.hits;
      return it->second->second;
    }
    ++in.stats.misses;
  } else {
    std::lock_guard lk(in.mu);
    ++in.stats.misses;
  }
  if (cp.byte_start > cp.byte_end || cp.byte_end > in.blocks.len()) {
    return fail(invalid_data("doc store checkpoint points outside the block area"));
  }
  LUMBRA_TRY_ASSIGN(OwnedBytes raw, in.blocks.read_bytes_slice(cp.byte_start, cp.byte_end));
  LUMBRA_TRY_ASSIGN(std::vector<uint8_t> block, decompress_block(in.compressor, raw.as_span()));
  OwnedBytes shared(std::move(block));
  if (in.cache_capacity > 0) {
    std::lock_guard lk(in.mu);
    auto it = in.map.find(cp.byte_start);
    // Another thread may have cached this block meanwhile; its entry is removed so that lru and
    // map keep one entry per byte_start.
    if (it != in.map.end()) {
      in.lru.erase(it->second);
      in.map.erase(it);
    }
    in.lru.emplace_front(cp.byte_start, shared);
    in.map[cp.byte_start] = in.lru.begin();
    while (in.lru.size() > in.cache_capacity) {
      // The map entry goes first, since its key is read from the list node.
      in.map.erase(in.lru.back().first);
      in.lru.pop_back();
    }
  }
  return shared;
}

// A block is the documents, then one u32 offset per document, then their count n. Documents of 10
// and 20 bytes make 30 + 8 + 4 = 42 bytes, with the table at 30. pos 1 runs from its offset 10 to
// the table, as the last document has no next offset.
LResult<OwnedBytes> StoreReader::doc_in_block(const OwnedBytes& block, uint32_t pos) const {
  if (block.len() < 4) return fail(LumbraError(invalid_data("doc store block shorter than its document count")));
  const uint64_t n = load_u32_le(block.data() + block.len() - 4);
  if (n > (block.len() - 4) / 4) return fail(LumbraError(invalid_data("doc store block offset table does not fit")));
  if (pos > n) return fail(LumbraError::internal("Attempted to read doc from wrong block"));
  if (pos == n) return fail(LumbraError(fill_buffer_error()));
  const uint64_t table = block.len() - 4 - 4 * n;
  const uint64_t start = load_u32_le(block.data() + table + 4 * pos);
  const uint64_t end = pos + 1 < n ? load_u32_le(block.data() + table + 4 * (pos + 1)) : table;
  if (start > end || end > table) return fail(LumbraError(invalid_data("doc store block offsets out of order")));
  return block.slice(start, end);
}

LResult<OwnedBytes> StoreReader::get_document_bytes(uint32_t doc) const {
  auto cp = inner_->skip.seek(doc);
  // seek returns the first range that ends after doc, so a doc lying before that range is caught
  // here; the subtraction below relies on it.
  if (!cp || doc < cp->doc_start) {
    return fail(LumbraError::invalid_argument("Failed to lookup Doc #" + std::to_string(doc) + "."));
  }
  LUMBRA_TRY_ASSIGN(OwnedBytes block, read_block(*cp));
  return doc_in_block(block, doc - cp->doc_start);
}

LResult<StoredDoc> StoreReader::get(uint32_t doc) const {
  LUMBRA_TRY_ASSIGN(OwnedBytes bytes, get_document_bytes(doc));
  auto d = decode_stored_doc(bytes.as_span(), inner_->version);
  if (!d.ok()) return fail(LumbraError(std::move(d).error()));
  return std::move(d).value();
}

LResult<CompactDoc> StoreReader::get_compact(uint32_t doc) const {
  LUMBRA_TRY_ASSIGN(StoredDoc d, get(doc));
  return CompactDoc::from_stored(d);
}

// Visits live documents in id order until f returns false. A block that cannot be read gives f an
// error for each of its live documents, and the walk goes on with the next block.
void StoreReader::iter_raw(const AliveBitSet* alive,
                           const std::function<bool(uint32_t, LResult<OwnedBytes>)>& f) const {
  std::vector<StoreCheckpoint> cps = block_checkpoints();
  const uint32_t last = cps.empty() ? 0 : cps.back().doc_end;
  size_t ci = 0;
  bool block_failed = false;
  IoErrorKind block_error = IoErrorKind::Other;
  OwnedBytes block;
  auto load = [&](size_t i) {
    auto b = read_block(cps[i]);
    block_failed = !b.ok();
    if (b.ok()) {
      block = std::move(b).value();
    } else {
      block_error = b.error().kind();
    }
  };
  if (!cps.empty()) load(0);
  uint32_t pos = 0;
  for (uint32_t d = 0; d < last; ++d) {
    bool have = ci < cps.size();
    if (have && d >= cps[ci].doc_end) {
      ++ci;
      have = ci < cps.size();
      if (have) load(ci);
      pos = 0;
    }
    if (alive && (d >= alive->bitset().max_value() || alive->is_deleted(d))) {
      // A deleted document still has its slot in the block, so pos moves on without calling f.
      ++pos;
      continue;
    }
    LResult<OwnedBytes> r = [&]() -> LResult<OwnedBytes> {
      if (!have) {
        return fail(LumbraError::data_corruption(
            "the current checkpoint in the doc store iterator is none, this should never happen"));
      }
      if (block_failed) return fail(LumbraError(IoError(block_error, "error when reading block in doc store")));
      return doc_in_block(block, pos);
    }();
    ++pos;
    if (!f(d, std::move(r))) return;
  }
}

// ---------------- writer ----------------

class StoreWriter::BlockCompressor {
 public:
  BlockCompressor(WritePtr out, Compressor c) : out_(std::move(out)), counting_(*out_), compressor_(c) {}

  IoResult<void> compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs) {
    compress_block(compressor_, block, scratch_);
    uint64_t before = counting_.written_bytes();
    LUMBRA_TRY(counting_.write_all(scratch_));
    // The byte range comes from the writer's count before and after, so it covers compressed
    // bytes, and it is indexed only once the write has succeeded.
    StoreCheckpoint cp{first_doc_, first_doc_ + num_docs, before, counting_.written_bytes()};
    skip_.insert(cp);
    first_doc_ += num_docs;
    // A large document's block leaves a buffer of its size behind: not kept for the small ones after it.
    if (scratch_.capacity() > kKeptBuffer) std::vector<uint8_t>().swap(scratch_);
    return {};
  }

  // Appends another store's blocks without decompressing them, so they must use the compressor
  // that close() records for the whole file. After 100 documents and 4000 bytes, a block covering
  // documents 0-30 and bytes 0-900 is indexed as 100-130 and 4000-4900.
  IoResult<void> stack(const StoreReader& reader) {
    const uint32_t doc_shift = first_doc_;
    const uint64_t byte_shift = counting_.written_bytes();
    LUMBRA_TRY_ASSIGN(OwnedBytes area, reader.block_area().read_bytes());
    LUMBRA_TRY(counting_.write_all(area.as_span()));
    for (StoreCheckpoint cp : reader.block_checkpoints()) {
      cp.doc_start += doc_shift;
      cp.doc_end += doc_shift;
      cp.byte_start += byte_shift;
      cp.byte_end += byte_shift;
      skip_.insert(cp);
      first_doc_ = cp.doc_end;
    }
    return {};
  }

  IoResult<void> close() {
    const uint64_t offset = counting_.written_bytes();
    std::vector<uint8_t> tail;
    std::move(skip_).serialize_into(tail);
    put_u32_le(tail, kDocStoreVersion);
    put_u64_le(tail, offset);
    tail.push_back(static_cast<uint8_t>(compressor_));
    tail.insert(tail.end(), 15, 0);
    LUMBRA_TRY(counting_.write_all(tail));
    LUMBRA_TRY(out_->flush());
    return out_->terminate();
  }

 private:
  // Must stay declared ahead of counting_, which is constructed from *out_.
  WritePtr out_;
  CountingWriter counting_;
  Compressor compressor_;
  uint32_t first_doc_ = 0;
  std::vector<uint8_t> scratch_;
  SkipIndexBuilder skip_;
};

// Queue between the writer and its thread. mu guards the mutable fields, and both sides wait on
// the one cv, so changes are announced with notify_all.
struct StoreWriter::Channel {
  // A block to compress, or (reader set) a store to stack.
  struct Msg {
    std::vector<uint8_t> bytes;
    uint32_t num_docs = 0;
    std::unique_ptr<StoreReader> reader;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Msg>> q;
  bool closed = false;
  bool abandoned = false;  // the writer was dropped without close: finish nothing
  bool receiver_gone = false;
  std::optional<IoError> thread_error;
  bool thread_ok = false;
  static constexpr size_t kCapacity = 3;

  bool send(std::unique_ptr<Msg> m) {
    std::unique_lock lk(mu);
    // Holds the writer back while three messages wait, which bounds memory; receiver_gone ends the
    // wait when the thread has stopped.
    cv.wait(lk, [&] { return q.size() < kCapacity || receiver_gone; });
    if (receiver_gone) return false;
    q.push_back(std::move(m));
    cv.notify_all();
    return true;
  }
  // nullopt when closed and drained.
  std::unique_ptr<Msg> recv() {
    std::unique_lock lk(mu);
    // closed alone does not end the stream: messages still queued are handed out first.
    cv.wait(lk, [&] { return !q.empty() || closed; });
    if (q.empty()) return nullptr;
    std::unique_ptr<Msg> m = std::move(q.front());
    q.pop_front();
    cv.notify_all();
    return m;
  }
};

StoreWriter::StoreWriter(WritePtr out, Compressor compressor, size_t block_size, bool dedicated_thread)
    : block_size_(block_size) {
  auto bc = std::make_unique<BlockCompressor>(std::move(out), compressor);
  if (!dedicated_thread) {
    compressor_ = std::move(bc);
    return;
  }
  channel_ = std::make_shared<Channel>();
  thread_ = std::thread([ch = channel_, bc = std::move(bc)]() mutable {
    set_current_thread_name("docstore-compressor-thread");
    IoResult<void> r;
    try {
      while (auto m = ch->recv()) {
        if (m->reader) {
          r = bc->stack(*m->reader);
        } else {
          r = bc->compress_block_and_write(m->bytes, m->num_docs);
        }
        // Leaving the loop on an error leads to receiver_gone being set below, which makes send
        // return false and takes the writer to send_failed.
        if (!r.ok()) break;
      }
      bool abandoned;
      {
        std::lock_guard lk(ch->mu);
        abandoned = ch->abandoned;
      }
      // Skipped for a dropped writer, whose output would otherwise get an index and footer and
      // look like a finished store.
      if (r.ok() && !abandoned) r = bc->close();
    } catch (...) {
      // An exception leaving a thread function would end the process, so it becomes an error for
      // the writer.
      r = fail(IoError(IoErrorKind::Other, "Compressing thread panicked."));
    }
    std::lock_guard lk(ch->mu);
    if (r.ok()) {
      ch->thread_ok = true;
    } else {
      ch->thread_error = std::move(r).error();
    }
    ch->receiver_gone = true;
    ch->cv.notify_all();
  });
}

// A thread still joinable here means close() was not completed. Queued blocks are drained, but the
// thread skips bc->close(). The join is needed because destroying a joinable std::thread
// terminates the program.
StoreWriter::~StoreWriter() {
  if (channel_ && thread_.joinable()) {
    {
      std::lock_guard lk(channel_->mu);
      channel_->closed = true;
      channel_->abandoned = true;
      channel_->cv.notify_all();
    }
    thread_.join();
  }
}

// Called once send has returned false. The first call joins the thread and returns the error it
// left; joined_ keeps later calls from joining again.
IoResult<void> StoreWriter::send_failed() {
  if (joined_) return fail(IoError(IoErrorKind::Other, "Thread already joined."));
  {
    std::lock_guard lk(channel_->mu);
    channel_->closed = true;
    channel_->cv.notify_all();
  }
  thread_.join();
  joined_ = true;
  std::lock_guard lk(channel_->mu);
  if (channel_->thread_error) return fail(*channel_->thread_error);
  return fail(IoError(IoErrorKind::Other, "Unidentified error."));
}

IoResult<void> StoreWriter::store_document(const Schema& schema, const StoredDoc& doc) {
  offsets_.push_back(static_cast<uint32_t>(block_.size()));
  size_t before = block_.size();
  if (auto r = encode_stored_doc(schema, doc, block_); !r.ok()) {
    // Undoes a partly encoded document and its offset, so the block stays valid for the next one.
    block_.resize(before);
    offsets_.pop_back();
    return r;
  }
  return check_flush_block();
}

IoResult<void> StoreWriter::store_document(const Schema& schema, const CompactDoc& doc) {
  return store_document(schema, doc.to_owned_pairs());
}

IoResult<void> StoreWriter::store_bytes(std::span<const uint8_t> doc_bytes) {
  offsets_.push_back(static_cast<uint32_t>(block_.size()));
  block_.insert(block_.end(), doc_bytes.begin(), doc_bytes.end());
  return check_flush_block();
}

IoResult<void> StoreWriter::check_flush_block() {
  // Each document counts 8 bytes extra. With block_size_ 16384 and 100 documents, the block is cut
  // once their data exceeds 15584 bytes. The test runs after appending, so a document is never
  // split and a block may exceed the limit.
  if (block_.size() + 8 * offsets_.size() > block_size_) return finish_block();
  return {};
}

IoResult<void> StoreWriter::finish_block() {
  if (offsets_.empty()) return {};
  // Offsets and count go behind the documents, in the layout doc_in_block reads from the end.
  for (uint32_t o : offsets_) put_u32_le(block_, o);
  put_u32_le(block_, static_cast<uint32_t>(offsets_.size()));
  const uint32_t n = static_cast<uint32_t>(offsets_.size());
  IoResult<void> r;
  if (compressor_) {
    r = compressor_->compress_block_and_write(block_, n);
    block_.clear();
    if (block_.capacity() > std::max(kKeptBuffer, 2 * block_size_)) std::vector<uint8_t>().swap(block_);
  } else {
    // The block itself goes to the compressing thread: a copy would hold a second buffer of the
    // block's size, and the block's own capacity (a large document's) would stay with the writer.
    auto msg = std::make_unique<Channel::Msg>(Channel::Msg{std::move(block_), n, nullptr});
    block_ = {};
    block_.reserve(block_size_ + block_size_ / 4);
    if (!channel_->send(std::move(msg))) r = send_failed();
  }
  offsets_.clear();
  return r;
}

IoResult<void> StoreWriter::stack(const StoreReader& reader) {
  // Documents still in block_ come before the stacked ones, so their block must go out first or
  // the document ids would shift.
  LUMBRA_TRY(finish_block());
  if (compressor_) return compressor_->stack(reader);
  // The message gets its own StoreReader, as the thread may use it after the caller's reader is
  // gone.
  if (!channel_->send(std::make_unique<Channel::Msg>(Channel::Msg{{}, 0, std::make_unique<StoreReader>(reader)}))) {
    return send_failed();
  }
  return {};
}

IoResult<void> StoreWriter::close() && {
  LUMBRA_TRY(finish_block());
  if (compressor_) return compressor_->close();
  if (joined_) return fail(IoError(IoErrorKind::Other, "Thread already joined."));
  {
    std::lock_guard lk(channel_->mu);
    // The thread drains the queue, then writes index and footer; its result is known only after
    // the join.
    channel_->closed = true;
    channel_->cv.notify_all();
  }
  thread_.join();
  joined_ = true;
  std::lock_guard lk(channel_->mu);
  if (channel_->thread_error) return fail(*channel_->thread_error);
  return {};
}

}  // namespace lumbra
