// The checks of the GPU runtime library beside the executable, over files a test writes.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../database/db_fixture.h"
#include "ocr/acceleration/directml_preflight.h"
#include "support/hash.h"

namespace fs = std::filesystem;
namespace acc = tessaro_lib::ocr::acceleration;

namespace directml_test {

// Builds the least of a PE image: the DOS signature, the header position 128 at offset 60, the PE
// signature there and the machine as two little-endian bytes. 0x8664 puts 0x64 at 132 and 0x86 at
// 133, so size must be at least 134.
std::string pe(std::uint16_t machine, size_t size = 512) {
  std::string b(size, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[60] = static_cast<char>(128);
  // The explicit length keeps the two zero bytes, which would otherwise end the literal after
  // "PE".
  b.replace(128, 4, std::string("PE\0\0", 4));
  b[132] = static_cast<char>(machine & 0xff);
  b[133] = static_cast<char>(machine >> 8);
  return b;
}

TEST(DirectMlPreflight, EachFileCheckAndTheMissingSystemDirectory) {
  dbtest::TempRoot root;
  const fs::path exe = root.path() / "vornix";
  const fs::path dll = root.path() / "DirectML.dll";
  EXPECT_EQ(acc::check_directml_package(exe, "").error().rfind("package DLL: ", 0), 0u);
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string good = pe(0x8664);
  const std::string digest = tessaro_lib::support::hash::sha256_hex(good);
  // The order matters at the end: the last case leaves the good image on disk for the check after
  // the loop. 63 bytes are one short of a DOS header.
  for (const Case& c : {Case{std::string(63, 'M'), "truncated DOS header"},
                        Case{pe(0x014c), "package DLL is not an AMD64 PE"},
                        Case{"XX" + pe(0x8664).substr(2), "package DLL is not an AMD64 PE"},
                        Case{good, "package DLL version/content not pinned: " + digest}}) {
    std::ofstream(dll, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(acc::check_directml_package(exe, std::string(64, '0')).error(), c.error);
  }
  // With the matching digest the file checks pass, so the lookup of the system directory is
  // reached and is what fails.
  EXPECT_EQ(acc::check_directml_package(exe, digest).error(), "cannot resolve Windows system directory");
}

}  // namespace directml_test
