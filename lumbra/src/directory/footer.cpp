/*
 * Writes and checks the trailer that closes a file. On the way out FooterWriter sums the body as
 * it passes, and terminate() appends the JSON, its length and the magic. On the way in
 * Footer::extract() works back from the last 8 bytes to split body from footer. It judges neither
 * version nor checksum: the caller must run is_compatible() and verify_body() itself.
 */
#include "lumbra/src/directory/footer.h"

#include <algorithm>

#include "lumbra/base/binary.h"
#include "lumbra/base/fault.h"
#include "lumbra/src/common/json.h"

namespace lumbra {

std::string Footer::to_json_text() const {
  // Built by hand: the values are all numbers, so nothing needs escaping.
  std::string out;
  out.reserve(128);
  out += "{\"version\":{\"major\":" + std::to_string(version.major) + ",\"minor\":" + std::to_string(version.minor) +
         ",\"patch\":" + std::to_string(version.patch) +
         ",\"index_format_version\":" + std::to_string(version.index_format_version) +
         "},\"crc\":" + std::to_string(crc) + "}";
  return out;
}

namespace {
json::JResult<Version> read_version(const json::Value& v) {
  static constexpr json::FieldSpec keys[] = {
      {"major", true}, {"minor", true}, {"patch", true}, {"index_format_version", true}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct Version", keys, "struct Version with 4 elements", true));
  Version out;
  // s holds the values in the order of keys above, so a field added or moved there must move here
  // too.
  LUMBRA_TRY_ASSIGN(out.major, json::read_u32(*s[0]));
  LUMBRA_TRY_ASSIGN(out.minor, json::read_u32(*s[1]));
  LUMBRA_TRY_ASSIGN(out.patch, json::read_u32(*s[2]));
  LUMBRA_TRY_ASSIGN(out.index_format_version, json::read_u32(*s[3]));
  return out;
}

json::JResult<Footer> read_footer(std::string_view text) {
  LUMBRA_TRY_ASSIGN(json::Value v, json::parse(text));
  static constexpr json::FieldSpec keys[] = {{"version", true}, {"crc", true}};
  LUMBRA_TRY_ASSIGN(auto s, json::read_record(v, "struct Footer", keys, "struct Footer with 2 elements", true));
  Footer f;
  LUMBRA_TRY_ASSIGN(f.version, read_version(*s[0]));
  LUMBRA_TRY_ASSIGN(f.crc, json::read_u32(*s[1]));
  return f;
}
}  // namespace

IoResult<Footer> Footer::parse(std::string_view text) {
  auto r = read_footer(text);
  if (!r.ok()) return fail(invalid_data(r.error().display()));
  return std::move(r).value();
}

IoResult<std::pair<Footer, FileSlice>> Footer::extract(const FileSlice& file) {
  const uint64_t len = file.len();
  if (len < 4) {
    return fail(unexpected_eof("File corrupted. The file is smaller than 4 bytes (len=" + std::to_string(len) + ")."));
  }
  if (len < 8) {
    return fail(unexpected_eof("File corrupted. The file is too small to hold the footer trailer (len=" +
                               std::to_string(len) + ")."));
  }
  LUMBRA_TRY_ASSIGN(OwnedBytes tail, file.read_bytes_slice(len - 8, len));
  if (tail.len() != 8) return fail(unexpected_eof("failed to fill whole buffer"));
  uint32_t n = load_u32_le(tail.data());
  uint32_t magic = load_u32_le(tail.data() + 4);
  // Checked before n is used: without the magic these 8 bytes are no trailer and n means nothing.
  if (magic != kFooterMagic) {
    return fail(invalid_data(
        "Footer magic byte mismatch. File corrupted or written in an index format this program no longer reads. "
        "Recreate the index."));
  }
  // Bounds what a damaged length can make the read of the JSON load.
  if (n > kMaxFooterLen) {
    return fail(invalid_data("Footer seems invalid as it suggests a footer len of " + std::to_string(n) +
                             ". File is corrupted, or the index was written in an older index format."));
  }
  // Keeps the subtraction below from wrapping: len 50 with n 100 would give a huge offset.
  if (len < static_cast<uint64_t>(n) + 8) {
    return fail(unexpected_eof("File corrupted. The file is smaller than it's footer bytes (len=" +
                               std::to_string(static_cast<uint64_t>(n) + 8) + ")."));
  }
  // For len 300 and n 100 the body is bytes 0 to 192, the JSON 192 to 292 and the trailer 292 to
  // 300. A file that is nothing but its footer gives an empty body.
  const uint64_t body_len = len - n - 8;
  LUMBRA_TRY_ASSIGN(OwnedBytes text, file.read_bytes_slice(body_len, len - 8));
  LUMBRA_TRY_ASSIGN(Footer footer, parse(text.as_string_view()));
  return std::make_pair(footer, file.slice_to(body_len));
}

IoResult<void> Footer::verify_body(const FileSlice& body) const {
  // In pieces: a file that is not mapped is never read into memory whole.
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  Crc32 c;
  // A body of 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty one skips the loop, and the CRC of no
  // bytes is compared.
  for (uint64_t at = 0, len = body.len(); at < len; at += kPiece) {
    const uint64_t to = std::min(len, at + kPiece);
    LUMBRA_TRY_ASSIGN(OwnedBytes piece, body.read_bytes_slice(at, to));
    c.update({piece.data(), piece.len()});
    // A mapped file would otherwise stay resident whole after the check; searches map back what they read.
    body.drop_pages(at, to);
  }
  if (c.finalize() == crc) return {};
  return fail(invalid_data("File corrupted. Checksum mismatch: the footer says " + std::to_string(crc) +
                           ", the body gives " + std::to_string(c.finalize()) + "."));
}

std::optional<FormatIncompatibility> Footer::is_compatible() const {
  uint32_t v = version.index_format_version;
  // Only the index format decides, both bounds included; major, minor and patch are not compared.
  if (v >= kOldestReadableIndexFormat && v <= kCurrentIndexFormat) return std::nullopt;
  return FormatIncompatibility{FormatIncompatibility::VersionMismatch{current_version(), version}};
}

IoResult<size_t> FooterWriter::write(std::span<const uint8_t> bytes) {
  if (!inner_) internal_fault("writer used after terminate");
  LUMBRA_TRY_ASSIGN(size_t n, inner_->write(bytes));
  // Only the n bytes the inner writer took are summed: if it takes 60 of 100, the caller hands the
  // other 40 in again, and summing all 100 now would count those twice.
  crc_.update(bytes.first(n));
  return n;
}

IoResult<void> FooterWriter::flush() {
  if (!inner_) internal_fault("writer used after terminate");
  return inner_->flush();
}

IoResult<void> FooterWriter::terminate() {
  if (!inner_) internal_fault("terminate called twice");
  // Moved out first, so that even after a failed write below a later call on this writer faults
  // instead of adding to a file that may hold part of a footer.
  auto inner = std::move(inner_);
  Footer f{current_version(), crc_.finalize()};
  std::string text = f.to_json_text();
  std::vector<uint8_t> tail(text.begin(), text.end());
  put_u32_le(tail, static_cast<uint32_t>(text.size()));
  put_u32_le(tail, kFooterMagic);
  // Goes straight to the inner writer, past crc_: the checksum covers the body only.
  LUMBRA_TRY(inner->write_all(tail));
  return inner->terminate();
}

}  // namespace lumbra
