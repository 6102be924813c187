/*
 * Checks the DirectML library beside the executable and keeps the outcome for the life of the
 * process. The file is read whole, then tested in order of size, PE header and SHA-256, and the
 * first failed step supplies the error text. The size test must come first, since the header
 * fields are read by fixed offset.
 */
#include "ocr/acceleration/directml_preflight.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/executable.h"
#include "support/hash.h"

namespace tessaro_lib::ocr::acceleration {

support::Status check_directml_package(const std::filesystem::path& exe, std::string_view pinned) {
  const std::filesystem::path package = exe.parent_path() / "DirectML.dll";
  std::ifstream in(package, std::ios::binary);
  if (!in) return support::err(std::string("package DLL: ") + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return support::err(std::string(std::strerror(errno)));
  const std::string bytes = ss.str();
  if (bytes.size() < 64) return support::err("truncated DOS header");
  // Reads little-endian. The unsigned char casts stop bytes from 0x80 up being sign-extended into
  // the higher bits.
  auto u32 = [&](size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  // Offset 60 holds the position of the PE header. It is widened to 64 bits so that adding 6
  // cannot wrap: 0xFFFFFFFE + 6 would be 4 in 32 bits and pass the size test.
  const std::uint64_t pe = u32(60);
  const bool amd64 = bytes[0] == 'M' && bytes[1] == 'Z' && bytes.size() >= pe + 6 &&
                     bytes.compare(pe, 4, std::string("PE\0\0", 4)) == 0 &&
                     (static_cast<unsigned char>(bytes[pe + 4]) | static_cast<unsigned char>(bytes[pe + 5]) << 8) == 0x8664;
  if (!amd64) return support::err("package DLL is not an AMD64 PE");
  const std::string digest = support::hash::sha256_hex(bytes);
  if (digest != pinned) return support::err("package DLL version/content not pinned: " + digest);
  // Linux has no Windows system directory to load Direct3D 12 from.
  return support::err("cannot resolve Windows system directory");
}

support::Status directml_preflight() {
  // Initialised once even when several threads arrive together; a library replaced later is not
  // noticed until restart.
  static const support::Status outcome = [] {
    auto exe = platform::current_exe();
    if (!exe.ok()) return support::Status(support::err(exe.error()));
    return check_directml_package(*exe, kPinnedDirectMlSha256);
  }();
  return outcome;
}

}  // namespace tessaro_lib::ocr::acceleration
