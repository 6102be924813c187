#include "scanner/tokenizer/segmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/text.h"

namespace tessaro_lib::scanner::tokenizer {

namespace {

bool ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the word that starts at `from`: its letters and digits, with the accents written after
// them (a decomposed "é" is an "e" and a combining mark).
std::size_t word_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!ascii_alnum(b)) break;
      ++i;
      continue;
    }
    std::size_t j = i;
    if (!in_spaced_word(support::text::next_char(text, j))) break;
    i = j;
  }
  return i;
}

}  // namespace

// Letters and digits of the scripts that put spaces between their words run together into one
// word, as ASCII ones do: left to the dictionary, "café" fell apart into "caf" and "é", and a
// search for "naïve" matched every text with "na" or "ve" in it. Han, kana and Hangul, and the
// scripts written without spaces (Thai, Lao, Myanmar, Khmer), stay with the dictionary.
bool spaced_letter(char32_t c) {
  if (c < 0x80) return ascii_alnum(c);
  // The general punctuation (dashes, quotes, ellipses) is frequent in Chinese text and holds no letter.
  if (c >= 0x2E80 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x11FF) ||
      (c >= 0x1780 && c <= 0x17FF))
    return false;
  return support::text::is_letter_or_digit(c);
}

bool in_spaced_word(char32_t c) { return spaced_letter(c) || (c < 0x2E80 && support::text::is_combining_mark(c)); }

std::shared_ptr<const SegmenterDict> SegmenterDict::from_bytes(trie_cache::TrieBytes bytes) {
  if (!trie_cache::validate_archived_root(bytes.span())) return nullptr;
  std::shared_ptr<SegmenterDict> d(new SegmenterDict());
  d->bytes_ = std::move(bytes);
  d->view_ = std::make_unique<trie_cache::TrieView>(d->bytes_.span());
  const auto& v = *d->view_;
  d->total_ = v.total_freq();
  d->words_ = v.word_count();
  d->bmp_.assign(0x10000, v.node_count());
  if (v.root_node() < v.node_count()) {
    for (std::uint32_t k = 0, n = v.child_count(v.root_node()); k < n; ++k) {
      auto [c, idx] = v.child(v.root_node(), k);
      if (idx >= v.node_count()) continue;
      // The first entry of a character wins, as a linear search would find it.
      if (c < 0x10000) {
        if (d->bmp_[c] == v.node_count()) d->bmp_[c] = idx;
      } else {
        d->astral_.emplace(c, idx);
      }
    }
  }
  return d;
}

std::shared_ptr<const SegmenterDict> SegmenterDict::empty() {
  return std::shared_ptr<const SegmenterDict>(new SegmenterDict());
}

std::uint32_t SegmenterDict::root_child(char32_t c) const {
  if (c < 0x10000) return bmp_[c];
  auto it = astral_.find(c);
  return it == astral_.end() ? view_->node_count() : it->second;
}

Segmenter::Segmenter(std::shared_ptr<const SegmenterDict> base)
    : base_(base ? std::move(base) : SegmenterDict::empty()) {}

void Segmenter::add_word(std::string_view word, std::uint64_t freq, std::string_view /*tag*/) {
  if (word.empty()) return;
  std::u32string chars;
  for (std::size_t i = 0; i < word.size();) chars.push_back(support::text::next_char(word, i));
  auto& list = extra_[chars[0]];
  for (auto& e : list)
    if (e.word == word) {
      extra_total_ = extra_total_ - e.freq + freq;
      e.freq = freq;
      return;
    }
  list.push_back({std::string(word), std::move(chars), freq});
  extra_total_ += freq;
}

void Segmenter::dag_at(const std::u32string& chars, std::size_t k, std::vector<Edge>& out) const {
  out.clear();
  base_->prefixes(chars.data() + k, chars.size() - k,
                  [&](std::size_t len, std::uint32_t f) { out.push_back({std::uint32_t(k + len), f}); });
  auto it = extra_.find(chars[k]);
  if (it == extra_.end()) return;
  for (const auto& e : it->second) {
    if (e.chars.size() > chars.size() - k || chars.compare(k, e.chars.size(), e.chars) != 0) continue;
    const auto end = std::uint32_t(k + e.chars.size());
    auto same = std::find_if(out.begin(), out.end(), [&](const Edge& x) { return x.end == end; });
    if (same != out.end())
      same->freq = e.freq;
    else
      out.insert(std::upper_bound(out.begin(), out.end(), end, [](std::uint32_t v, const Edge& x) { return v < x.end; }),
                 Edge{end, e.freq});
  }
}

// Splits the text into runs of letters and digits of spaced scripts (whole words), white space (one
// word per character, "\r\n" together) and the runs between, which the dictionary cuts.
template <class Emit>
void Segmenter::blocks(std::string_view text, bool all, Emit&& emit) const {
  std::u32string chars;
  std::vector<std::size_t> offs;
  std::vector<Edge> edges;
  std::vector<double> route;
  std::vector<std::uint32_t> next;
  const double log_total = std::log(double(std::max<std::uint64_t>(base_->total_freq() + extra_total_, 1)));

  auto cut_block = [&](std::size_t from_byte, std::size_t to_byte) {
    chars.clear();
    offs.clear();
    for (std::size_t i = from_byte; i < to_byte;) {
      offs.push_back(i);
      chars.push_back(support::text::next_char(text, i));
    }
    offs.push_back(to_byte);
    const std::size_t n = chars.size();
    auto slice = [&](std::size_t a, std::size_t b) { emit(text.substr(offs[a], offs[b] - offs[a])); };
    if (!all) {
      route.assign(n + 1, 0.0);
      next.assign(n + 1, 0);
      for (std::size_t k = n; k-- > 0;) {
        dag_at(chars, k, edges);
        if (edges.empty()) edges.push_back({std::uint32_t(k + 1), 1});
        double best = -std::numeric_limits<double>::infinity();
        std::uint32_t best_end = std::uint32_t(k + 1);
        for (const auto& e : edges) {
          const double p = std::log(double(std::max<std::uint64_t>(e.freq, 1))) - log_total + route[e.end];
          if (p > best || (p == best && e.end > best_end)) {
            best = p;
            best_end = e.end;
          }
        }
        route[k] = best;
        next[k] = best_end;
      }
      for (std::size_t k = 0; k < n; k = next[k]) slice(k, next[k]);
      return;
    }
    std::size_t covered = 0;
    for (std::size_t k = 0; k < n; ++k) {
      dag_at(chars, k, edges);
      bool multi = false;
      for (const auto& e : edges)
        if (e.end > k + 1) {
          slice(k, e.end);
          multi = true;
          covered = std::max<std::size_t>(covered, e.end);
        }
      if (!multi && k >= covered) {
        slice(k, k + 1);
        covered = k + 1;
      }
    }
  };

  std::size_t i = 0, block = std::string_view::npos;
  while (i < text.size()) {
    std::size_t j = i;
    const char32_t c = support::text::next_char(text, j);
    const bool alnum = spaced_letter(c);
    const bool space = !alnum && support::text::is_white_space(c);
    if (!alnum && !space) {
      if (block == std::string_view::npos) block = i;
      i = j;
      continue;
    }
    if (block != std::string_view::npos) {
      cut_block(block, i);
      block = std::string_view::npos;
    }
    if (alnum) {
      j = word_end(text, j);
    } else if (c == '\r' && j < text.size() && text[j] == '\n') {
      ++j;
    }
    emit(text.substr(i, j - i));
    i = j;
  }
  if (block != std::string_view::npos) cut_block(block, text.size());
}

std::vector<std::string_view> Segmenter::cut(std::string_view text) const {
  std::vector<std::string_view> out;
  blocks(text, false, [&](std::string_view w) { out.push_back(w); });
  return out;
}

std::vector<std::string_view> Segmenter::cut_all(std::string_view text) const {
  std::vector<std::string_view> out;
  blocks(text, true, [&](std::string_view w) { out.push_back(w); });
  return out;
}

}  // namespace tessaro_lib::scanner::tokenizer
