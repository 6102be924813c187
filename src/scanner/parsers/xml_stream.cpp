#include "scanner/parsers/xml_stream.h"

#include <expat.h>

#include <cstring>
#include <optional>

#include "scanner/parsers/html_entities.h"
#include "support/charset.h"
#include "support/text.h"

namespace tessaro_lib::scanner::parsers::xml {
namespace {

// Real documents nest a few dozen levels. The parser keeps every open element, so a file of a
// few dozen kilobytes that opens millions of them (a 88 KB .docx: 12 million) took gigabytes of the
// program's memory; past this depth the document reads as malformed.
constexpr std::size_t kMaxDepth = 10000;

struct Ctx {
  XML_Parser p;
  Handler* h;
  std::string pending;
  std::size_t depth = 0;
  bool refused = false;
  void flush() {
    if (!pending.empty()) {
      if (!h->stop) h->text(pending);
      pending.clear();
    }
    if (h->stop) XML_StopParser(p, XML_FALSE);
  }
};

void on_start(void* u, const XML_Char* name, const XML_Char** attrs) {
  auto* c = static_cast<Ctx*>(u);
  c->flush();
  if (c->h->stop) return;
  if (++c->depth > kMaxDepth) {
    XML_StopParser(c->p, XML_FALSE);
    return;
  }
  c->h->start(name, attrs);
  if (c->h->stop) XML_StopParser(c->p, XML_FALSE);
}
void on_end(void* u, const XML_Char* name) {
  auto* c = static_cast<Ctx*>(u);
  c->flush();
  if (c->h->stop) return;
  --c->depth;
  c->h->end(name);
  if (c->h->stop) XML_StopParser(c->p, XML_FALSE);
}
void on_chars(void* u, const XML_Char* s, int len) {
  auto* c = static_cast<Ctx*>(u);
  c->pending.append(s, std::size_t(len));
  if (c->pending.size() > (1u << 20)) c->flush();  // keeps one huge text node from growing without end
}
void on_other(void* u, const XML_Char*) { static_cast<Ctx*>(u)->flush(); }
void on_comment(void* u, const XML_Char* d) { on_other(u, d); }
void on_pi(void* u, const XML_Char*, const XML_Char*) { static_cast<Ctx*>(u)->flush(); }
// A document type declaration may stand (XHTML pages carry one); entity declarations may not.
void on_doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) { static_cast<Ctx*>(u)->flush(); }
// XHTML names its characters by the entities of its document type, which is never read: the
// parser skips each one, and the HTML name stands for its character.
void on_skipped_entity(void* u, const XML_Char* name, int is_parameter_entity) {
  if (is_parameter_entity) return;
  if (auto cp = html_named_character(name)) support::charset::append_utf8(static_cast<Ctx*>(u)->pending, *cp);
}
void on_entity_decl(void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                    const XML_Char*, const XML_Char*) {
  auto* c = static_cast<Ctx*>(u);
  c->refused = true;
  XML_StopParser(c->p, XML_FALSE);
}

// The code page a document's XML declaration names, when it is one that expat does not read
// here (it reads UTF-8, and UTF-16 by its mark): old e-books declare "gb2312" (and hold GBK).
std::optional<support::charset::StreamDecoder> declared_decoder(std::string_view head) {
  if (head.substr(0, 5) != "<?xml") return std::nullopt;
  const std::size_t close = head.find("?>");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view decl = head.substr(5, close - 5);
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  auto skip_space = [&] {
    while (at < decl.size() && (decl[at] == ' ' || decl[at] == '\t' || decl[at] == '\r' || decl[at] == '\n')) ++at;
  };
  skip_space();
  if (at >= decl.size() || decl[at] != '=') return std::nullopt;
  ++at;
  skip_space();
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return std::nullopt;
  const char quote = decl[at++];
  const std::size_t stop = decl.find(quote, at);
  if (stop == std::string_view::npos) return std::nullopt;
  const std::string_view name = decl.substr(at, stop - at);
  using support::text::ascii_iequals;
  for (std::string_view own : {"UTF-8", "UTF8", "UTF-16", "UTF-16LE", "UTF-16BE", "US-ASCII", "ASCII"})
    if (ascii_iequals(name, own)) return std::nullopt;
  return support::charset::StreamDecoder::open(name);
}

struct Parser {
  Ctx ctx;
  bool started = false;
  std::optional<support::charset::StreamDecoder> decoder;
  std::string converted;
  Parser(Handler& h) {
    ctx.p = XML_ParserCreate("UTF-8");
    ctx.h = &h;
    XML_SetUserData(ctx.p, &ctx);
    XML_SetElementHandler(ctx.p, on_start, on_end);
    XML_SetCharacterDataHandler(ctx.p, on_chars);
    XML_SetCommentHandler(ctx.p, on_comment);
    XML_SetProcessingInstructionHandler(ctx.p, on_pi);
    XML_SetStartDoctypeDeclHandler(ctx.p, on_doctype);
    XML_SetEntityDeclHandler(ctx.p, on_entity_decl);
    XML_SetSkippedEntityHandler(ctx.p, on_skipped_entity);
    XML_SetParamEntityParsing(ctx.p, XML_PARAM_ENTITY_PARSING_NEVER);
    // As if the document had a document type of its own, never read: an HTML name such as &eacute;
    // in a page without one (EPUB 3 writes <!DOCTYPE html>) is skipped as above, not a fault that
    // ended the page there.
    XML_UseForeignDTD(ctx.p, XML_TRUE);
  }
  ~Parser() { XML_ParserFree(ctx.p); }
  // false when parsing ended (error, stop or refusal)
  bool feed(const char* d, std::size_t n, bool last) {
    if (!started) {
      started = true;
      decoder = declared_decoder(std::string_view(d, n));
    }
    if (decoder) {
      converted.clear();
      if (!decoder->decode(std::string_view(d, n), last, converted)) return false;
      d = converted.data();
      n = converted.size();
    }
    if (XML_Parse(ctx.p, d, int(n), last) != XML_STATUS_OK) {
      // Malformed past here: the text read up to the fault stays, as far as it was read.
      if (!ctx.refused) {
        ctx.flush();
        ctx.h->malformed = true;
      }
      return false;
    }
    if (ctx.h->stop || ctx.refused) return false;
    if (last) ctx.flush();
    return true;
  }
};

}  // namespace

const char* attr(const char** attrs, std::string_view name) {
  for (int i = 0; attrs && attrs[i]; i += 2)
    if (name == attrs[i]) return attrs[i + 1];
  return nullptr;
}

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view xml_trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

bool read_entry(const zip::Archive& archive, std::size_t index, Handler& handler) {
  auto r = archive.open_entry(index);
  if (!r.ok()) return false;
  Parser p(handler);
  char buf[8192];
  while (true) {
    auto got = (*r)->read(buf, sizeof buf);
    if (!got.ok()) return false;
    bool last = *got == 0;
    if (!p.feed(buf, *got, last)) return false;
    if (last) return true;
  }
}

bool read_buffer(std::string_view bytes, Handler& handler) {
  Parser p(handler);
  for (std::size_t off = 0;; off += 8192) {
    std::size_t n = off < bytes.size() ? std::min<std::size_t>(8192, bytes.size() - off) : 0;
    bool last = n == 0;
    if (!p.feed(bytes.data() + std::min(off, bytes.size()), n, last)) return false;
    if (last) return true;
  }
}

}  // namespace tessaro_lib::scanner::parsers::xml
