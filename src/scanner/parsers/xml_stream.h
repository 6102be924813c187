// Streams one ZIP entry through expat (no namespace processing, entity declarations refused) and
// hands element starts, ends and text items to a handler. Character data between two tags is
// one text item; the handler may stop the reading at any point.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "scanner/parsers/zip.h"

namespace tessaro_lib::scanner::parsers::xml {

struct Handler {
  virtual ~Handler() = default;
  // attrs: expat's null-terminated name/value array
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view raw) = 0;
  bool stop = false;  // set to end the reading
  bool malformed = false;  // set by the reader: the document is not well-formed past what it handed on
};

// Reads the entry to its end, a stop, a malformed document or a read error; true only when
// the whole document was read without an error.
bool read_entry(const zip::Archive& archive, std::size_t index, Handler& handler);
// The same over a buffer in memory.
bool read_buffer(std::string_view bytes, Handler& handler);

const char* attr(const char** attrs, std::string_view name);
std::string_view xml_trim(std::string_view s);
// The name after its namespace prefix: a workbook is valid with any prefix bound to its namespace,
// and some writers bind one ("x:row").
std::string_view local_name(std::string_view qualified);

}  // namespace tessaro_lib::scanner::parsers::xml
