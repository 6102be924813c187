/*
 * Builds a transducer from sorted keys in one pass. The stack holds the path of the latest key; an
 * insert keeps the prefix it shares with that path, freezes the nodes below it from the deepest
 * up, and pushes nodes for the rest. A frozen node is looked up in the registry, so a node equal
 * to a cached one is reused by address, otherwise it is encoded into a buffer that is handed to
 * the sink in chunks. Children are written before their parents, because a transition stores its
 * target's address. Creation queues the header, and finishing freezes what remains, writes the
 * footer and must come last.
 */
#include "lumbra/automata/build.h"

#include <algorithm>

#include "lumbra/automata/pack.h"
#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"

namespace lumbra::automata {

namespace {
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;
constexpr uint64_t FNV_INIT = 0xcbf29ce484222325ULL;
}  // namespace

// FNV-1a steps applied to whole 64-bit words instead of single bytes. Each field that the equality
// check compares is mixed in, so equal nodes get equal hashes; the reverse need not hold, so a hit
// is still compared in full.
uint64_t registry_hash(const BuilderNode& node) {
  uint64_t h = FNV_INIT;
  h = (h ^ static_cast<uint64_t>(node.is_final ? 1 : 0)) * FNV_PRIME;
  h = (h ^ node.final_output) * FNV_PRIME;
  for (const Transition& t : node.trans) {
    h = (h ^ static_cast<uint64_t>(t.input)) * FNV_PRIME;
    h = (h ^ t.output) * FNV_PRIME;
    h = (h ^ t.addr) * FNV_PRIME;
  }
  return h;
}

Registry::Registry(size_t buckets, size_t cells_per_bucket)
    : buckets_(buckets), per_bucket_(cells_per_bucket) {
  // A slot's index within its bucket must fit the low byte of a tag, hence at most 256 cells.
  if (buckets_ == 0 || per_bucket_ == 0 || per_bucket_ > 256) internal_fault("transducer registry shape out of range");
  size_t n = buckets_ * per_bucket_;
  size_t pad = 64 / sizeof(Cell);
  cells_.resize(n + pad);
  auto base = reinterpret_cast<uintptr_t>(cells_.data());
  // Cells skipped to reach a 64-byte boundary: with 16-byte cells and a base 16 bytes past one, 48
  // / 16 = 3. It is kept as an index, and moving the vector keeps its buffer, so it stays right
  // when the builder is moved.
  hot_off_ = ((64 - base % 64) % 64) / sizeof(Cell);
  for (size_t b = 0; b < buckets_; ++b)
    for (size_t j = 0; j < per_bucket_; ++j) hot()[b * per_bucket_ + j].tag = j;
  slots_.reset(new Slot[n]);
}

bool Registry::same(size_t slot, const BuilderNode& node) const {
  const Slot& s = slots_[slot];
  if (s.is_final != node.is_final || s.final_output != node.final_output || s.ntrans != node.trans.size()) return false;
  if (s.ntrans > INLINE_TRANS) return spill_[slot] == node.trans;
  for (size_t i = 0; i < s.ntrans; ++i) {
    const Transition& t = node.trans[i];
    if (s.inputs[i] != t.input || s.outs[i].output != t.output || s.outs[i].addr != t.addr) return false;
  }
  return true;
}

// The transition count decides where a node's transitions live, so leftovers in the spill vector
// do no harm once a smaller node takes over the slot.
void Registry::store(size_t slot, const BuilderNode& node) {
  Slot& s = slots_[slot];
  s.is_final = node.is_final;
  s.final_output = node.final_output;
  s.ntrans = static_cast<uint32_t>(node.trans.size());
  if (node.trans.size() > INLINE_TRANS) {
    if (spill_.empty()) spill_.resize(buckets_ * per_bucket_);
    spill_[slot].assign(node.trans.begin(), node.trans.end());
    return;
  }
  for (size_t i = 0; i < node.trans.size(); ++i) {
    s.inputs[i] = node.trans[i].input;
    s.outs[i] = Out{node.trans[i].output, node.trans[i].addr};
  }
}

// On a miss the node is already stored, but its cell has no address and is skipped by lookups
// until filled. The caller must fill the returned cell before the next lookup, which could shift
// the bucket. If writing the node fails, the cell simply stays unusable.
Registry::Lookup Registry::find(const BuilderNode& node) {
  const uint64_t h = registry_hash(node);
  const size_t first = (h % buckets_) * per_bucket_;
  Cell* bucket = hot() + first;
  for (size_t i = 0; i < per_bucket_; ++i) {
    const Cell c = bucket[i];
    if (((c.tag ^ h) & ~uint64_t{0xff}) != 0 || c.addr == NONE_ADDRESS) continue;
    if (!same(first + (c.tag & 0xff), node)) continue;
    // Most recently used to the front.
    for (size_t j = i; j > 0; --j) bucket[j] = bucket[j - 1];
    // The cell carries its slot index along, so the larger node data stays in place.
    bucket[0] = c;
    return {true, c.addr, 0};
  }
  // The least recently used cell gives up its slot and moves to the front.
  const size_t local = bucket[per_bucket_ - 1].tag & 0xff;
  store(first + local, node);
  for (size_t j = per_bucket_ - 1; j > 0; --j) bucket[j] = bucket[j - 1];
  bucket[0] = Cell{(h & ~uint64_t{0xff}) | local, NONE_ADDRESS};
  return {false, 0, first};
}

FstBuilder::FstBuilder(Write& sink) : sink_(&sink), registry_(10000, 2) {
  stack_.reserve(64);
  push_empty(false);
}

FstResult<FstBuilder> FstBuilder::create(Write& sink, uint64_t type) {
  FstBuilder b(sink);
  std::vector<uint8_t> header;
  put_u64_le(header, VERSION);
  put_u64_le(header, type);
  auto r = b.write(header);
  if (!r.ok()) return fail(FstError::io(std::move(r).error()));
  return b;
}

IoResult<void> FstBuilder::write(std::span<const uint8_t> b) {
  pending_.insert(pending_.end(), b.begin(), b.end());
  written_ += b.size();
  return pending_.size() >= kPendingBytes ? flush_pending() : IoResult<void>{};
}

IoResult<void> FstBuilder::flush_pending() {
  if (pending_.empty()) return {};
  auto r = sink_->write_all(pending_);
  // The buffer is emptied even when the sink fails, so a failed chunk is not sent again.
  pending_.clear();
  return r;
}

// Stack entries are reused to keep the storage of their transition vectors, so every field has to
// be reset here.
void FstBuilder::push_empty(bool is_final) {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Unfinished& u = stack_[depth_++];
  u.node.is_final = is_final;
  u.node.final_output = 0;
  u.node.trans.clear();
  u.last.reset();
}

FstResult<void> FstBuilder::insert(std::span<const uint8_t> key, uint64_t output) {
  if (last_key_) {
    const std::vector<uint8_t>& prev = *last_key_;
    auto c = std::lexicographical_compare_three_way(key.begin(), key.end(), prev.begin(), prev.end());
    if (c == 0) return fail(FstError::duplicate_key(key));
    if (c < 0) return fail(FstError::out_of_order(prev, key));
    last_key_->assign(key.begin(), key.end());
  } else {
    last_key_.emplace(key.begin(), key.end());
  }
  if (key.empty()) {
    // An empty key passes the order check only as the first key, so the count is exactly 1.
    key_count_ = 1;
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = output;
    return {};
  }
  // Common prefix with the unfinished path; outputs move down so the shared part stays on top.
  size_t i = 0;
  // After "ab" with 5, inserting "ac" with 3 lowers the output on 'a' to 3 and pushes the surplus
  // 2 down to 'b'. The new 'c' gets 0, so the sums are still 5 and 3.
  while (i < key.size() && i < depth_) {
    Unfinished& u = stack_[i];
    if (!u.last || u.last->input != key[i]) break;
    uint64_t common = std::min(u.last->output, output);
    uint64_t surplus = u.last->output - common;
    output -= common;
    u.last->output = common;
    ++i;
    if (surplus != 0 && i < depth_) {
      Unfinished& next = stack_[i];
      if (next.node.is_final) next.node.final_output += surplus;
      for (Transition& t : next.node.trans) t.output += surplus;
      if (next.last) next.last->output += surplus;
    }
  }
  if (i == key.size()) return {};  // unreachable after the order check
  ++key_count_;
  LUMBRA_TRY(freeze_deeper_than(i));
  // Freezing has left the node at depth i on top. Whatever output the shared prefix did not cover
  // goes on the first new transition, and the later ones carry 0.
  stack_[depth_ - 1].last = Pending{key[i], output};
  for (size_t j = i + 1; j < key.size(); ++j) {
    push_empty(false);
    stack_[depth_ - 1].last = Pending{key[j], 0};
  }
  push_empty(true);
  return {};
}

// Requires a pending transition. Keys ascend, so a node's transitions are appended in ascending
// input order.
void FstBuilder::add_transition(Unfinished& u, uint64_t addr) {
  // Field by field into the vector: a Transition built aside and copied in is read back wider than
  // it was stored, which stalls the store forwarding on every frozen node.
  Transition& t = u.node.trans.emplace_back();
  t.input = u.last->input;
  t.output = u.last->output;
  t.addr = addr;
  u.last.reset();
}

FstResult<void> FstBuilder::freeze_deeper_than(size_t depth) {
  uint64_t addr = NONE_ADDRESS;
  while (depth + 1 < depth_) {
    Unfinished& u = stack_[depth_ - 1];
    // The deepest node ends a key and has no pending transition; each node above it has one, which
    // receives the address just compiled.
    if (addr != NONE_ADDRESS && u.last) {
      add_transition(u, addr);
    } else if (u.last) {
      internal_fault("unfinished transducer node with a pending transition and no target");
    }
    LUMBRA_TRY_ASSIGN(addr, compile(u.node));
    --depth_;
  }
  Unfinished& top = stack_[depth_ - 1];
  // When the previous key is a prefix of the new one, as with "ab" then "abc", nothing is frozen
  // and the top has no pending transition.
  if (top.last) add_transition(top, addr);
  return {};
}

FstResult<uint64_t> FstBuilder::compile(const BuilderNode& node) {
  // A final node without transitions or output is never written; all such nodes share one reserved
  // address.
  if (node.is_final && node.trans.empty() && node.final_output == 0) return EMPTY_ADDRESS;
  if (node.trans.size() > 256) internal_fault("assertion failed: node.trans.len() <= 256");
  Registry::Lookup hit = registry_.find(node);
  if (hit.found) return hit.addr;
  // Straight into the bytes waiting for the sink: a node is a few bytes, and handing each one on
  // by itself, through every layer of a segment's writers, took a good part of the build.
  const size_t before = pending_.size();
  write_node(pending_, node, written_, last_addr_);
  written_ += pending_.size() - before;
  // A node is addressed by its last byte: a 3-byte node right after the 16-byte header takes
  // offsets 16 to 18 and has address 18.
  last_addr_ = written_ - 1;
  if (pending_.size() >= kPendingBytes) {
    auto r = flush_pending();
    if (!r.ok()) return fail(FstError::io(std::move(r).error()));
  }
  registry_.fill(hit.cell, last_addr_);
  return last_addr_;
}

FstResult<uint64_t> FstBuilder::finish() {
  // The root stays on the stack because its address belongs in the footer, not in a parent's
  // transition. With no keys inserted it is compiled as a node that is neither final nor has
  // transitions.
  LUMBRA_TRY(freeze_deeper_than(0));
  if (depth_ != 1 || stack_[0].last) internal_fault("transducer builder finished with unfinished nodes");
  LUMBRA_TRY_ASSIGN(uint64_t root, compile(stack_[0].node));
  depth_ = 0;
  std::vector<uint8_t> footer;
  put_u64_le(footer, key_count_);
  put_u64_le(footer, root);
  auto r = write(footer);
  if (r.ok()) r = flush_pending();
  if (!r.ok()) return fail(FstError::io(std::move(r).error()));
  auto f = sink_->flush();
  if (!f.ok()) return fail(FstError::io(std::move(f).error()));
  return written_;
}

FstResult<std::vector<uint8_t>> build_fst(std::span<const std::pair<std::vector<uint8_t>, uint64_t>> items) {
  // Declared before the builder, which keeps a pointer to it.
  VecWriter sink;
  LUMBRA_TRY_ASSIGN(FstBuilder b, FstBuilder::create(sink));
  for (const auto& [k, v] : items) LUMBRA_TRY(b.insert(k, v));
  LUMBRA_TRY(b.finish());
  return std::move(sink.bytes());
}

}  // namespace lumbra::automata
