/*
 * Finds the pictures of a docx, pptx or xlsx package and later decodes them one at a time.
 * extract_images checks the expansion budget, runs the walk for the extension and passes the
 * gathered units to filter_small_images. The Word and presentation walks share
 * collect_part_images, in which text elements push a cursor forward through the extracted text and
 * each picture takes the cursor's current value as its position. push_image stores picture-level
 * trouble in the unit's error, while the part readers return errors that end the walk. Units hold
 * an entry name and a transform, not pixels, so decode_office_unit reads the entry again from the
 * package's archive.
 */
#include "ocr/office/pictures.h"

#include <algorithm>
#include <climits>
#include <set>
#include <span>
#include <variant>

#include "ocr/error.h"
#include "ocr/office/target.h"
#include "ocr/timing/input.h"
#include "support/text.h"

namespace tessaro_lib::ocr::office {
namespace {

constexpr std::size_t kEntryLimit = 67108864;
constexpr std::uint32_t kPrepareMaxSide = 4096;
constexpr std::uint64_t kPrepareMaxPixels = 12000000;
// Rotation units: 21600000 to a full turn, so 60000 to a degree and 5400000 to a quarter turn.
constexpr std::int64_t kFullTurn = 21600000;
constexpr std::int64_t kQuarterTurn = 5400000;

// Strict decimal parse: an optional sign, then digits to the end. Empty text, a lone sign, a space
// or a trailing "%" gives nullopt, not a partial value.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v cannot overflow 64 bits however long the text is. The bound
    // is one above INT32_MAX to let "-2147483648" through; the same digits without the minus are
    // refused after the loop.
    if (v > std::int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return std::int32_t(v);
}

// Gives a unit's stored error the same wording a returned image error has.
std::string display(std::string_view message) { return OcrError::image(message).text; }

// Picture markup problems become the unit's error; they never fail the document.
struct PictureFailure {
  std::string message;
};

// No srcRect means no crop, an absent side counts as 0 and a negative side is raised to 0. Large
// values pass here; decode_office_unit refuses opposite sides that leave nothing between them.
support::Result<Crop> read_crop(const XmlTree& tree, std::size_t container) {
  Crop c;
  const std::size_t rect = tree.find_in(container, "srcRect");
  if (rect == kNoNode) return c;
  std::int32_t* sides[] = {&c.left, &c.top, &c.right, &c.bottom};
  const char* names[] = {"l", "t", "r", "b"};
  for (int i = 0; i < 4; ++i) {
    const std::string* v = XmlTree::attr(tree.at(rect), names[i]);
    auto n = parse_i32(v ? *v : "0");
    if (!n) return support::err("invalid crop");
    *sides[i] = *n < 1 ? 0 : *n;
  }
  return c;
}

}  // namespace

// An empty or unfound needle leaves the cursor where it was, so one unmatched text does not
// disturb the next ones. In "a cat a dog" from 0, "cat" moves the cursor to 5, and a following "a"
// matches at 6, not at 0, and moves it to 7.
void advance_cursor(std::string_view text, std::string_view needle, std::uint64_t& cursor) {
  if (needle.empty() || cursor > text.size()) return;
  const std::size_t at = text.find(needle, std::size_t(cursor));
  if (at != std::string_view::npos) cursor = at + needle.size();
}

support::Result<std::string> read_part_bytes(const PackageArchive& package, std::string_view name) {
  if (!package.contains(name)) return OcrError::image(kEntryNotFound);
  // Asks for one byte over the limit: an entry of exactly kEntryLimit bytes passes, while a longer
  // one shows itself by that extra byte instead of being cut short unnoticed.
  auto bytes = package.read(name, kEntryLimit + 1);
  if (!bytes) return OcrError::io(bytes.error());
  if (bytes->size() > kEntryLimit) return OcrError::image("archive entry budget exceeded");
  return std::move(*bytes);
}

support::Result<std::string> read_part_text(const PackageArchive& package, std::string_view name) {
  VX_TRY_ASSIGN(std::string bytes, read_part_bytes(package, name));
  if (!support::text::is_valid_utf8(bytes)) return OcrError::image("invalid utf-8 sequence in " + std::string(name));
  return bytes;
}

support::Result<XmlTree> read_part_xml(const PackageArchive& package, std::string_view name) {
  VX_TRY_ASSIGN(std::string text, read_part_text(package, name));
  auto tree = parse_xml(text);
  if (!tree) return OcrError::image(std::string(name) + ": " + tree.error());
  return std::move(*tree);
}

// Maps relationship ids to package entries for one part: "word/document.xml" has its list in
// "word/_rels/document.xml.rels". A part without a list gets an empty map, so trouble appears only
// when some id is looked up. If an id occurs twice, the later target wins.
support::Result<Relationships> load_relationships(const PackageArchive& package, std::string_view part) {
  const std::size_t slash = part.rfind('/');
  const std::string rels_name = slash == std::string_view::npos
                                    ? "_rels/" + std::string(part) + ".rels"
                                    : std::string(part.substr(0, slash)) + "/_rels/" +
                                          std::string(part.substr(slash + 1)) + ".rels";
  Relationships map;
  if (!package.contains(rels_name)) return map;
  VX_TRY_ASSIGN(XmlTree tree, read_part_xml(package, rels_name));
  for (const XmlElement& e : tree.elements()) {
    if (e.name != "Relationship") continue;
    const std::string* mode = XmlTree::attr(e, "TargetMode");
    // External targets are not package entries. Skipping them before the Id and Target checks also
    // means an incomplete external link does not fail the part.
    if (mode && *mode == "External") continue;
    const std::string* id = XmlTree::attr(e, "Id");
    if (!id) return OcrError::image("missing relationship id");
    const std::string* target = XmlTree::attr(e, "Target");
    if (!target) return OcrError::image("missing relationship target");
    auto resolved = resolve_package_target(part, *target);
    if (!resolved) return OcrError::image(resolved.error());
    map[*id] = std::move(*resolved);
  }
  return map;
}

void push_image(std::vector<OfficeImageUnit>& units, std::string_view part, std::string_view anchor,
                const XmlTree& tree, std::size_t element, const Relationships& rels, std::uint64_t position) {
  const XmlElement& el = tree.at(element);
  const std::string* ref = XmlTree::attr(el, "embed");
  if (!ref) ref = XmlTree::attr(el, "relid");
  if (!ref) ref = XmlTree::attr(el, "id");
  OfficeImageUnit unit;
  // Filled in before the first possible failure, so a unit that ends in an error can still be
  // traced to its part, reference and element offset.
  unit.source_id = std::string(part) + "#" + (ref ? *ref : std::string("missing")) + "@" + std::to_string(el.offset);
  unit.anchor = std::string(anchor);
  unit.position = position;
  // Moves the unit into the list, so each use must return at once; touching `unit` afterwards
  // would read a moved-from value.
  auto fail = [&](std::string_view message) {
    unit.error = display(message);
    units.push_back(std::move(unit));
  };
  if (!ref) return fail("missing image reference");
  auto found = rels.find(*ref);
  if (found == rels.end()) return fail("missing embedded image relationship " + *ref);
  // Crop and rotation are looked up from the nearest enclosing "pic", the element itself included,
  // because they can sit outside the element that holds the reference. Without such an ancestor
  // the search stays within the element.
  std::size_t container = element;
  for (std::size_t p = element; p != kNoNode; p = tree.at(p).parent)
    if (tree.at(p).name == "pic") {
      container = p;
      break;
    }
  auto crop = read_crop(tree, container);
  if (!crop) return fail(crop.error());
  std::int64_t angle = 0;
  bool flip_h = false, flip_v = false;
  if (const std::size_t xfrm = tree.find_in(container, "xfrm"); xfrm != kNoNode) {
    const std::string* rot = XmlTree::attr(tree.at(xfrm), "rot");
    auto r = parse_i32(rot ? *rot : "0");
    if (!r) return fail("invalid rotation");
    // The remainder of a negative number is negative in C++, hence the added turn: -5400000
    // becomes 16200000, which is three quarter turns clockwise. The result lies in 0 to 21599999,
    // so quarter_turns stays within 0 to 3.
    angle = ((*r % kFullTurn) + kFullTurn) % kFullTurn;
    const std::string* fh = XmlTree::attr(tree.at(xfrm), "flipH");
    const std::string* fv = XmlTree::attr(tree.at(xfrm), "flipV");
    flip_h = fh && *fh == "1";
    flip_v = fv && *fv == "1";
  }
  unit.target = found->second;
  unit.crop = *crop;
  unit.quarter_turns = std::uint32_t(angle / kQuarterTurn);
  unit.flip_h = flip_h;
  unit.flip_v = flip_v;
  // The unit keeps its target and crop but is marked as failed. This message is stored bare,
  // without display(), and decode_office_unit wraps it when it reports it.
  if (angle % kQuarterTurn != 0) unit.error = "non-orthogonal image rotation unsupported";
  units.push_back(std::move(unit));
}

// Order matters here: a picture's position is the cursor left by the text elements before it. The
// cursor belongs to the caller and keeps its value afterwards, so several parts can be matched
// against one text in sequence.
support::Status collect_part_images(std::vector<OfficeImageUnit>& units, const PackageArchive& package,
                                    std::string_view part, std::string_view anchor, std::string_view text,
                                    std::uint64_t& cursor) {
  VX_TRY_ASSIGN(XmlTree tree, read_part_xml(package, part));
  VX_TRY_ASSIGN(Relationships rels, load_relationships(package, part));
  for (std::size_t i = 1; i < tree.size(); ++i) {
    const XmlElement& e = tree.at(i);
    if (e.name == "t") {
      // Trimmed because the extracted text may space the words differently; an element that trims
      // to nothing does not move the cursor.
      advance_cursor(text, support::text::trim(e.text), cursor);
    } else if (e.name == "blip" && XmlTree::attr(e, "embed")) {
      push_image(units, part, anchor, tree, i, rels, cursor);
    } else if (e.name == "imagedata" && (XmlTree::attr(e, "relid") || XmlTree::attr(e, "id"))) {
      push_image(units, part, anchor, tree, i, rels, cursor);
    }
  }
  return support::ok_status();
}

namespace {

// Body pictures come first, then those of headers and footers in the order the body refers to
// them. Unlike a picture's broken reference, a broken header or footer reference fails the
// document.
support::Status word_walk(std::vector<OfficeImageUnit>& units, const PackageArchive& package, std::string_view text) {
  constexpr std::string_view kBody = "word/document.xml";
  std::uint64_t cursor = 0;
  VX_TRY(collect_part_images(units, package, kBody, "document", text, cursor));
  VX_TRY_ASSIGN(XmlTree body, read_part_xml(package, kBody));
  VX_TRY_ASSIGN(Relationships rels, load_relationships(package, kBody));
  std::set<std::string, std::less<>> walked;
  for (const XmlElement& e : body.elements()) {
    const bool header = e.name == "headerReference";
    if (!header && e.name != "footerReference") continue;
    const std::string* id = XmlTree::attr(e, "id");
    if (!id) return OcrError::image("missing header/footer reference");
    auto target = rels.find(*id);
    if (target == rels.end()) return OcrError::image("missing header/footer target");
    // Several sections may refer to the same part; only the first reference walks it, which also
    // settles whether it is anchored as header or footer.
    if (!walked.insert(target->second).second) continue;
    const std::uint64_t position = header ? 0 : text.size();
    std::uint64_t part_cursor = position;
    const std::size_t first = units.size();
    VX_TRY(collect_part_images(units, package, target->second, header ? "header" : "footer", text, part_cursor));
    // The walk may have moved part_cursor on words that happen to match the text, so the positions
    // are reset: header pictures to the start, footer pictures to the end.
    for (std::size_t u = first; u < units.size(); ++u) units[u].position = position;
  }
  return support::ok_status();
}

// Two orders are in play: slides are numbered and returned in sldId order, but walked in the order
// of the extracted text, since the shared cursor only moves forward. If the presentation lists B,
// A and the text has A, B, then A is walked first as "slide 2", B next as "slide 1", and B's units
// are returned first.
support::Status presentation_walk(std::vector<OfficeImageUnit>& units, const PackageArchive& package,
                                  std::string_view text) {
  constexpr std::string_view kPresentation = "ppt/presentation.xml";
  VX_TRY_ASSIGN(XmlTree pres, read_part_xml(package, kPresentation));
  VX_TRY_ASSIGN(Relationships rels, load_relationships(package, kPresentation));
  const std::vector<std::string> listed = package.slide_entries();
  struct Slide {
    std::size_t index;
    std::string target;
    std::size_t key;
  };
  std::vector<Slide> slides;
  for (const XmlElement& e : pres.elements()) {
    if (e.name != "sldId") continue;
    const std::string* id = nullptr;
    // A sldId carries a plain numeric id as well as the namespaced relationship id; only the
    // prefixed one can be found in the relationships.
    for (const auto& a : e.attrs)
      if (a.name == "id" && a.prefixed) {
        id = &a.value;
        break;
      }
    if (!id) return OcrError::image("slide relationship missing");
    auto target = rels.find(*id);
    if (target == rels.end()) return OcrError::image("slide target missing");
    const std::size_t index = slides.size();
    // A slide absent from the listing sorts after all listed ones, in presentation order.
    std::size_t key = listed.size() + index;
    for (std::size_t k = 0; k < listed.size(); ++k)
      if (listed[k] == target->second) {
        key = k;
        break;
      }
    slides.push_back({index, target->second, key});
  }
  std::vector<Slide> walk = slides;
  std::stable_sort(walk.begin(), walk.end(), [](const Slide& a, const Slide& b) { return a.key < b.key; });
  std::vector<std::vector<OfficeImageUnit>> per_slide(slides.size());
  std::uint64_t cursor = 0;
  for (const Slide& s : walk)
    VX_TRY(collect_part_images(per_slide[s.index], package, s.target, "slide " + std::to_string(s.index + 1), text,
                               cursor));
  for (auto& list : per_slide)
    for (auto& u : list) units.push_back(std::move(u));
  return support::ok_status();
}

}  // namespace

void filter_small_images(const PackageArchive& package, std::vector<OfficeImageUnit>& units) {
  using Probe = std::variant<std::pair<std::uint32_t, std::uint32_t>, std::string>;
  // Keyed by entry, so a picture used many times is read and probed once; failures are remembered
  // too.
  std::map<std::string, Probe, std::less<>> cache;
  std::vector<OfficeImageUnit> kept;
  kept.reserve(units.size());
  for (auto& u : units) {
    if (u.error) {
      kept.push_back(std::move(u));
      continue;
    }
    auto hit = cache.find(u.target);
    if (hit == cache.end()) {
      Probe probe;
      auto bytes = read_part_bytes(package, u.target);
      if (!bytes) {
        probe = bytes.error();
      } else {
        auto size = timing::probe_dimensions(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        if (size)
          probe = *size;
        else
          probe = size.error();
      }
      hit = cache.emplace(u.target, std::move(probe)).first;
    }
    if (const auto* size = std::get_if<0>(&hit->second)) {
      const auto [w, h] = *size;
      // Drops lines, bullets and icons: 3×500 and 100×100 go, 4×128 stays. Units whose size could
      // not be read are kept, with the error, so the failure is reported.
      if (std::min(w, h) < 4 || std::max(w, h) < 128) continue;
    } else {
      u.error = std::get<1>(hit->second);
    }
    kept.push_back(std::move(u));
  }
  units = std::move(kept);
}

support::Result<OfficePackage> extract_images(std::shared_ptr<const PackageArchive> archive, std::string_view extension,
                                              std::string_view text) {
  // Runs before any part is read, so an archive that expands too far is refused before the walks
  // inflate its entries.
  auto passes = archive->within_expansion_limit(kExpansionLimit);
  if (!passes) return OcrError::image(passes.error());
  if (!*passes) return OcrError::image("archive expansion budget exceeded");
  OfficePackage package{archive, {}};
  if (extension == "docx") {
    VX_TRY(word_walk(package.units, *archive, text));
  } else if (extension == "pptx") {
    VX_TRY(presentation_walk(package.units, *archive, text));
  } else if (extension == "xlsx") {
    VX_TRY(extract_workbook_images(package.units, *archive, text));
  } else {
    return OcrError::image("unsupported Office format");
  }
  filter_small_images(*archive, package.units);
  return package;
}

// decode_office_unit uses only the package's archive, so units obtained earlier can be decoded
// against a package whose own list is empty.
OfficePackage open_package(std::shared_ptr<const PackageArchive> archive) { return OfficePackage{std::move(archive), {}}; }

support::Result<image::RgbImage> decode_office_unit(const OfficePackage& package, const OfficeImageUnit& unit) {
  if (unit.error) {
    // The unit's error is already a display text, or the bare rotation message.
    return error_kind(*unit.error) == OcrErrorKind::Other ? OcrError::image(*unit.error) : support::err(*unit.error);
  }
  VX_TRY_ASSIGN(std::string bytes, read_part_bytes(*package.archive, unit.target));
  VX_TRY_ASSIGN(image::RgbImage img,
                timing::input_decode_stage(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                           kPrepareMaxSide, kPrepareMaxPixels));
  const Crop& c = unit.crop;
  // An untransformed picture needs no second fitting, as the decode stage already received the
  // same limits.
  if (c == Crop{} && unit.quarter_turns == 0 && !unit.flip_h && !unit.flip_v) return img;
  if (std::int64_t(c.left) + c.right >= 100000 || std::int64_t(c.top) + c.bottom >= 100000)
    return OcrError::image("invalid crop extent");
  const std::uint64_t W = img.width, H = img.height;
  // Crop sides are in 1/100000 of the picture: with W = 1000, left 25000 and right 10000 give x0 =
  // 250, xr = 100 and a width of 650. The check above keeps x0 + xr below W for a non-empty
  // picture, so the unsigned subtraction cannot wrap; this relies on sides not being negative,
  // which read_crop ensures.
  const std::uint64_t x0 = std::uint64_t(c.left) * W / 100000, y0 = std::uint64_t(c.top) * H / 100000;
  const std::uint64_t xr = std::uint64_t(c.right) * W / 100000, yb = std::uint64_t(c.bottom) * H / 100000;
  const std::uint64_t x = std::min(x0, W), y = std::min(y0, H);
  const std::uint64_t width = std::min(W - x, W - x0 - xr), height = std::min(H - y, H - y0 - yb);
  if (c != Crop{}) img = image::crop(img, std::uint32_t(x), std::uint32_t(y), std::uint32_t(width), std::uint32_t(height));
  // Mirroring must come before turning, since the two do not commute: a horizontal flip followed
  // by a quarter turn equals that turn followed by a vertical flip.
  if (unit.flip_h) img = image::flip_horizontal(img);
  if (unit.flip_v) img = image::flip_vertical(img);
  if (unit.quarter_turns == 1) img = image::rotate90(img);
  if (unit.quarter_turns == 2) img = image::rotate180(img);
  if (unit.quarter_turns == 3) img = image::rotate270(img);
  return timing::input_resize_stage(std::move(img), kPrepareMaxSide, kPrepareMaxPixels);
}

}  // namespace tessaro_lib::ocr::office
