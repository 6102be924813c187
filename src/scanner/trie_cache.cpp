#include "scanner/trie_cache.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <unordered_map>

#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::scanner::trie_cache {

namespace {

constexpr const char* kTarget = "tessaro_lib::scanner::trie_cache";

std::uint32_t rd32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t rd64(const std::uint8_t* p) { return std::uint64_t(rd32(p)) | std::uint64_t(rd32(p + 4)) << 32; }
void wr32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void wr64(std::uint8_t* p, std::uint64_t v) {
  wr32(p, std::uint32_t(v));
  wr32(p + 4, std::uint32_t(v >> 32));
}

bool is_out_of_line(std::uint8_t b0) { return (b0 & 0xC0) == 0x80; }

// The string at `p` (inline or out of line); the caller has validated it.
std::string_view read_string(const std::uint8_t* p) {
  if (!is_out_of_line(p[0])) {
    std::size_t n = 0;
    while (n < 8 && p[n] != 0xFF) ++n;
    return {reinterpret_cast<const char*>(p), n};
  }
  std::size_t len = (p[0] & 0x3F) | (std::size_t(p[1] | p[2] << 8 | p[3] << 16) << 6);
  auto off = static_cast<std::int32_t>(rd32(p + 4));
  return {reinterpret_cast<const char*>(p + off), len};
}

// Checks every pointer, length and alignment against a shrinking claim window, so nothing a
// later walk touches can lie outside the buffer, overlap another object or point forward.
class Validator {
 public:
  explicit Validator(std::span<const std::uint8_t> buf) : b_(buf.data()), len_(buf.size()) {}

  std::optional<std::size_t> run() {
    if (len_ < kRootSize) return std::nullopt;
    const std::size_t root = len_ - kRootSize;
    if ((reinterpret_cast<std::uintptr_t>(b_) + root) % 8 != 0) return std::nullopt;
    low_ = 0;
    high_ = root;
    const std::uint8_t* r = b_ + root;
    // Node array.
    std::size_t start = 0;
    const std::uint64_t count = rd32(r + 4);
    if (!claim(root, count * kNodeSize, 4, start)) return std::nullopt;
    const std::size_t saved = high_;
    high_ = start;
    for (std::uint64_t i = 0; i < count; ++i)
      if (!node(start + i * kNodeSize)) return std::nullopt;
    high_ = saved;
    low_ = start + count * kNodeSize;
    if (!optional_string(root + 16) || !optional_string(root + 28)) return std::nullopt;
    if (!string(root + 56) || !string(root + 64)) return std::nullopt;
    return root;
  }

 private:
  // The object a relative pointer at `field` designates, `size` bytes, inside the window.
  bool claim(std::size_t field, std::uint64_t size, std::size_t align, std::size_t& start) {
    const std::int64_t target = std::int64_t(field) + static_cast<std::int32_t>(rd32(b_ + field));
    if (target < 0 || std::uint64_t(target) < low_ || std::uint64_t(target) > high_) return false;
    if (size > high_ - std::uint64_t(target)) return false;
    if ((reinterpret_cast<std::uintptr_t>(b_) + std::size_t(target)) % align != 0) return false;
    start = std::size_t(target);
    return true;
  }

  bool node(std::size_t at) {
    std::size_t start = 0;
    const std::uint64_t count = rd32(b_ + at + 4);
    if (!claim(at, count * kChildSize, 4, start)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t c = rd32(b_ + start + i * kChildSize);
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    low_ = start + count * kChildSize;
    if (b_[at + 8] > 1) return false;
    if (!optional_string(at + 12)) return false;
    return b_[at + 24] <= 1;
  }

  bool optional_string(std::size_t at) {
    if (b_[at] > 1) return false;
    return b_[at] == 0 || string(at + 4);
  }

  bool string(std::size_t at) {
    const std::uint8_t* p = b_ + at;
    if (!is_out_of_line(p[0])) {
      std::size_t n = 0;
      while (n < 8 && p[n] != 0xFF) ++n;
      return support::text::is_valid_utf8({reinterpret_cast<const char*>(p), n});
    }
    const std::size_t len = (p[0] & 0x3F) | (std::size_t(p[1] | p[2] << 8 | p[3] << 16) << 6);
    if (len <= 8) return false;
    // The pointer is counted from the string's own first byte, not from the offset word.
    const std::int64_t target = std::int64_t(at) + static_cast<std::int32_t>(rd32(p + 4));
    if (target < 0 || std::uint64_t(target) < low_ || std::uint64_t(target) > high_) return false;
    if (len > high_ - std::uint64_t(target)) return false;
    if (!support::text::is_valid_utf8({reinterpret_cast<const char*>(b_ + target), len})) return false;
    low_ = std::size_t(target) + len;
    return true;
  }

  const std::uint8_t* b_;
  std::size_t len_;
  std::size_t low_ = 0;
  std::size_t high_ = 0;
};

}  // namespace

TrieBytes TrieBytes::copy_of(std::span<const std::uint8_t> bytes) {
  TrieBytes t(bytes.size());
  if (!bytes.empty()) std::memcpy(t.data(), bytes.data(), bytes.size());
  return t;
}

std::optional<std::size_t> validate_archived_root(std::span<const std::uint8_t> buf) { return Validator(buf).run(); }

support::Result<TrieBytes> read_trie_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return support::err(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::err(std::generic_category().message(errno));
  TrieBytes bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size)))
    return support::err(in.eof() ? "file shrank while reading" : std::generic_category().message(errno));
  if (in.peek() != EOF) return support::err("file grew while reading");
  return bytes;
}

TrieLoad load_trie(const std::filesystem::path& path) {
  TrieLoad out;
  out.path_display = path.string();
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) {
    VX_WARN(kTarget, "[TOKENIZER] Trie树缓存不存在：{}，将使用分词器+N-gram降级方案", out.path_display);
    return out;
  }
  VX_DEBUG(kTarget, "📖 正在从磁盘加载Trie树字节流：{}", out.path_display);
  auto bytes = read_trie_file(path);
  if (!bytes) {
    VX_ERROR(kTarget, "Trie树加载失败：{}，将使用分词器+N-gram降级方案", bytes.error());
    return out;
  }
  if (!validate_archived_root(bytes->span())) {
    VX_ERROR(kTarget, "Trie树数据存在损坏校验失败：{}，降级", kValidationFailure);
    return out;
  }
  VX_DEBUG(kTarget, "✅ Trie树零拷贝验证成功，共 {} 个词", TrieView(bytes->span()).word_count());
  out.bytes = std::move(*bytes);
  out.valid = true;
  return out;
}

TrieView::TrieView(std::span<const std::uint8_t> validated) : buf_(validated) {
  if (buf_.size() < kRootSize) return;
  const std::uint8_t* r = buf_.data() + buf_.size() - kRootSize;
  nodes_ = r + static_cast<std::int32_t>(rd32(r));
  node_count_ = rd32(r + 4);
  root_node_ = rd32(r + 8);
}

std::uint32_t TrieView::word_count() const {
  return buf_.size() < kRootSize ? 0 : rd32(buf_.data() + buf_.size() - kRootSize + 40);
}
std::uint64_t TrieView::total_freq() const {
  return buf_.size() < kRootSize ? 0 : rd64(buf_.data() + buf_.size() - kRootSize + 48);
}
std::uint32_t TrieView::child_count(std::uint32_t node) const { return rd32(node_ptr(node) + 4); }
std::pair<char32_t, std::uint32_t> TrieView::child(std::uint32_t node, std::uint32_t k) const {
  const std::uint8_t* n = node_ptr(node);
  const std::uint8_t* e = n + static_cast<std::int32_t>(rd32(n)) + std::size_t(k) * kChildSize;
  return {rd32(e), rd32(e + 4)};
}
std::uint32_t TrieView::find_child(std::uint32_t node, char32_t c) const {
  const std::uint8_t* n = node_ptr(node);
  const std::uint8_t* e = n + static_cast<std::int32_t>(rd32(n));
  const std::uint32_t count = rd32(n + 4);
  for (std::uint32_t k = 0; k < count; ++k, e += kChildSize)
    if (rd32(e) == c) {
      const std::uint32_t idx = rd32(e + 4);
      return idx < node_count_ ? idx : node_count_;
    }
  return node_count_;
}
bool TrieView::is_end(std::uint32_t node) const { return node_ptr(node)[8] == 1; }
std::optional<std::string_view> TrieView::word(std::uint32_t node) const {
  const std::uint8_t* n = node_ptr(node);
  if (n[12] != 1) return std::nullopt;
  return read_string(n + 16);
}
std::uint32_t TrieView::freq(std::uint32_t node) const {
  const std::uint8_t* n = node_ptr(node);
  return n[24] == 1 ? rd32(n + 28) : 1;
}

RootChildren::RootChildren(const TrieView& v, const std::u32string* only) : none_(v.node_count()) {
  if (v.root_node() >= v.node_count()) return;
  std::uint64_t held = ~std::uint64_t{0};  // a bit per character value modulo 64: most children are no character asked for
  if (only) {
    held = 0;
    for (char32_t c : *only) held |= std::uint64_t{1} << (c & 63);
  }
  for (std::uint32_t k = 0, n = v.child_count(v.root_node()); k < n; ++k) {
    const auto [c, idx] = v.child(v.root_node(), k);
    if (!((held >> (c & 63)) & 1)) continue;
    if (only && !std::binary_search(only->begin(), only->end(), c)) continue;
    first_.emplace_back(c, idx < v.node_count() ? idx : v.node_count());
  }
  // The first child of a character wins, as find_child would take it.
  std::stable_sort(first_.begin(), first_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  first_.erase(std::unique(first_.begin(), first_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               first_.end());
}

std::uint32_t RootChildren::find(char32_t c) const {
  const auto at = std::lower_bound(first_.begin(), first_.end(), c, [](const auto& e, char32_t v) { return e.first < v; });
  return at != first_.end() && at->first == c ? at->second : none_;
}

std::vector<TrieMatch> longest_matches(std::string_view text, std::span<const std::uint8_t> buf, std::size_t root_pos,
                                       const RootChildren* root) {
  std::vector<TrieMatch> out;
  if (buf.size() < kRootSize || root_pos != buf.size() - kRootSize) return out;
  std::u32string chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(support::text::next_char(text, i));
  const TrieView v(buf);
  if (v.root_node() >= v.node_count() || chars.empty()) return out;
  // Every place of the text starts at the root: without the root's children read before, one pass
  // over them finds the first child of each of the text's characters.
  std::optional<RootChildren> own;
  if (!root) {
    std::u32string distinct(chars);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    root = &own.emplace(v, &distinct);
  }
  auto from_root = [&](char32_t c) { return root->find(c); };
  std::size_t s = 0;
  while (s < chars.size()) {
    std::uint32_t node = v.root_node();
    std::optional<TrieMatch> best;
    for (std::size_t k = s; k < chars.size(); ++k) {
      node = k == s ? from_root(chars[k]) : v.find_child(node, chars[k]);
      if (node >= v.node_count()) break;
      if (v.is_end(node)) {
        if (auto w = v.word(node))
          best = TrieMatch{std::string(*w), s, k + 1, v.freq(node)};
        else
          best.reset();
      }
    }
    if (best) {
      s = best->end;
      out.push_back(std::move(*best));
    } else {
      ++s;
    }
  }
  return out;
}

// ---- builder ----

namespace {

struct BuildNode {
  std::vector<std::pair<char32_t, std::uint32_t>> children;
  bool end = false;
  std::uint32_t freq = 0;
  std::string word;
  std::uint64_t weight = 0;  // sum of frequencies below: frequent branches are searched first
};

// Valid UTF-8 never starts with a continuation byte, so only the length decides.
bool needs_out_of_line(std::string_view s) { return s.size() > 8; }

void put_inline_or_reserve(std::uint8_t* p, std::string_view s, std::int64_t rel_to_bytes) {
  if (!needs_out_of_line(s)) {
    std::memset(p, 0xFF, 8);
    std::memcpy(p, s.data(), s.size());
    return;
  }
  p[0] = std::uint8_t(0x80 | (s.size() & 0x3F));
  const std::size_t hi = s.size() >> 6;
  p[1] = std::uint8_t(hi);
  p[2] = std::uint8_t(hi >> 8);
  p[3] = std::uint8_t(hi >> 16);
  wr32(p + 4, static_cast<std::uint32_t>(static_cast<std::int32_t>(rel_to_bytes)));
}


}  // namespace

TrieBytes compile_trie(const std::vector<DictEntry>& entries, const CompileOptions& opts) {
  std::vector<BuildNode> nodes(1);
  std::uint64_t total = 0;
  std::uint32_t words = 0;
  for (const auto& e : entries) {
    if (e.word.empty() || !support::text::is_valid_utf8(e.word)) continue;
    std::uint32_t cur = 0;
    for (std::size_t i = 0; i < e.word.size();) {
      const char32_t c = support::text::next_char(e.word, i);
      auto& ch = nodes[cur].children;
      auto it = std::find_if(ch.begin(), ch.end(), [&](auto& p) { return p.first == c; });
      if (it == ch.end()) {
        nodes[cur].children.emplace_back(c, std::uint32_t(nodes.size()));
        const std::uint32_t next = std::uint32_t(nodes.size());
        nodes.emplace_back();
        cur = next;
      } else {
        cur = it->second;
      }
    }
    if (!nodes[cur].end) ++words;
    else total -= nodes[cur].freq;
    nodes[cur].end = true;
    nodes[cur].freq = e.freq;
    nodes[cur].word = e.word;
    total += e.freq;
  }
  // Children are searched linearly: order them by the weight of their subtree. Nodes are
  // created after their parents, so a reverse pass sums subtrees.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    nodes[i].weight += nodes[i].end ? nodes[i].freq : 0;
    for (auto& [c, k] : nodes[i].children) nodes[i].weight += nodes[k].weight;
  }
  for (auto& n : nodes)
    std::stable_sort(n.children.begin(), n.children.end(),
                     [&](auto& a, auto& b) { return nodes[a.second].weight > nodes[b.second].weight; });

  // Layout: per node (index order) its children array then its out-of-line word, then the node
  // array, then the root: every object precedes what points to it.
  std::vector<std::size_t> child_pos(nodes.size()), word_pos(nodes.size(), 0);
  std::size_t pos = 0;
  auto align = [&](std::size_t a) { pos = (pos + a - 1) / a * a; };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    align(4);
    child_pos[i] = pos;
    pos += nodes[i].children.size() * kChildSize;
    if (opts.store_words && nodes[i].end && needs_out_of_line(nodes[i].word)) {
      word_pos[i] = pos;
      pos += nodes[i].word.size();
    }
  }
  align(4);
  const std::size_t node_arr = pos;
  pos += nodes.size() * kNodeSize;
  align(8);
  const std::size_t root = pos;
  pos += kRootSize;

  TrieBytes out(pos);
  std::uint8_t* b = out.data();
  std::memset(b, 0, pos);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    for (std::size_t k = 0; k < n.children.size(); ++k) {
      wr32(b + child_pos[i] + k * kChildSize, n.children[k].first);
      wr32(b + child_pos[i] + k * kChildSize + 4, n.children[k].second);
    }
    std::uint8_t* np = b + node_arr + i * kNodeSize;
    wr32(np, std::uint32_t(std::int32_t(std::int64_t(child_pos[i]) - std::int64_t(node_arr + i * kNodeSize))));
    wr32(np + 4, std::uint32_t(n.children.size()));
    np[8] = n.end ? 1 : 0;
    if (n.end && opts.store_words) {
      np[12] = 1;
      std::uint8_t* sp = np + 16;
      if (word_pos[i]) std::memcpy(b + word_pos[i], n.word.data(), n.word.size());
      put_inline_or_reserve(sp, n.word, std::int64_t(word_pos[i]) - std::int64_t(sp - b));
    } else {
      std::memset(np + 16, 0xFF, 8);
    }
    if (n.end) {
      np[24] = 1;
      wr32(np + 28, n.freq);
    }
  }
  std::uint8_t* r = b + root;
  wr32(r, std::uint32_t(std::int32_t(std::int64_t(node_arr) - std::int64_t(root))));
  wr32(r + 4, std::uint32_t(nodes.size()));
  wr32(r + 8, 0);
  r[16] = 1;
  put_inline_or_reserve(r + 20, opts.source.substr(0, 8), 0);
  r[28] = 0;
  std::memset(r + 32, 0xFF, 8);
  wr32(r + 40, words);
  wr32(r + 44, 1);  // layout version
  wr64(r + 48, total);
  put_inline_or_reserve(r + 56, "kroft", 0);
  put_inline_or_reserve(r + 64, opts.store_words ? "words" : "freqs", 0);
  return out;
}

ParsedDict parse_dict_text(std::string_view text) {
  ParsedDict out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const std::size_t sp = line.find(' ');
    std::string_view word = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    rest = rest.substr(0, rest.find(' '));
    std::uint64_t freq = 0;
    bool ok = !word.empty() && !rest.empty() && support::text::is_valid_utf8(word);
    for (char c : rest) {
      if (c < '0' || c > '9') { ok = false; break; }
      freq = std::min<std::uint64_t>(freq * 10 + std::uint64_t(c - '0'), UINT32_MAX);
    }
    if (!ok) {
      out.error = "malformed dictionary line " + std::to_string(line_no);
      return out;
    }
    out.entries.push_back({std::string(word), std::uint32_t(freq)});
  }
  return out;
}

}  // namespace tessaro_lib::scanner::trie_cache
