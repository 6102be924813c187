// The workbook walk: per sheet, legacy drawings, native cell pictures, drawings and DISPIMG cells.
#include "ocr/error.h"
#include "ocr/office/pictures.h"

namespace tessaro_lib::ocr::office {
namespace {

constexpr std::string_view kCellImages = "xl/cellimages.xml";
constexpr std::string_view kRichRel = "xl/richData/richValueRel.xml";

// One message for each broken link between the metadata parts; only XML syntax errors name the
// part they came from.
support::Error chain_error() { return OcrError::image("invalid native cell image metadata chain"); }

const std::string* attr_of(const XmlTree& t, std::size_t i, std::string_view name) { return XmlTree::attr(t.at(i), name); }

// Stays without a tree when the package has no cell images part. That is no error by itself: it
// surfaces only on a cell that holds a DISPIMG formula.
struct CellPictures {
  std::optional<XmlTree> tree;
  Relationships rels;
};

// What one walk needs of a sheet. The tree and relationships are references to locals of the loop
// in extract_workbook_images, so a Sheet must not outlive its loop pass.
struct Sheet {
  std::string part;
  std::string name;
  const XmlTree& tree;
  const Relationships& rels;
  // Text position given to the units; it starts as a copy of the workbook's cursor and is copied
  // back after the walk.
  std::uint64_t cursor;
};

// Resolves one DISPIMG cell into a unit; the error text is the message of a failed resolution.
support::Status resolve_dispimg_cell(std::vector<OfficeImageUnit>& units, const Sheet& sheet, const CellPictures& cells,
                                     const std::optional<std::string>& identifier, const std::string* reference,
                                     const std::string& source_id, const std::string& anchor) {
  // The checks run from formula to picture to cell address, so a cell with several faults reports
  // the first of them. Nothing is pushed before all have passed, which lets the caller add its own
  // error unit without a duplicate.
  if (!identifier) return support::err("invalid DISPIMG formula");
  if (!cells.tree) return support::err("cell images part missing");
  const XmlTree& t = *cells.tree;
  std::size_t pic = kNoNode;
  for (std::size_t i = 0; i < t.size() && pic == kNoNode; ++i) {
    if (t.at(i).name != "cNvPr") continue;
    const std::string* n = attr_of(t, i, "name");
    if (!n || *n != *identifier) continue;
    // The name sits on a descendant of the picture, so climb to the nearest enclosing "pic", whose
    // subtree also holds the blip. The first element with a matching name decides: if it has no
    // "pic" above it, the search ends and the id counts as missing.
    for (std::size_t p = i; p != kNoNode; p = t.at(p).parent)
      if (t.at(p).name == "pic") {
        pic = p;
        break;
      }
    break;
  }
  if (pic == kNoNode) return support::err("cell image id missing");
  const std::size_t blip = t.find_in(pic, "blip");
  if (blip == kNoNode) return support::err("cell image blip missing");
  if (!reference) return support::err("missing cell address");
  push_image(units, kCellImages, anchor, t, blip, cells.rels, sheet.cursor);
  // Replaces the id on the unit just appended with the one built from the cell, so a resolved cell
  // and a failed one are identified in the same way.
  units.back().source_id = source_id;
  return support::ok_status();
}

// Makes four passes over the same tree, so units come out grouped by kind and not in cell order.
// Legacy drawings go first because they move the cursor, and the later passes record the position
// reached by then. A broken drawing or metadata link ends the walk with an error, while a DISPIMG
// cell that fails only yields a unit carrying its error.
support::Status walk_sheet(std::vector<OfficeImageUnit>& units, const PackageArchive& package, std::string_view text,
                           Sheet& sheet, const std::map<std::uint64_t, std::string>& native, const CellPictures& cells) {
  const XmlTree& t = sheet.tree;
  // Legacy drawings; their text runs move the cursor.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.at(i).name != "legacyDrawing" && t.at(i).name != "legacyDrawingHF") continue;
    const std::string* id = attr_of(t, i, "id");
    if (!id) return OcrError::image("missing legacy drawing id");
    auto target = sheet.rels.find(*id);
    if (target == sheet.rels.end()) return OcrError::image("missing legacy drawing target");
    VX_TRY(collect_part_images(units, package, target->second, sheet.name, text, sheet.cursor));
  }
  // Native cell pictures.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.at(i).name != "c") continue;
    const std::string* vm = attr_of(t, i, "vm");
    if (!vm) continue;
    auto index = parse_chain_index(vm);
    if (!index) return OcrError::image("invalid value metadata index");
    auto hit = native.find(*index);
    // Value metadata is not only used for pictures: an index absent from the map belongs to some
    // other kind of value, so the cell is skipped without an error.
    if (hit == native.end()) continue;
    const std::string* ref = attr_of(t, i, "r");
    if (!ref) return OcrError::image("missing cell address");
    OfficeImageUnit u;
    u.source_id = sheet.part + "!" + *ref + ":vm" + std::to_string(*index);
    u.anchor = sheet.name + "!" + *ref;
    u.target = hit->second;
    u.position = sheet.cursor;
    units.push_back(std::move(u));
  }
  // Drawings.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.at(i).name != "drawing") continue;
    const std::string* id = attr_of(t, i, "id");
    if (!id) return OcrError::image("missing drawing id");
    auto target = sheet.rels.find(*id);
    if (target == sheet.rels.end()) return OcrError::image("missing drawing target");
    VX_TRY_ASSIGN(XmlTree d, read_part_xml(package, target->second));
    VX_TRY_ASSIGN(Relationships drels, load_relationships(package, target->second));
    for (std::size_t b = 0; b < d.size(); ++b) {
      // A blip without an "embed" attribute names no picture stored in the package by that route,
      // so it gives no unit.
      if (d.at(b).name != "blip" || !attr_of(d, b, "embed")) continue;
      std::size_t anchor = kNoNode;
      for (std::size_t p = b; p != kNoNode; p = d.at(p).parent) {
        const std::string& n = d.at(p).name;
        if (n == "absoluteAnchor" || n == "oneCellAnchor" || n == "twoCellAnchor") {
          anchor = p;
          break;
        }
      }
      // Describes where the drawing is anchored. With a "from" marker the non-empty children are
      // joined in document order, for example "col=2,colOff=0,row=5,rowOff=0"; without an anchor
      // or a marker the word "absolute" stays.
      std::string place = "absolute";
      if (anchor != kNoNode) {
        auto from = d.children_named(anchor, "from");
        if (!from.empty()) {
          place.clear();
          for (std::size_t c : d.at(from.front()).children) {
            if (d.at(c).text.empty()) continue;
            if (!place.empty()) place += ',';
            place += d.at(c).name + "=" + d.at(c).text;
          }
        }
      }
      push_image(units, target->second, sheet.name + ": " + place, d, b, drels, sheet.cursor);
    }
  }
  // DISPIMG cells.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.at(i).name != "c") continue;
    auto f = t.children_named(i, "f");
    if (f.empty() || t.at(f.front()).text.find("DISPIMG(") == std::string::npos) continue;
    const std::string& formula = t.at(f.front()).text;
    std::optional<std::string> identifier;
    // Takes the text between the first two double quotes: DISPIMG("ID_7",1) gives ID_7. A missing
    // closing quote or an empty pair leaves the identifier unset, which is reported as an invalid
    // formula.
    if (const std::size_t q1 = formula.find('"'); q1 != std::string::npos)
      if (const std::size_t q2 = formula.find('"', q1 + 1); q2 != std::string::npos && q2 > q1 + 1)
        identifier = formula.substr(q1 + 1, q2 - q1 - 1);
    const std::string* ref = attr_of(t, i, "r");
    const std::string offset = std::to_string(t.at(i).offset);
    // Without both an address and an identifier, the byte offset of the cell's start tag tells
    // this cell apart from others in the same part.
    const std::string source_id =
        ref && identifier ? sheet.part + "!" + *ref + ":" + *identifier : sheet.part + "!DISPIMG@" + offset;
    const std::string anchor = ref ? sheet.name + "!" + *ref : sheet.name + ": cell@" + offset;
    auto resolved = resolve_dispimg_cell(units, sheet, cells, identifier, ref, source_id, anchor);
    // The failure becomes a unit of its own with the same id and anchor, so it stays visible in
    // the results and the remaining cells are still walked.
    if (!resolved) {
      OfficeImageUnit u;
      u.source_id = source_id;
      u.anchor = anchor;
      u.error = OcrError::image(resolved.error()).text;
      u.position = sheet.cursor;
      units.push_back(std::move(u));
    }
  }
  return support::ok_status();
}

}  // namespace

// Reads a decimal index, with one optional leading "+". Null is accepted and gives no value, so
// callers can pass an attribute lookup straight in and treat absent and malformed alike; spaces,
// "-" and an empty string are refused.
std::optional<std::uint64_t> parse_chain_index(const std::string* text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At v =
    // 1844674407370955161 a next digit of 5 still fits and gives the 64-bit maximum, while 6 is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Maps a cell's "vm" number to the target of its picture. Each value metadata block leads through
// its record to a future metadata block, from there to a rich value, then to that value's
// structure, which tells which of its fields holds the slot in the relationship list. Indexes are
// range-checked at each step before use, and a bad one fails the whole call.
support::Result<std::map<std::uint64_t, std::string>> native_cell_picture_targets(const PackageArchive& package) {
  std::map<std::uint64_t, std::string> map;
  // A workbook without this part has no such pictures, so the empty map is a normal result.
  if (!package.contains(kRichRel)) return map;
  const std::string_view names[] = {"xl/metadata.xml", "xl/richData/rdrichvalue.xml",
                                    "xl/richData/rdrichvaluestructure.xml", kRichRel};
  std::vector<std::string> texts;
  for (auto n : names) {
    VX_TRY_ASSIGN(std::string s, read_part_text(package, n));
    texts.push_back(std::move(s));
  }
  std::vector<XmlTree> trees;
  for (std::size_t k = 0; k < 4; ++k) {
    // Parsed here from the text so that a syntax error can be prefixed with the name of the part.
    auto t = parse_xml(texts[k]);
    if (!t) return OcrError::image(std::string(names[k]) + ": " + t.error());
    trees.push_back(std::move(*t));
  }
  VX_TRY_ASSIGN(Relationships rels, load_relationships(package, kRichRel));
  const XmlTree &meta = trees[0], &values = trees[1], &structs = trees[2], &slots_tree = trees[3];
  std::vector<std::size_t> types;
  for (std::size_t i = 0; i < meta.size(); ++i)
    if (meta.at(i).name == "metadataType") types.push_back(i);
  const std::size_t value_meta = meta.find_in(0, "valueMetadata");
  if (value_meta == kNoNode) return chain_error();
  const auto rich = values.children_named(0, "rv");
  const auto structures = structs.children_named(0, "s");
  const auto slots = slots_tree.children_named(0, "rel");
  // May stay unset: that becomes an error only once a record of type XLRICHVALUE needs it.
  std::size_t future = kNoNode;
  for (std::size_t i = 0; i < meta.size(); ++i) {
    const std::string* n = attr_of(meta, i, "name");
    if (meta.at(i).name == "futureMetadata" && n && *n == "XLRICHVALUE") {
      future = i;
      break;
    }
  }
  std::uint64_t k = 0;
  for (std::size_t bk : meta.children_named(value_meta, "bk")) {
    // Counts every block, including those skipped below, because "vm" is a 1-based position among
    // all of them. If the first block is not a picture and the second is, the picture is stored
    // under 2.
    ++k;
    for (std::size_t rc : meta.children_named(bk, "rc")) {
      auto t = parse_chain_index(attr_of(meta, rc, "t"));
      // "t" counts from 1, hence the zero check and the "- 1" below; "v", "i", "s" and the slot
      // count from 0 and are compared with ">=".
      if (!t || *t == 0 || *t > types.size()) return chain_error();
      const std::string* type_name = attr_of(meta, types[*t - 1], "name");
      if (!type_name || *type_name != "XLRICHVALUE") continue;
      if (future == kNoNode) return chain_error();
      auto v = parse_chain_index(attr_of(meta, rc, "v"));
      const auto blocks = meta.children_named(future, "bk");
      if (!v || *v >= blocks.size()) return chain_error();
      const std::size_t rvb = meta.find_in(blocks[*v], "rvb");
      if (rvb == kNoNode) return chain_error();
      auto i = parse_chain_index(attr_of(meta, rvb, "i"));
      if (!i || *i >= rich.size()) return chain_error();
      const std::size_t rv = rich[*i];
      auto s = parse_chain_index(attr_of(values, rv, "s"));
      if (!s || *s >= structures.size()) return chain_error();
      const std::string* stype = attr_of(structs, structures[*s], "t");
      if (!stype || *stype != "_localImage") continue;
      // Keys and values are matched by position: if the image identifier is the structure's first
      // key, the first "v" of the rich value holds the slot number.
      const auto keys = structs.children_named(structures[*s], "k");
      std::size_t key = kNoNode;
      for (std::size_t kk = 0; kk < keys.size(); ++kk) {
        const std::string* n = attr_of(structs, keys[kk], "n");
        if (n && *n == "_rvRel:LocalImageIdentifier") {
          key = kk;
          break;
        }
      }
      if (key == kNoNode) return chain_error();
      const auto vals = values.children_named(rv, "v");
      if (key >= vals.size()) return chain_error();
      const std::string slot_text = values.at(vals[key]).text;
      auto slot = parse_chain_index(&slot_text);
      if (!slot || *slot >= slots.size()) return chain_error();
      const std::string* id = attr_of(slots_tree, slots[*slot], "id");
      if (!id) return chain_error();
      auto hit = rels.find(*id);
      if (hit == rels.end()) return chain_error();
      // If a block has several picture records, the last one wins.
      map[k] = hit->second;
    }
  }
  return map;
}

// Walks the sheets in the order the workbook lists them, with one cursor running through all of
// them. The native picture map is built once, before any sheet, so a broken chain fails the
// workbook before a unit is added. A later error can leave units of earlier sheets in the vector.
support::Status extract_workbook_images(std::vector<OfficeImageUnit>& units, const PackageArchive& package,
                                        std::string_view text) {
  VX_TRY_ASSIGN(auto native, native_cell_picture_targets(package));
  constexpr std::string_view kWorkbook = "xl/workbook.xml";
  VX_TRY_ASSIGN(XmlTree book, read_part_xml(package, kWorkbook));
  VX_TRY_ASSIGN(Relationships book_rels, load_relationships(package, kWorkbook));
  CellPictures cells;
  if (package.contains(kCellImages)) {
    VX_TRY_ASSIGN(XmlTree t, read_part_xml(package, kCellImages));
    cells.tree = std::move(t);
  }
  VX_TRY_ASSIGN(cells.rels, load_relationships(package, kCellImages));
  std::uint64_t cursor = 0;
  for (const XmlElement& e : book.elements()) {
    if (e.name != "sheet") continue;
    const std::string* name = XmlTree::attr(e, "name");
    if (!name) return OcrError::image("missing sheet name");
    advance_cursor(text, *name, cursor);
    // Attributes are matched by local name, so this finds "r:id" and does not confuse it with
    // "sheetId".
    const std::string* id = XmlTree::attr(e, "id");
    if (!id) return OcrError::image("missing sheet reference");
    auto target = book_rels.find(*id);
    if (target == book_rels.end()) return OcrError::image("missing sheet target");
    VX_TRY_ASSIGN(XmlTree sheet_tree, read_part_xml(package, target->second));
    VX_TRY_ASSIGN(Relationships sheet_rels, load_relationships(package, target->second));
    Sheet sheet{target->second, *name, sheet_tree, sheet_rels, cursor};
    VX_TRY(walk_sheet(units, package, text, sheet, native, cells));
    // Carries the progress made inside the sheet over to the next one.
    cursor = sheet.cursor;
  }
  return support::ok_status();
}

}  // namespace tessaro_lib::ocr::office
