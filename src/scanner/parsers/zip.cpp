/*
 * Reads ZIP archives in two stages. Archive::open finds the end record from the back of the
 * source, follows it to the central directory and turns each directory record into an Entry.
 * Archive::open_entry then locates one entry's data through its local header and picks a decoder
 * by compression method. Every decoder sits on ReaderBase, which pulls raw bytes through a
 * RawStream, calls produce() for output and keeps a running CRC. That CRC is compared when
 * produce() reports the end, so a caller must read until it gets 0 for the entry to be checked.
 */
#include "scanner/parsers/zip.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace tessaro_lib::scanner::parsers::zip {

using support::err;
using support::Result;

namespace {

// Little-endian. Each byte goes through unsigned char first, so a byte from 0x80 up does not
// sign-extend into the high bits; 0x34 0x12 gives 0x1234.
std::uint16_t u16(const char* p) { return std::uint16_t((unsigned char)p[0] | ((unsigned char)p[1] << 8)); }
std::uint32_t u32(const char* p) { return std::uint32_t(u16(p)) | (std::uint32_t(u16(p + 2)) << 16); }
std::uint64_t u64(const char* p) { return std::uint64_t(u32(p)) | (std::uint64_t(u32(p + 4)) << 32); }

class MemSource final : public Source {
 public:
  explicit MemSource(std::string_view b) : b_(b) {}
  std::uint64_t size() const override { return b_.size(); }
  Result<std::size_t> read_at(std::uint64_t off, char* buf, std::size_t n) override {
    // An offset equal to the size is allowed and reads 0 bytes. Refusing larger ones keeps the
    // subtraction below from wrapping.
    if (off > b_.size()) return err("read past end of archive");
    std::size_t k = std::min<std::uint64_t>(n, b_.size() - off);
    std::memcpy(buf, b_.data() + off, k);
    return k;
  }

 private:
  std::string_view b_;
};

class FileSource final : public Source {
 public:
  explicit FileSource(BoundedSourceReader r) : r_(std::move(r)) {}
  std::uint64_t size() const override { return r_.bound(); }
  Result<std::size_t> read_at(std::uint64_t off, char* buf, std::size_t n) override {
    VX_TRY(r_.seek(off));
    std::size_t total = 0;
    // One read may return fewer bytes than asked, so it repeats until n bytes are there or a read
    // of 0 marks the end. This keeps the read_at promise that a short count means the end.
    while (total < n) {
      VX_TRY_ASSIGN(std::size_t got, r_.read(buf + total, n - total));
      if (got == 0) break;
      total += got;
    }
    return total;
  }

 private:
  BoundedSourceReader r_;
};

// Turns a short read into an error. The buffer is allocated before reading, so n has to be bounded
// by the caller: open() checks the directory size against the source size first.
Result<std::string> read_exact(Source& s, std::uint64_t off, std::size_t n) {
  std::string b(n, '\0');
  VX_TRY_ASSIGN(std::size_t got, s.read_at(off, b.data(), n));
  if (got != n) return err("unexpected end of archive");
  return b;
}

// Streams the raw (compressed) bytes of one entry.
class RawStream {
 public:
  RawStream(std::shared_ptr<Source> s, std::uint64_t off, std::uint64_t len) : s_(std::move(s)), off_(off), left_(len) {}
  Result<std::size_t> read(char* buf, std::size_t n) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(n, left_));
    if (want == 0) return std::size_t(0);
    VX_TRY_ASSIGN(std::size_t got, s_->read_at(off_, buf, want));
    // The entry still owes left_ bytes here, so a source that gives none has been cut short. A
    // plain 0 from this method therefore means the entry's data is used up.
    if (got == 0) return err("unexpected end of compressed data");
    off_ += got;
    left_ -= got;
    return got;
  }
  bool done() const { return left_ == 0; }

 private:
  std::shared_ptr<Source> s_;
  std::uint64_t off_, left_;
};

// Shared frame of the decoders. A subclass supplies produce(), which returns 0 at the end of the
// entry and nowhere else, since read() takes 0 as the signal to close and check the CRC.
class ReaderBase : public EntryReader {
 public:
  ReaderBase(RawStream raw, std::uint32_t crc) : raw_(std::move(raw)), want_crc_(crc) {}
  Result<std::size_t> read(char* buf, std::size_t n) final {
    // A request for 0 bytes must not reach produce(): its 0 would be taken for the end of the
    // entry and start the CRC comparison too early.
    if (n == 0 || finished_) return std::size_t(0);
    VX_TRY_ASSIGN(std::size_t got, produce(buf, n));
    if (got == 0) {
      finished_ = true;
      if (crc_ != want_crc_) return err("zip entry crc mismatch");
      return std::size_t(0);
    }
    // The CRC covers the decompressed bytes, in the order they are handed out. Callers thus see
    // data before it is verified.
    crc_ = std::uint32_t(crc32(crc_, reinterpret_cast<const Bytef*>(buf), uInt(got)));
    return got;
  }

 protected:
  virtual Result<std::size_t> produce(char* buf, std::size_t n) = 0;
  // Refills the input window when it is empty; returns false at the end of raw data.
  Result<bool> refill() {
    // Unread input is never overwritten. The decoders must move in_pos_ forward by what they
    // consumed, or the same bytes would be fed again.
    if (in_pos_ < in_len_) return true;
    VX_TRY_ASSIGN(std::size_t got, raw_.read(in_, sizeof in_));
    in_pos_ = 0;
    in_len_ = got;
    return got > 0;
  }
  RawStream raw_;
  // The unread input is in_[in_pos_] up to, but not including, in_[in_len_].
  char in_[16384];
  std::size_t in_pos_ = 0, in_len_ = 0;

 private:
  std::uint32_t want_crc_;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
};

class StoredReader final : public ReaderBase {
 public:
  using ReaderBase::ReaderBase;
  Result<std::size_t> produce(char* buf, std::size_t n) override { return raw_.read(buf, n); }
};

class DeflateReader final : public ReaderBase {
 public:
  DeflateReader(RawStream raw, std::uint32_t crc) : ReaderBase(std::move(raw), crc) {
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits select raw deflate: a ZIP entry carries no zlib header or trailer. The
    // zeroed z_ makes zlib use its default allocators.
    ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
  ~DeflateReader() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<std::size_t> produce(char* buf, std::size_t n) override {
    if (!ok_) return err("deflate init failed");
    if (end_) return std::size_t(0);
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts in 32 bits, so one call is capped at 1 GiB of output; the caller gets the rest
    // from later calls.
    z_.avail_out = uInt(std::min<std::size_t>(n, 1u << 30));
    while (z_.avail_out > 0) {
      VX_TRY_ASSIGN(bool more, refill());
      z_.next_in = reinterpret_cast<Bytef*>(in_ + in_pos_);
      z_.avail_in = uInt(in_len_ - in_pos_);
      int r = inflate(&z_, Z_NO_FLUSH);
      // Whatever inflate left over stays in the window. With 16384 bytes loaded and 1000 left,
      // in_pos_ becomes 15384.
      in_pos_ = in_len_ - z_.avail_in;
      if (r == Z_STREAM_END) {
        // Output made in this step is still returned. The next call sees end_ and returns 0, which
        // triggers the CRC check.
        end_ = true;
        break;
      }
      // Z_BUF_ERROR means no progress was possible, which is fatal only when no input is left to
      // supply.
      if (r == Z_BUF_ERROR && !more) return err("truncated deflate stream");
      if (r != Z_OK && r != Z_BUF_ERROR) return err(std::string("invalid deflate stream: ") + (z_.msg ? z_.msg : "?"));
      if (!more && z_.avail_out > 0 && z_.avail_in == 0) return err("truncated deflate stream");
      // Some output is enough to return. The loop goes round again only when inflate took input,
      // such as a block header, without giving output.
      if (z_.next_out != reinterpret_cast<Bytef*>(buf)) break;  // return what we have
    }
    return std::size_t(reinterpret_cast<char*>(z_.next_out) - buf);
  }

 private:
  z_stream z_;
  bool ok_ = false, end_ = false;
};

class Bzip2Reader final : public ReaderBase {
 public:
  Bzip2Reader(RawStream raw, std::uint32_t crc) : ReaderBase(std::move(raw), crc) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = BZ2_bzDecompressInit(&z_, 0, 0) == BZ_OK;
  }
  ~Bzip2Reader() override {
    if (ok_) BZ2_bzDecompressEnd(&z_);
  }
  Result<std::size_t> produce(char* buf, std::size_t n) override {
    if (!ok_) return err("bzip2 init failed");
    if (end_) return std::size_t(0);
    z_.next_out = buf;
    z_.avail_out = unsigned(std::min<std::size_t>(n, 1u << 30));
    while (z_.avail_out > 0) {
      VX_TRY_ASSIGN(bool more, refill());
      z_.next_in = in_ + in_pos_;
      z_.avail_in = unsigned(in_len_ - in_pos_);
      int r = BZ2_bzDecompress(&z_);
      in_pos_ = in_len_ - z_.avail_in;
      if (r == BZ_STREAM_END) {
        end_ = true;
        break;
      }
      if (r != BZ_OK) return err("invalid bzip2 stream");
      // BZ2_bzDecompress answers BZ_OK even when it made no progress, so the end of input is
      // tested here; otherwise a cut-off stream would keep the loop turning forever.
      if (!more && z_.avail_in == 0) return err("truncated bzip2 stream");
      if (z_.next_out != buf) break;
    }
    return std::size_t(z_.next_out - buf);
  }

 private:
  bz_stream z_;
  bool ok_ = false, end_ = false;
};

class XzReader final : public ReaderBase {
 public:
  XzReader(RawStream raw, std::uint32_t crc) : ReaderBase(std::move(raw), crc) {
    // Decoder memory is limited to 256 MiB. A stream that needs more fails in lzma_code and is
    // reported as invalid.
    ok_ = lzma_stream_decoder(&z_, 256u << 20, 0) == LZMA_OK;
  }
  // No ok_ test is needed: lzma_end accepts a stream that holds nothing but LZMA_STREAM_INIT.
  ~XzReader() override { lzma_end(&z_); }
  Result<std::size_t> produce(char* buf, std::size_t n) override {
    if (!ok_) return err("xz init failed");
    if (end_) return std::size_t(0);
    z_.next_out = reinterpret_cast<uint8_t*>(buf);
    z_.avail_out = n;
    while (z_.avail_out > 0) {
      VX_TRY_ASSIGN(bool more, refill());
      z_.next_in = reinterpret_cast<uint8_t*>(in_ + in_pos_);
      z_.avail_in = in_len_ - in_pos_;
      // LZMA_FINISH tells the decoder that no input will follow, so it can report an incomplete
      // stream instead of waiting.
      lzma_ret r = lzma_code(&z_, more ? LZMA_RUN : LZMA_FINISH);
      in_pos_ = in_len_ - z_.avail_in;
      if (r == LZMA_STREAM_END) {
        end_ = true;
        break;
      }
      if (r != LZMA_OK) return err("invalid xz stream");
      if (!more && z_.avail_in == 0 && z_.avail_out > 0) return err("truncated xz stream");
      if (z_.next_out != reinterpret_cast<uint8_t*>(buf)) break;
    }
    return std::size_t(reinterpret_cast<char*>(z_.next_out) - buf);
  }

 private:
  lzma_stream z_ = LZMA_STREAM_INIT;
  bool ok_ = false, end_ = false;
};

class ZstdReader final : public ReaderBase {
 public:
  ZstdReader(RawStream raw, std::uint32_t crc) : ReaderBase(std::move(raw), crc), d_(ZSTD_createDStream()) {
    // Limits the window to 2^27 bytes, 128 MiB; a frame that asks for more is refused with an
    // error.
    if (d_) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 27);
  }
  ~ZstdReader() override { ZSTD_freeDStream(d_); }
  Result<std::size_t> produce(char* buf, std::size_t n) override {
    if (!d_) return err("zstd init failed");
    if (end_) return std::size_t(0);
    ZSTD_outBuffer out{buf, n, 0};
    while (out.pos < out.size) {
      VX_TRY_ASSIGN(bool more, refill());
      ZSTD_inBuffer in{in_ + in_pos_, in_len_ - in_pos_, 0};
      std::size_t r = ZSTD_decompressStream(d_, &out, &in);
      // in.pos counts from the start of the slice passed in, not of the window, so it is added.
      in_pos_ += in.pos;
      if (ZSTD_isError(r)) return err(std::string("invalid zstd stream: ") + ZSTD_getErrorName(r));
      // A result of 0 says one frame is complete and flushed, but an entry may hold several
      // frames. The end is therefore accepted only once the raw data and the window are both used
      // up.
      if (r == 0 && !more && in_pos_ >= in_len_) {
        end_ = true;
        break;
      }
      if (r == 0 && raw_.done() && in_pos_ >= in_len_) {
        end_ = true;
        break;
      }
      if (!more && out.pos == 0) return err("truncated zstd stream");
      if (out.pos > 0) break;
    }
    return out.pos;
  }

 private:
  ZSTD_DStream* d_;
  bool end_ = false;
};

}  // namespace

std::shared_ptr<Source> memory_source(std::string_view bytes) { return std::make_shared<MemSource>(bytes); }
std::shared_ptr<Source> file_source(BoundedSourceReader r) { return std::make_shared<FileSource>(std::move(r)); }

Result<std::shared_ptr<Archive>> Archive::open(std::shared_ptr<Source> src) {
  const std::uint64_t size = src->size();
  // 22 bytes is an end record without a comment, which is all an empty archive holds. The check
  // also keeps t.size() - 22 below from wrapping.
  if (size < 22) return err("invalid zip archive: too small");
  // The end record sits within the last 65,557 bytes.
  std::uint64_t tail = std::min<std::uint64_t>(size, 65557);
  VX_TRY_ASSIGN(std::string t, read_exact(*src, size - tail, std::size_t(tail)));
  std::size_t eocd = std::string::npos;
  // Scans backwards, so the signature nearest the end wins. It starts where a whole 22-byte record
  // still fits, which keeps the field reads below inside the buffer.
  for (std::size_t i = t.size() - 22 + 1; i-- > 0;)
    if (t.compare(i, 4, "PK\x05\x06") == 0) {
      eocd = i;
      break;
    }
  if (eocd == std::string::npos) return err("invalid zip archive: end of central directory not found");
  const char* e = t.data() + eocd;
  std::uint64_t count = u16(e + 10), cd_size = u32(e + 12), cd_off = u32(e + 16);
  const std::uint64_t eocd_abs = size - tail + eocd;
  // A saturated field means the real value is in the ZIP64 end record. One is enough to switch,
  // and then all three are taken from there. Its locator is the 20 bytes just before the end
  // record.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
    if (eocd_abs < 20) return err("invalid zip archive: missing zip64 locator");
    VX_TRY_ASSIGN(std::string loc, read_exact(*src, eocd_abs - 20, 20));
    if (loc.compare(0, 4, "PK\x06\x07") != 0) return err("invalid zip archive: missing zip64 locator");
    std::uint64_t z64 = u64(loc.data() + 8);
    VX_TRY_ASSIGN(std::string r, read_exact(*src, z64, 56));
    if (r.compare(0, 4, "PK\x06\x06") != 0) return err("invalid zip archive: bad zip64 end record");
    count = u64(r.data() + 32);
    cd_size = u64(r.data() + 40);
    cd_off = u64(r.data() + 48);
  }
  // Two comparisons rather than a sum, because ZIP64 values could wrap one. With size 1000, offset
  // 900 and length 200, the test is 200 > 100 and the archive is refused.
  if (cd_off > size || cd_size > size - cd_off) return err("invalid zip archive: central directory out of range");
  // A directory record takes at least 46 bytes. This bounds the reserve below by the real
  // directory size instead of a claimed count: 460 bytes let at most 11 through, and the loop then
  // refuses the eleventh for lack of bytes.
  if (count > cd_size / 46 + 1) return err("invalid zip archive: entry count exceeds directory");
  VX_TRY_ASSIGN(std::string cd, read_exact(*src, cd_off, std::size_t(cd_size)));
  auto a = std::make_shared<Archive>();
  a->src_ = src;
  a->entries_.reserve(std::size_t(count));
  std::size_t p = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (p + 46 > cd.size() || cd.compare(p, 4, "PK\x01\x02") != 0) return err("invalid zip archive: bad central directory entry");
    const char* h = cd.data() + p;
    Entry en;
    en.flags = u16(h + 8);
    en.method = u16(h + 10);
    en.crc = u32(h + 16);
    en.compressed_size = u32(h + 20);
    en.uncompressed_size = u32(h + 24);
    std::size_t nlen = u16(h + 28), xlen = u16(h + 30), clen = u16(h + 32);
    en.local_offset = u32(h + 42);
    // The lengths come from the file, so the variable part must fit before the name and extra
    // fields are read.
    if (p + 46 + nlen + xlen + clen > cd.size()) return err("invalid zip archive: bad central directory entry");
    en.name.assign(h + 46, nlen);
    // ZIP64 extra field: the sizes and offset that are saturated in the fixed fields.
    std::size_t x = p + 46 + nlen, xe = x + xlen;
    while (x + 4 <= xe) {
      std::uint16_t id = u16(cd.data() + x), len = u16(cd.data() + x + 2);
      // A field that claims more than the extra area holds ends the walk; the entry keeps what was
      // read so far.
      if (x + 4 + len > xe) break;
      if (id == 0x0001) {
        std::size_t q = x + 4, qe = q + len;
        // The ZIP64 field lists only the saturated values, in a fixed order, and q moves only when
        // one is taken. The order of the three calls below therefore matters: if just local_offset
        // is saturated, the first two leave q alone and the third reads the first 8 bytes.
        auto take = [&](std::uint64_t& v) {
          if (v == 0xFFFFFFFF && q + 8 <= qe) {
            v = u64(cd.data() + q);
            q += 8;
          }
        };
        take(en.uncompressed_size);
        take(en.compressed_size);
        take(en.local_offset);
      } else if (id == 0x7075 && len > 5 && cd[x + 4] == 1 &&
                 u32(cd.data() + x + 5) == std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(h + 46), uInt(nlen)))) {
        // The UTF-8 name some archivers keep beside a code-page one; it holds while its CRC is
        // that of the name it stands beside, so a renaming tool that kept the field stale loses it.
        en.name.assign(cd.data() + x + 9, len - 5);
        // Bit 11 marks a UTF-8 name, so the flags agree with the name just put in.
        en.flags |= 0x0800;
      }
      x += 4 + len;
    }
    a->entries_.push_back(std::move(en));
    p += 46 + nlen + xlen + clen;
  }
  return a;
}

// Compares names byte for byte; when a name occurs twice, the first directory record wins.
std::optional<std::size_t> Archive::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return i;
  return std::nullopt;
}

Result<std::unique_ptr<EntryReader>> Archive::open_entry(std::size_t i) const {
  if (i >= entries_.size()) return err("zip entry index out of range");
  const Entry& en = entries_[i];
  if (en.flags & 0x0001) return err("encrypted zip entries are not supported");
  // The local header is read because its name and extra lengths may differ from the directory's.
  // With local_offset 0, an 8-byte name and no extra field, the data starts at 38. Size, CRC and
  // method still come from the directory.
  VX_TRY_ASSIGN(std::string lh, read_exact(*src_, en.local_offset, 30));
  if (lh.compare(0, 4, "PK\x03\x04") != 0) return err("invalid zip archive: bad local file header");
  std::uint64_t data = en.local_offset + 30 + u16(lh.data() + 26) + u16(lh.data() + 28);
  if (data > src_->size() || en.compressed_size > src_->size() - data)
    return err("invalid zip archive: entry data out of range");
  RawStream raw(src_, data, en.compressed_size);
  switch (en.method) {
    case 0: return std::unique_ptr<EntryReader>(std::make_unique<StoredReader>(std::move(raw), en.crc));
    case 8: return std::unique_ptr<EntryReader>(std::make_unique<DeflateReader>(std::move(raw), en.crc));
    case 12: return std::unique_ptr<EntryReader>(std::make_unique<Bzip2Reader>(std::move(raw), en.crc));
    case 93: return std::unique_ptr<EntryReader>(std::make_unique<ZstdReader>(std::move(raw), en.crc));
    case 95: return std::unique_ptr<EntryReader>(std::make_unique<XzReader>(std::move(raw), en.crc));
    default: return err("unsupported zip compression method " + std::to_string(en.method));
  }
}

Result<std::string> Archive::read_entry(std::size_t i, std::size_t max_bytes) const {
  VX_TRY_ASSIGN(auto r, open_entry(i));
  std::string out;
  char buf[65536];
  while (true) {
    VX_TRY_ASSIGN(std::size_t got, r->read(buf, sizeof buf));
    if (got == 0) break;
    // Checked before appending, so out never exceeds max_bytes; exactly max_bytes is accepted. The
    // declared uncompressed_size plays no part, as the limit holds for the bytes really produced.
    if (out.size() + got > max_bytes) return err("zip entry larger than allowed");
    out.append(buf, got);
  }
  return out;
}

}  // namespace tessaro_lib::scanner::parsers::zip
