/*
 * Builds a ZIP archive in memory from two growing strings. Each add compresses one member, appends
 * its local header and data to out_, and appends the matching directory entry to central_. finish
 * then puts central_ behind the members, closes with the end record and hands the bytes over.
 * After that, both calls return an error.
 */
#include "diagnostics/zip_writer.h"

#include <zlib.h>

#include <ctime>
#include <limits>

namespace tessaro_lib::diagnostics {
namespace {

// Low byte first, whatever the host's byte order, as ZIP fields need: 0x0800 is stored as 00 08.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// MS-DOS date and time (local time, two-second steps; 1980 at the earliest).
std::pair<std::uint16_t, std::uint16_t> dos_time(std::uint64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The fallback is 1 January 1980 at midnight, because the seven-bit year field counts from 1980
  // and cannot hold an earlier one.
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return {0, (1 << 5) | 1};
  // 13:45:30 gives 13 * 2048 + 45 * 32 + 15 = 28079.
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

support::Result<std::string> deflate_raw(std::string_view in, int level) {
  z_stream z{};
  // Negative window bits give a bare Deflate stream without zlib header or checksum, which is what
  // a ZIP member holds.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return support::err("deflate init failed");
  // Room for the worst case, so the single Z_FINISH call below can reach the end of the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return support::err("deflate failed");
  return out;
}

}  // namespace

// The checks and the compression come before the first write, so an add that returns an error
// leaves the archive as it was.
support::Status ZipWriter::add(std::string_view name, std::string_view bytes) {
  if (finished_) return support::err("archive already finished");
  if (name.empty() || name.size() > 0xffff) return support::err("invalid member name");
  // No ZIP64: the archive stays far below 4 GiB and 65,535 members.
  if (bytes.size() >= 0xffffffffu || count_ == 0xffff) return support::err("member too large for the archive");
  VX_TRY_ASSIGN(std::string packed, deflate_raw(bytes, level_));
  // 30 is the fixed length of the local header, before the name.
  if (packed.size() >= 0xffffffffu || out_.size() + packed.size() + name.size() + 30 >= 0xffffffffu)
    return support::err("archive too large");
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  const auto [dtime, ddate] = dos_time(mtime_);
  // Taken before the header is written, since the directory entry must point at the header's first
  // byte.
  const auto offset = static_cast<std::uint32_t>(out_.size());
  put32(out_, 0x04034b50);
  put16(out_, 20);  // version needed: deflate
  put16(out_, 0x0800);  // names are UTF-8
  put16(out_, 8);
  put16(out_, dtime);
  put16(out_, ddate);
  put32(out_, crc);
  put32(out_, static_cast<std::uint32_t>(packed.size()));
  put32(out_, static_cast<std::uint32_t>(bytes.size()));
  put16(out_, static_cast<std::uint32_t>(name.size()));
  put16(out_, 0);
  out_ += name;
  out_ += packed;

  put32(central_, 0x02014b50);
  put16(central_, (3u << 8) | 20);  // made by Unix, so readers take the mode bits
  put16(central_, 20);
  put16(central_, 0x0800);
  put16(central_, 8);
  put16(central_, dtime);
  put16(central_, ddate);
  put32(central_, crc);
  put32(central_, static_cast<std::uint32_t>(packed.size()));
  put32(central_, static_cast<std::uint32_t>(bytes.size()));
  put16(central_, static_cast<std::uint32_t>(name.size()));
  put16(central_, 0);
  put16(central_, 0);
  put16(central_, 0);
  put16(central_, 0);
  // The Unix mode sits in the upper half of the external attributes: 0100600 becomes 0x81800000.
  put32(central_, mode_ << 16);
  put32(central_, offset);
  central_ += name;
  ++count_;
  return {};
}

support::Result<std::string> ZipWriter::finish() {
  if (finished_) return support::err("archive already finished");
  finished_ = true;
  // Where the directory starts, so it must be read before central_ is appended.
  const auto cd_offset = static_cast<std::uint32_t>(out_.size());
  out_ += central_;
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, count_);
  put16(out_, count_);
  put32(out_, static_cast<std::uint32_t>(central_.size()));
  put32(out_, cd_offset);
  put16(out_, 0);
  return std::move(out_);
}

}  // namespace tessaro_lib::diagnostics
