/*
 * Exercises the base library with fixed byte patterns, round trips, malformed input and
 * comparisons against slower reference code. Each test builds its own data, so they share no state
 * and can run in any order. Two kinds of failure are told apart throughout: thrown InternalFaults
 * are turned into text by fault_text, while error values are inspected through ok() and error().
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lumbra/base/binary.h"
#include "lumbra/base/bitset.h"
#include "lumbra/base/byte_count.h"
#include "lumbra/base/crc32.h"
#include "lumbra/base/datetime.h"
#include "lumbra/base/fault.h"
#include "lumbra/base/file_slice.h"
#include "lumbra/base/json_path_writer.h"
#include "lumbra/base/utf8.h"
#include "lumbra/base/vint.h"
#include "lumbra/base/tests/vint_oracle.h"

using namespace lumbra;
using Bytes = std::vector<uint8_t>;

// Runs f and returns the text of the InternalFault it throws, or a marker when it returns
// normally. Comparing with EXPECT_EQ pins the exact message; EXPECT_NE against the marker only
// asks that some fault was thrown. Exceptions of other types pass through and fail the test.
template <class F>
std::string fault_text(F&& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.what();
  }
  return "<no fault>";
}

// Values are written seven bits at a time, lowest first, and the high bit marks the last byte. For
// 300 = 2 * 128 + 44 that gives 0x2C, then 0x80 | 2 = 0x82.
TEST(VInt, GoldenEncodings) {
  struct Case {
    uint64_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {uint64_t{1} << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {~uint64_t{0}, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    Bytes out;
    vint::append_u64(out, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    EXPECT_EQ(vint::encoded_len(c.v), c.bytes.size());
    std::span<const uint8_t> s(out);
    auto back = vint::read_u64(s);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.v);
    // read_u64 moves the span past what it consumed, so an empty span shows that it took the whole
    // encoding.
    EXPECT_TRUE(s.empty());
  }
  // Byte-count thresholds: 2^(7k) - 1 takes k bytes, 2^(7k) takes k + 1.
  for (unsigned k = 1; k <= 9; ++k) {
    // k stops at 9 because 7 * 9 = 63 is the largest multiple of seven that a 64-bit shift allows.
    EXPECT_EQ(vint::encoded_len((uint64_t{1} << (7 * k)) - 1), k);
    EXPECT_EQ(vint::encoded_len(uint64_t{1} << (7 * k)), k + 1);
  }
}

TEST(VInt, Wide128RoundTrip) {
  // The two halves differ, so swapped or dropped halves would show in the round trip.
  unsigned __int128 v = (static_cast<unsigned __int128>(0x0123456789ABCDEFull) << 64) | 0xFEDCBA9876543210ull;
  Bytes out;
  vint::append_u128(out, v);
  EXPECT_EQ(out.back() & 0x80, 0x80);
  std::span<const uint8_t> s(out);
  auto back = vint::read_u128(s);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == v);
}

// Reading n values at once answers as n single reads: values, bytes left and the first error.
TEST(VInt, ManyAtOnceAsOneByOne) {
  Bytes wide;
  for (uint64_t v : {0ull, 127ull, 128ull, 16383ull, 16384ull, 1ull << 40, 5ull}) vint::append_u64(wide, v);
  // Eleven bytes without the stop bit and then one with it: twelve in all, where a 64-bit value
  // needs at most ten.
  Bytes overlong(11, 0x01);
  overlong.push_back(0x81);
  // Runs of one-byte values broken by longer ones and by a cut at the end.
  Bytes runs;
  // 10, 21 and 32 become 310, 321 and 332, which take two bytes each; the other values fit in one.
  for (uint64_t v = 0; v < 40; ++v) vint::append_u64(runs, v % 11 == 10 ? 300 + v : v);
  Bytes cut = runs;
  // The last value is a single byte, and 0x05 lacks the stop bit, so the buffer now ends inside a
  // value.
  cut.back() = 0x05;
  // Long runs (sixteen and more at a time), of the largest one-byte value too.
  Bytes long_runs;
  // Only 37 is replaced by a two-byte value, which leaves one-byte runs of 37 and 32 values around
  // it.
  for (uint64_t v = 0; v < 70; ++v) vint::append_u64(long_runs, v == 37 ? 1000 : v % 3 == 0 ? 127 : v);
  Bytes long_cut = long_runs;
  long_cut.back() = 0x05;
  // Two- and three-byte values among one-byte ones, cutting runs of sixteen short (16384, the
  // smallest three-byte value, inside a window); a large two-byte value takes a sum past a limit
  // that sixteen one-byte values stay below.
  Bytes three;
  for (uint64_t v = 0; v < 60; ++v)
    vint::append_u64(three, v % 17 == 16 ? 70000 + v : v % 11 == 7 ? (v == 18 ? 16384 : 70000 + v) : v % 5 == 4 ? 127 : v);
  Bytes large_two;
  // At v = 12 the value is 9012, past the limit of 5000 from base 0 on its own, while sixteen of
  // the small values add up to 96 at most.
  for (uint64_t v = 0; v < 50; ++v) vint::append_u64(large_two, v % 13 == 12 ? 9000 + v : v % 7);
  const Bytes cases[] = {wide, {0x81, 0x05}, {0x81, 0x05, 0x81}, {0x81, 0x00}, overlong, {}, {0x7F}, runs, cut, long_runs, long_cut,
                         three, large_two};
  for (const Bytes& b : cases) {
    // The longest case holds 70 values, so n = 71 asks for more than there are in every case.
    for (size_t n = 0; n <= 71; ++n) {
      // The pairs include a base already above its limit (600 over 500) and bases close to 2^31
      // and 2^32, where narrower arithmetic would wrap.
      for (auto [base, limit] : {std::pair<uint64_t, uint64_t>{0, 1ull << 32}, {0, 500}, {450, 500}, {600, 500}, {0, 3000}, {0, 5000},
                                 {(1ull << 31) - 20, (1ull << 31) - 1}, {(1ull << 32) - 5000, 1ull << 32}}) {
        // An empty text means agreement. b refers into the array, so the pointer difference is the
        // index of the failing case.
        EXPECT_EQ(vint_oracle::mismatch(b, n, base, limit), "") << "case " << (&b - cases) << " n " << n << " base " << base << " limit " << limit;
      }
    }
  }
}

TEST(VInt, StreamErrorsAndU32) {
  // The high bit is clear, so this byte promises another one that isn't there.
  Bytes trunc{0x05};
  std::span<const uint8_t> s(trunc);
  auto r = vint::read_u64(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "Reach end of buffer while reading VInt");

  // Four bytes give 28 one bits and 0x8F adds the top four, making 0xFFFFFFFF. The sixth byte
  // belongs to the next value and must be left in the span.
  Bytes max32{0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x99};
  std::span<const uint8_t> c(max32);
  EXPECT_EQ(vint::read_u32(c), 0xFFFFFFFFu);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(vint::peek_u32(max32).consumed, 5u);

  // A 32-bit value takes at most five bytes, so the stop bit in the sixth comes too late.
  Bytes no_stop{1, 2, 3, 4, 5, 0x80};
  EXPECT_EQ(fault_text([&] { vint::peek_u32(no_stop); }), "Corrupted data. Invalid VInt 32");
  EXPECT_EQ(fault_text([&] { vint::peek_u32({}); }), "Corrupted data. Invalid VInt 32");
  // The same bytes come back as an error value here, not as a thrown fault.
  EXPECT_FALSE(vint::try_peek_u32(no_stop).ok());

  // Hostile input: a long run without a stop byte must not shift past 64 bits.
  Bytes long_run(20, 0x01);
  std::span<const uint8_t> l(long_run);
  EXPECT_FALSE(vint::read_u64(l).ok());
}

TEST(Binary, ReaderBoundsAndStrings) {
  Bytes buf;
  put_u32_le(buf, 0xA1B2C3D4);
  put_u64_le(buf, 0x0102030405060708ull);
  put_str(buf, "héllo");
  EXPECT_EQ((Bytes{buf.begin(), buf.begin() + 4}), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
  // Offset 12 follows the 4-byte and 8-byte integers. The length prefix is a VInt counting bytes,
  // not characters: é takes two in UTF-8, so the text is 6 long.
  EXPECT_EQ(buf[12], 0x80 | 6);
  ByteReader r(buf);
  // Fields carry no tags, so they must be read in the order they were written.
  EXPECT_EQ(*r.read_u32_le(), 0xA1B2C3D4u);
  EXPECT_EQ(*r.read_u64_le(), 0x0102030405060708ull);
  EXPECT_EQ(*r.read_string(), "héllo");
  EXPECT_TRUE(r.at_end());
  auto e = r.read_u8();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "failed to fill whole buffer");
  // A length prefix larger than what is left.
  Bytes lie{0x80 | 9, 'a'};
  ByteReader r2(lie);
  EXPECT_EQ(r2.read_bytes().error().kind(), IoErrorKind::UnexpectedEof);
}

TEST(OwnedBytes, ViewsShareOwnerAndCheckBounds) {
  OwnedBytes b(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  auto [l, r] = b.split(4);
  EXPECT_EQ(l.len(), 4u);
  EXPECT_EQ(r[0], 5);
  EXPECT_EQ(b.slice(2, 5).to_vec(), (Bytes{3, 4, 5}));
  EXPECT_EQ(fault_text([&] { b.split(13); }), "mid > len");
  EXPECT_NE(fault_text([&] { b.slice(5, 4); }), "<no fault>");
  EXPECT_NE(fault_text([&] { b.slice(0, 13); }), "<no fault>");
  // The copy shares the bytes but has its own start and length: after advance(3) it has 9 bytes
  // left, while b still reports 12.
  OwnedBytes c = b;
  auto head = c.advance(3);
  EXPECT_EQ(head.to_vec(), (Bytes{1, 2, 3}));
  EXPECT_EQ(c.len(), 9u);
  EXPECT_EQ(b.debug(), "OwnedBytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], len=12)");
  EXPECT_TRUE(OwnedBytes::empty().is_empty());
  // The owner outlives the original value.
  OwnedBytes tail = [] { return OwnedBytes(Bytes{7, 8, 9}).slice_from(1); }();
  EXPECT_EQ(tail.to_vec(), (Bytes{8, 9}));
}

TEST(FileSlice, NarrowingAndReads) {
  FileSlice f(OwnedBytes(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // A start equal to the length is allowed and gives an empty slice; 11 is the first start that
  // faults.
  EXPECT_TRUE(f.slice_from(10).is_empty());
  EXPECT_EQ(fault_text([&] { f.slice_from(11); }), "assertion failed: start <= orig_range.end");
  EXPECT_EQ(fault_text([&] { f.slice(4, 3); }), "assertion failed: end >= start");
  EXPECT_EQ(fault_text([&] { f.slice(2, 11); }), "assertion failed: end <= orig_range.end");
  auto [a, b] = f.split_from_end(3);
  EXPECT_EQ(a.len(), 7u);
  EXPECT_EQ(b.len(), 3u);
  EXPECT_EQ(b.read_bytes()->to_vec(), (Bytes{7, 8, 9}));
  // Unlike slice, a read beyond the end reports an error value instead of throwing.
  auto bad = f.read_bytes_slice(5, 11);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "end of requested range exceeds the fileslice length (11 > 10)");
  // Ranges are relative to the slice: [1, 3) within [2, 8) is [3, 5) of the file.
  auto mid = f.slice(2, 8).read_bytes_slice(1, 3);
  EXPECT_EQ(mid->to_vec(), (Bytes{3, 4}));
  EXPECT_EQ(f.slice(2, 8).slice_from_end(2).read_bytes()->to_vec(), (Bytes{6, 7}));
  // The debug text shows the whole handle's bytes; only the trailing range tells which part the
  // slice covers.
  EXPECT_EQ(f.slice(1, 3).debug(), "FileSlice(OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=10), 1..3)");
  // A bad range reaches the caller as an error value through the future, so get() doesn't throw.
  EXPECT_FALSE(f.read_bytes_slice_async(0, 11).get().ok());
  EXPECT_EQ(f.read_bytes_slice_async(8, 10).get()->to_vec(), (Bytes{8, 9}));
}

TEST(BitSet, SerialisedFormAndCounts) {
  // 70 values need two 64-bit words, and the second holds 70 - 64 = 6 of them, hence 0x3F.
  // Serialised, that is a 4-byte bound (0x46 = 70) plus two 8-byte words, 20 bytes.
  BitSet full = BitSet::full_with_max_value(70);
  EXPECT_EQ(full.num_buckets(), 2u);
  EXPECT_EQ(full.word(1), 0x3Fu);
  EXPECT_EQ(full.len(), 70u);
  Bytes ser = full.serialize_to_vec();
  ASSERT_EQ(ser.size(), 20u);
  EXPECT_EQ((Bytes{ser.begin(), ser.begin() + 4}), (Bytes{0x46, 0, 0, 0}));
  EXPECT_EQ(BitSet::with_max_value(0).serialize_to_vec(), (Bytes{0, 0, 0, 0}));

  // The repeated insert counts once and removing an absent value changes nothing, so the length is
  // 2. 129 lies in word 129 / 64 = 2, the first non-empty one from word 1 on.
  BitSet s = BitSet::with_max_value(130);
  s.insert(3);
  s.insert(3);
  s.insert(129);
  s.remove(50);
  EXPECT_EQ(s.len(), 2u);
  EXPECT_TRUE(s.contains(129));
  EXPECT_EQ(*s.first_non_empty_bucket(1), 2u);
  EXPECT_FALSE(BitSet::with_max_value(64).first_non_empty_bucket(0).has_value());
  // A bound of 130 takes three words, which end at 191, so 192 would fall outside the storage.
  EXPECT_NE(fault_text([&] { s.insert(192); }), "<no fault>");

  VecWriter w;
  ASSERT_TRUE(s.serialize(w).ok());
  auto ro = ReadOnlyBitSet::open(OwnedBytes(w.bytes()));
  EXPECT_EQ(ro.values(), (std::vector<uint32_t>{3, 129}));
  EXPECT_EQ(ro.len(), 2u);

  BitSet t = BitSet::full_with_max_value(130);
  t.intersect_in_place(ro);
  EXPECT_EQ(t.len(), 2u);
  auto both = ReadOnlyBitSet::intersect(ro, ReadOnlyBitSet::from_bitset(BitSet::full_with_max_value(130)));
  EXPECT_EQ(both.values(), (std::vector<uint32_t>{3, 129}));

  // Takes the deleted documents, so 70 - 2 = 68 remain alive.
  auto alive = AliveBitSet::for_test_from_deleted({1, 65}, 70);
  EXPECT_EQ(alive.num_alive_docs(), 68u);
  EXPECT_TRUE(alive.is_deleted(65));
  EXPECT_TRUE(alive.is_alive(69));
}

TEST(BitSet, MalformedBytes) {
  // Three bytes are too short for the 4-byte bound.
  EXPECT_EQ(fault_text([] { ReadOnlyBitSet::open(OwnedBytes(Bytes{1, 2, 3})); }), "mid > len");
  // After the 4-byte bound, seven bytes remain, which is not a whole 8-byte word.
  EXPECT_NE(fault_text([] { ReadOnlyBitSet::open(OwnedBytes(Bytes(11, 0))); }), "<no fault>");
  EXPECT_FALSE(ReadOnlyBitSet::try_open(OwnedBytes(Bytes(11, 0))).ok());
  // A bound larger than the words would let lookups run past them: refused.
  Bytes lying{0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(AliveBitSet::try_open(OwnedBytes(lying)).ok());
}

// Units step by 1000. 999999 stays in KB although rounding to two decimals shows 1000.00: the
// rounded figure doesn't move it up to MB.
TEST(ByteCount, Texts) {
  struct {
    uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"}, {999, "999 B"}, {1000, "1.00 KB"}, {999999, "1000.00 KB"}, {1500000, "1.50 MB"},
               {1000000000000000ull, "1.00 PB"}};
  for (auto& c : cases) EXPECT_EQ(ByteCount{c.n}.to_string(), c.text);
}

TEST(DateTime, Rfc3339AndCalendar) {
  EXPECT_EQ(*DateTime::from_timestamp_nanos(0).to_rfc3339(), "1970-01-01T00:00:00Z");
  // Times before the epoch round down: one nanosecond earlier is the last one of 1969, not a
  // negative fraction of 1970.
  EXPECT_EQ(*DateTime::from_timestamp_nanos(-1).to_rfc3339(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(*DateTime::from_timestamp_nanos(1500000000).to_rfc3339(), "1970-01-01T00:00:01.5Z");
  // The last two fields are 250 nanoseconds and an offset of 3600 seconds, so 23:30 local time
  // becomes 22:30 UTC with the fraction .00000025.
  CalendarDateTime c{2024, 2, 29, 23, 30, 0, 250, 3600};
  DateTime d = DateTime::from_calendar(c);
  EXPECT_EQ(*d.to_rfc3339(), "2024-02-29T22:30:00.00000025Z");
  CalendarDateTime u = d.to_utc();
  EXPECT_EQ(u.year, 2024);
  EXPECT_EQ(u.hour, 22u);
  // The whole 64-bit range (years 1677..2262) is writable.
  EXPECT_EQ(*DateTime::from_timestamp_nanos(INT64_MIN).to_rfc3339(), "1677-09-21T00:12:43.145224192Z");
  // Truncating division would give 0 here; the conversion has to round down.
  EXPECT_EQ(DateTime::from_timestamp_nanos(-1).into_timestamp_micros(), -1);
}

TEST(Crc32, KnownValues) {
  const char* s = "123456789";
  // 0xCBF43926 is the standard check value of CRC-32 for these nine digits. Feeding them as 4 and
  // then 5 bytes must reach the same sum.
  EXPECT_EQ(Crc32::of({reinterpret_cast<const uint8_t*>(s), 9}), 0xCBF43926u);
  EXPECT_EQ(Crc32::of({}), 0u);
  Crc32 inc;
  inc.update({reinterpret_cast<const uint8_t*>(s), 4});
  inc.update({reinterpret_cast<const uint8_t*>(s) + 4, 5});
  EXPECT_EQ(inc.finalize(), 0xCBF43926u);
}

// Long inputs take the folding path where the processor has it: every length around its 64-byte
// step and 16-byte tail, at every alignment, and split at any point, against the bitwise CRC.
TEST(Crc32, LongInputsAgreeWithTheBitwiseSum) {
  // The reference works bit by bit with the reflected polynomial, starting from all ones and
  // inverting at the end.
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::vector<uint8_t> data(5000);
  uint32_t x = 12345;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  // The largest offset and length end at 15 + 4984 = 4999, inside the 5000 bytes.
  for (size_t off = 0; off < 16; ++off)
    for (size_t n : {size_t{63}, size_t{64}, size_t{65}, size_t{79}, size_t{80}, size_t{127}, size_t{128},
                     size_t{129}, size_t{200}, size_t{1000}, size_t{4096}, size_t{4984}})
      ASSERT_EQ(Crc32::of({data.data() + off, n}), bitwise(data.data() + off, n)) << "offset " << off << " length " << n;
  for (size_t cut : {size_t{1}, size_t{17}, size_t{64}, size_t{100}, size_t{2500}, size_t{4999}}) {
    Crc32 two;
    two.update({data.data(), cut});
    two.update({data.data() + cut, data.size() - cut});
    EXPECT_EQ(two.finalize(), bitwise(data.data(), data.size())) << "split at " << cut;
  }
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("ab中文\xF0\x9F\x98\x80"));
  // Refused in turn: an overlong two-byte form, an encoded surrogate (U+D800), and a three-byte
  // sequence missing its last byte.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));
  // Each sequence at every place in ASCII runs longer than a word, and cut off at the end.
  const std::pair<std::string, bool> cases[] = {{"\xC3\xA9", true},  {"\xE4\xB8\xAD", true}, {"\xF0\x9F\x98\x80", true},
                                                {"\xFF", false},      {"\xC0\xAF", false},    {"\xED\xA0\x80", false},
                                                {"\x80", false},      {"\xF4\x90\x80\x80", false}};
  for (const auto& [seq, valid] : cases) {
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {0, 1, 7, 8, 9, 17}) {
        const std::string text = std::string(before, 'a') + seq + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), valid) << before << " " << after;
      }
      // One-byte cases are skipped: without their only byte, plain ASCII remains, which is valid.
      if (seq.size() > 1) {
        EXPECT_FALSE(is_valid_utf8(std::string(before, 'a') + seq.substr(0, seq.size() - 1))) << before;
      }
    }
  }
}

TEST(IoError, OsAndCustomForms) {
  // 13 is EACCES on Linux. The wording of the message comes from the system, so the checks cover
  // only the text around it.
  IoError e = IoError::from_os(13);
  EXPECT_EQ(e.kind(), IoErrorKind::PermissionDenied);
  EXPECT_NE(e.display().find("(os error 13)"), std::string::npos);
  EXPECT_EQ(e.debug().rfind("Os { code: 13, kind: PermissionDenied, message: \"", 0), 0u);
  EXPECT_EQ(invalid_data("x\"y").debug(), "Custom { kind: InvalidData, error: \"x\\\"y\" }");
}

TEST(JsonPathWriter, EmptySegmentsDotsAndRestoringPops) {
  JsonPathWriter w;
  w.push("");
  EXPECT_EQ(w.as_str(), "");
  w.push("b");
  // The literal is split because a hex escape would otherwise take b as another digit.
  EXPECT_EQ(w.as_str(), "\x01" "b");
  w.clear();
  w.push("a.b");  // expansion off: the dot stays
  w.set_expand_dots(true);
  w.push("");
  EXPECT_EQ(w.as_str(), "a.b\x01");
  // Removes the empty segment together with its separator, leaving "a.b".
  w.pop();
  w.push("x..y");
  EXPECT_EQ(w.as_str(), "a.b\x01x\x01\x01y");  // dots already in the path are never touched
  w.pop();
  w.push("会议.纪要");
  EXPECT_EQ(w.as_str(), "a.b\x01会议\x01纪要");
  // One pop undoes one push, even where expansion split it in two, so the second pop already
  // empties the path.
  w.pop();
  w.pop();
  EXPECT_EQ(w.as_str(), "");
}
