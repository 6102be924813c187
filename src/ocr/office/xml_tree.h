// A read-only element tree of one XML part, for walks that need parents, document order and
// each element's byte offset in the part. Names are local names (the prefix dropped, as parsing
// runs without namespace processing); an attribute remembers whether it carried a prefix.
// Document type declarations are refused, so no entity can expand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::ocr::office {

struct XmlAttr {
  std::string name;  // local name
  bool prefixed = false;
  std::string value;
};

inline constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

struct XmlElement {
  std::string name;
  std::vector<XmlAttr> attrs;
  std::size_t parent = kNoNode;
  std::vector<std::size_t> children;  // element children, in order
  std::string text;                   // character data directly inside the element
  std::uint64_t offset = 0;           // byte offset of the start tag in the part
  std::size_t end = 0;                // one past its last descendant in document order
};

class XmlTree {
 public:
  // Elements in document order; 0 is the root.
  const std::vector<XmlElement>& elements() const { return elements_; }
  const XmlElement& at(std::size_t i) const { return elements_[i]; }
  std::size_t size() const { return elements_.size(); }
  // The first attribute of that local name, or nullptr.
  static const std::string* attr(const XmlElement& e, std::string_view name);
  // First element of that name at or below `from` in document order, or kNoNode.
  std::size_t find_in(std::size_t from, std::string_view name) const;
  // Children of `i` with that name, in order.
  std::vector<std::size_t> children_named(std::size_t i, std::string_view name) const;

 private:
  friend support::Result<XmlTree> parse_xml(std::string_view text);
  std::vector<XmlElement> elements_;
};

// Errors carry the XML reader's message.
support::Result<XmlTree> parse_xml(std::string_view text);

}  // namespace tessaro_lib::ocr::office
