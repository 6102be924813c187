/*
 * Turns expat's callbacks into the flat element list behind XmlTree. Start tags append elements in
 * document order, a stack of open indexes supplies each one's parent, and end tags close its
 * range. The callbacks cannot return an error, so they store a reason in the shared Builder and
 * stop the parser, and parse_xml reports it afterwards.
 */
#include "ocr/office/xml_tree.h"

#include <expat.h>

#include <climits>

namespace tessaro_lib::ocr::office {
namespace {

std::string_view local(std::string_view n) {
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

struct Builder {
  XML_Parser parser = nullptr;
  std::vector<XmlElement> elements;
  // Indexes, not pointers, because the element vector reallocates as it grows.
  std::vector<std::size_t> open;
  std::string refused;
};

// Office parts nest a few dozen levels; a part that opens millions of elements in a few kilobytes
// would hold them all here.
constexpr std::size_t kMaxDepth = 10000;

void on_start(void* u, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(u);
  if (b->open.size() >= kMaxDepth) {
    b->refused = "XML nested too deeply";
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  XmlElement e;
  e.name = local(name);
  for (int i = 0; attrs[i]; i += 2) {
    std::string_view n = attrs[i];
    e.attrs.push_back({std::string(local(n)), n.find(':') != std::string_view::npos, attrs[i + 1]});
  }
  e.offset = std::uint64_t(XML_GetCurrentByteIndex(b->parser));
  const std::size_t idx = b->elements.size();
  if (!b->open.empty()) {
    e.parent = b->open.back();
    b->elements[e.parent].children.push_back(idx);
  }
  b->elements.push_back(std::move(e));
  b->open.push_back(idx);
}

void on_end(void* u, const XML_Char*) {
  auto* b = static_cast<Builder*>(u);
  // Everything appended since the start tag is a descendant, so the current size closes the range.
  // In <a><b/><c/></a> the elements are 0, 1 and 2; b ends at 2, c and a at 3.
  b->elements[b->open.back()].end = b->elements.size();
  b->open.pop_back();
}

void on_chars(void* u, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(u);
  // Expat may deliver one run of text in several pieces, so append. Text on both sides of a child
  // element ends up joined.
  if (!b->open.empty()) b->elements[b->open.back()].text.append(s, std::size_t(len));
}

void on_doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* b = static_cast<Builder*>(u);
  b->refused = "document type declaration not allowed";
  XML_StopParser(b->parser, XML_FALSE);
}

}  // namespace

const std::string* XmlTree::attr(const XmlElement& e, std::string_view name) {
  for (const auto& a : e.attrs)
    if (a.name == name) return &a.value;
  return nullptr;
}

std::size_t XmlTree::find_in(std::size_t from, std::string_view name) const {
  // A subtree is one contiguous index range, so no recursion is needed.
  const std::size_t end = elements_[from].end;
  for (std::size_t j = from; j < end; ++j)
    if (elements_[j].name == name) return j;
  return kNoNode;
}

std::vector<std::size_t> XmlTree::children_named(std::size_t i, std::string_view name) const {
  std::vector<std::size_t> out;
  for (std::size_t c : elements_[i].children)
    if (elements_[c].name == name) out.push_back(c);
  return out;
}

support::Result<XmlTree> parse_xml(std::string_view text) {
  // XML_Parse takes the length as an int.
  if (text.size() > std::size_t(INT_MAX)) return support::err("XML part too large");
  Builder b;
  b.parser = XML_ParserCreate("UTF-8");
  if (!b.parser) return support::err("out of memory");
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, on_start, on_end);
  XML_SetCharacterDataHandler(b.parser, on_chars);
  XML_SetStartDoctypeDeclHandler(b.parser, on_doctype);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status st = XML_Parse(b.parser, text.data(), int(text.size()), XML_TRUE);
  std::string error;
  // A stopped parse also returns an error status, so the stored reason must be checked first or
  // expat's generic abort message would replace it.
  if (!b.refused.empty())
    error = b.refused;
  else if (st != XML_STATUS_OK)
    error = std::string(XML_ErrorString(XML_GetErrorCode(b.parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(b.parser));
  XML_ParserFree(b.parser);
  if (!error.empty()) return support::err(std::move(error));
  XmlTree t;
  t.elements_ = std::move(b.elements);
  // Guarantees that a returned tree has a root at index 0.
  if (t.elements_.empty()) return support::err("no element found");
  return t;
}

}  // namespace tessaro_lib::ocr::office
