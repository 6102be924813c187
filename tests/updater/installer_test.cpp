// The package reader and the journaled swap: hostile packages refused whole, the swap undone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "platform/installer.h"
#include "tests/updater/test_keys.h"

using namespace tessaro_lib;
namespace fs = std::filesystem;
using vx_updater_test::slurp;

namespace {

// A tar written by hand, so that a test can put in it what no tool would.
struct Tar {
  std::string bytes;
  // Appends one entry: a 512-byte ustar header, then the data padded with zeros to a full block.
  // Nothing checks the arguments, so a test can pair any name, type and link; names and links over
  // 100 bytes are cut to their field.
  Tar& add(const std::string& name, const std::string& data = "", char type = '0', unsigned mode = 0644,
           const std::string& link = "") {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    // The literal gives eight bytes: \000 is one octal escape, so it reads as ustar, a NUL and the
    // digits 00.
    std::memcpy(h + 257, "ustar\00000", 8);
    // The checksum counts its own field as spaces, so the spaces go in before the sum and the
    // digits after it. A header field set later would make the sum wrong.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    bytes.append(h, 512);
    bytes += data;
    // The outer modulo keeps a full block from gaining another: 19 bytes of data get 493 zeros,
    // while 0 or 512 bytes get none.
    bytes.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  std::string gz() const {
    std::string all = bytes + std::string(1024, '\0');
    // One deflate call has to finish the stream, so the buffer starts at the worst-case size plus
    // room for the gzip wrapper and is cut to total_out afterwards.
    uLongf n = compressBound(all.size()) + 64;
    std::string out(n, '\0');
    z_stream z{};
    // Window bits 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
    // trailer.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(all.data());
    z.avail_in = static_cast<uInt>(all.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
};

// The temporary stream closes at the end of its statement, so the file is complete before a caller
// opens it or changes its mode.
fs::path write(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  return p;
}

Tar good_package() {
  return std::move(Tar().add("vornix", "#!/bin/sh\necho new\n", '0', 0755).add("lib/", "", '5', 0755)
                       .add("lib/libnew.so", "new library").add("share/readme.txt", "new readme")
                       .add("data/dicts/words.txt", "dictionary"));
}

// The update folder lies inside the program folder. dir must stay the first member, since prog and
// temp are initialised from it in declaration order.
struct Program {
  vx_updater_test::ScratchDir dir;
  fs::path prog = dir.path() / "prog", temp = dir.path() / "prog" / "temp_update";
  Program() {
    fs::create_directories(prog / "share");
    fs::create_directories(temp);
    write(prog / "vornix", "#!/bin/sh\necho old\n");
    ::chmod((prog / "vornix").c_str(), 0755);
    write(prog / "share" / "readme.txt", "old readme");
    write(prog / "keep.txt", "not in the package");
  }
  // Maps relative path to content, to compare the program before and after. temp_update is left
  // out because packages, stages and old copies come and go there. Only regular files are
  // recorded, so an empty folder or a changed mode needs its own check.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(prog); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().string().find("temp_update") != std::string::npos) continue;
      if (it->is_regular_file()) out[fs::relative(it->path(), prog).string()] = slurp(it->path());
    }
    return out;
  }
};

TEST(Installer, SwapsInAPackageAndRollsItBack) {
  Program p;
  const auto before = p.files();
  const fs::path pkg = write(p.temp / "vornix_setup_26.11.209.tar.gz", good_package().gz());
  auto inst = platform::make_linux_installer(p.prog, p.temp);
  // The two versions name the working folders: the new one gives stage-26.11.209, the old one
  // previous-26.11.100.
  ASSERT_TRUE(inst->install(pkg, "26.11.209", "26.11.100"));
  EXPECT_EQ(inst->journal_state(), "swapped");
  EXPECT_EQ(slurp(p.prog / "vornix"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(slurp(p.prog / "lib" / "libnew.so"), "new library");
  EXPECT_EQ(slurp(p.prog / "keep.txt"), "not in the package");
  struct stat st{};
  ASSERT_EQ(::stat((p.prog / "vornix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(p.temp / "previous-26.11.100" / "vornix"), "#!/bin/sh\necho old\n");
  ASSERT_TRUE(inst->roll_back());
  EXPECT_EQ(p.files(), before);
  // files() cannot show an empty folder, so the lib folder that came with the package is checked
  // by itself.
  EXPECT_FALSE(fs::exists(p.prog / "lib"));
  EXPECT_FALSE(fs::exists(p.temp / "install-journal.json"));

  // Started: the old copies go.
  ASSERT_TRUE(inst->install(pkg, "26.11.209", "26.11.100"));
  ASSERT_TRUE(inst->mark_started());
  EXPECT_EQ(inst->journal_state(), "started");
  ASSERT_TRUE(inst->finish());
  EXPECT_FALSE(fs::exists(p.temp / "previous-26.11.100"));
  EXPECT_FALSE(fs::exists(p.temp / "stage-26.11.209"));
  EXPECT_EQ(slurp(p.prog / "share" / "readme.txt"), "new readme");
}

// Each step builds its own installer, so only what is on disk carries the state over. A swap not
// marked as started is undone; a marked one keeps the new files.
TEST(Installer, AJournalLeftBehindIsFinishedOrRolledBackAtStart) {
  for (const std::string state : {"swapped", "started"}) {
    Program p;
    const auto before = p.files();
    const fs::path pkg = write(p.temp / "p.tar.gz", good_package().gz());
    ASSERT_TRUE(platform::make_linux_installer(p.prog, p.temp)->install(pkg, "26.11.209", "26.11.100"));
    if (state == "started") {
      ASSERT_TRUE(platform::make_linux_installer(p.prog, p.temp)->mark_started());
    }
    auto next_start = platform::make_linux_installer(p.prog, p.temp);  // a new process
    auto found = next_start->recover();
    ASSERT_TRUE(found && *found) << state;
    if (state == "swapped") EXPECT_EQ(p.files(), before);
    else EXPECT_EQ(slurp(p.prog / "vornix"), "#!/bin/sh\necho new\n");
    EXPECT_FALSE(fs::exists(p.temp / "install-journal.json"));
    EXPECT_FALSE(*next_start->recover());
  }
}

TEST(Installer, RefusesABadPackageWholeBeforeAProgramFileIsTouched) {
  const std::string ok = "#!/bin/sh\n";
  const std::string cut = good_package().gz();
  std::string bad_sum = good_package().bytes;
  // Turns the first name byte from 'v' into 'w' after the checksum was written, so the header no
  // longer adds up.
  bad_sum[0] ^= 1;
  struct Case {
    std::string name, gz, want;
  };
  // Adds a valid vornix after the bad entry, so the refusal cannot come from a missing one. In the
  // case "twice" this added entry is itself the duplicate.
  auto with = [&](Tar t) { return t.add("vornix", ok, '0', 0755).gz(); };
  // want is a part of the error text, so a case must fail for its own reason. The gzip trailer has
  // 8 bytes; taking off 4 leaves the compressed data whole, and the package must still be refused.
  const std::vector<Case> cases = {
      {"absolute", with(Tar().add("/etc/passwd", "x")), "absolute path"},
      {"dot-dot", with(Tar().add("lib/../../x", "x")), "outside the program"},
      {"symlink", with(Tar().add("lib", "", '2', 0777, "/etc")), "link or special"},
      {"hard link", with(Tar().add("h", "", '1', 0644, "vornix")), "link or special"},
      {"device", with(Tar().add("dev", "", '3')), "link or special"},
      {"fifo", with(Tar().add("fifo", "", '6')), "link or special"},
      {"database", with(Tar().add("data/vornix.db", "x")), "program state"},
      {"database journal", with(Tar().add("data/vornix.db-wal", "x")), "program state"},
      {"index folder", with(Tar().add("data/fts/seg", "x")), "program state"},
      {"logs", with(Tar().add("logs/a.log", "x")), "program state"},
      {"lock", with(Tar().add("vornix.lock", "x")), "program state"},
      {"bridge", with(Tar().add("vornix.bridge", "x")), "program state"},
      {"temp_update", with(Tar().add("temp_update/x", "x")), "program state"},
      {"twice", with(Tar().add("vornix", ok)), "twice"},
      {"file below a file", with(Tar().add("a", "x").add("a/b", "y")), "below a file"},
      {"no vornix", Tar().add("other", "x").gz(), "no vornix"},
      {"cut gzip", cut.substr(0, cut.size() / 2), "cut or damaged"},
      {"no gzip trailer", cut.substr(0, cut.size() - 4), "cut or damaged"},
      {"bad checksum", Tar{bad_sum}.gz(), "damaged tar header"},
      {"not gzip at all", std::string(2048, 'z'), "damaged tar header"},
  };
  for (const auto& c : cases) {
    Program p;
    const auto before = p.files();
    const fs::path pkg = write(p.temp / "p.tar.gz", c.gz);
    auto inst = platform::make_linux_installer(p.prog, p.temp);
    auto r = inst->install(pkg, "26.11.209", "26.11.100");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(p.files(), before) << c.name;
    EXPECT_FALSE(fs::exists(p.temp / "stage-26.11.209")) << c.name;
    EXPECT_FALSE(fs::exists(p.temp / "install-journal.json")) << c.name;
  }
}

TEST(Installer, UnpackedSizeIsCapped) {
  vx_updater_test::ScratchDir dir;
  auto pkg = [&](std::size_t n) {
    return write(dir.path() / "p.tar.gz", Tar().add("vornix", "v").add("big", std::string(n, 'b')).gz());
  };
  // The limit covers the data of all files together and is inclusive: 1 byte of vornix plus 4096
  // makes 4097 and is refused, 1 plus 4095 makes 4096 and is accepted.
  auto r = platform::unpack_package(pkg(4096), dir.path() / "stage", 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "package unpacks to more than 4096 bytes");
  EXPECT_FALSE(fs::exists(dir.path() / "stage"));
  EXPECT_TRUE(platform::unpack_package(pkg(4095), dir.path() / "stage", 4096));
}

// Either outcome is allowed, but accepted names must hold no ".." and a refusal must leave no
// stage, not even one from an earlier accepted round, since the rounds share the folder. The fixed
// seed repeats the same damage in each run.
TEST(Installer, DamagedPackagesNeverCrashTheReader) {
  vx_updater_test::ScratchDir dir;
  const std::string plain = good_package().bytes + std::string(1024, '\0');
  std::mt19937 rng(55);
  for (int i = 0; i < 300; ++i) {
    std::string t = plain;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < flips; ++k) t[rng() % t.size()] = static_cast<char>(rng());
    // The damage is done before compression, so the gzip checksum matches and the tar reader gets
    // to see it. gz() adds new end blocks, so hits in the last 1024 bytes are dropped. Every third
    // package is also cut below 400 bytes.
    Tar shaken{t.substr(0, t.size() - 1024)};
    const fs::path pkg = write(dir.path() / "f.tar.gz", i % 3 == 0 ? shaken.gz().substr(0, rng() % 400) : shaken.gz());
    auto r = platform::unpack_package(pkg, dir.path() / "stage", 1 << 20);
    if (r) {
      for (const auto& f : r->files) EXPECT_EQ(f.find(".."), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "stage"));
    }
  }
}

}  // namespace
