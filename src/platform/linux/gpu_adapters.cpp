/*
 * Lists graphics adapters from a directory of numbered card entries and answers property queries
 * from the small text files and links below each. adapters builds one LinuxGpuAdapter per card in
 * numeric order, holding only its path; get_property and describe read the files anew when called,
 * so answers follow the current contents. Numbers pass through read_line and then parse_u32 or
 * parse_hex_id, which refuse malformed text rather than yield a partial value.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/gpu_adapters.h"

namespace tessaro_lib::platform {
namespace {

namespace fs = std::filesystem;

// error is set only when the file cannot be opened, with ENOENT if the stream left no errno; an
// empty file succeeds with an empty line.
bool read_line(const fs::path& p, std::string& out, int& error) {
  errno = 0;
  std::ifstream in(p);
  if (!in) {
    error = errno ? errno : ENOENT;
    return false;
  }
  std::getline(in, out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return true;
}

std::optional<std::uint32_t> parse_hex_id(const std::string& s) {
  std::string_view v = s;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
  // Eight digits fill 32 bits exactly, so the shifts below lose nothing: "0x1a2B" gives 0x1a2b,
  // while a bare "0x" keeps its prefix and fails at the x.
  if (v.empty() || v.size() > 8) return std::nullopt;
  std::uint32_t out = 0;
  for (char c : v) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    out = (out << 4) | static_cast<std::uint32_t>(d);
  }
  return out;
}

bool parse_u32(std::string_view v, std::uint32_t& out) {
  if (v.empty() || v.size() > 10) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits cannot overflow the 64-bit sum, so the range is tested once at the end: 4294967295
  // passes, 4294967296 does not.
  if (n > 0xffffffffull) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// Drivers that are no graphics processor: virtual test devices and firmware framebuffers.
bool is_software_driver(const std::string& driver) {
  return driver == "vkms" || driver == "vgem" || driver == "simpledrm" || driver == "ofdrm";
}

class LinuxGpuAdapter : public GpuAdapter {
 public:
  explicit LinuxGpuAdapter(fs::path card) : card_(std::move(card)) {}

  PropertyStatus get_property(std::uint32_t property, void* out, std::size_t size) override {
    if (property == kAdapterPropertyInstanceLuid) {
      if (size != 8) return {kStatusInvalidArg, "The parameter is incorrect."};
      std::string dev;
      int error = 0;
      if (!read_line(card_ / "dev", dev, error)) return {kStatusFail, std::strerror(error)};
      const auto colon = dev.find(':');
      std::uint32_t major = 0, minor = 0;
      if (colon == std::string::npos || !parse_u32(std::string_view(dev).substr(0, colon), major) ||
          !parse_u32(std::string_view(dev).substr(colon + 1), minor))
        return {kStatusFail, "unreadable device number \"" + dev + "\""};
      // The minor number fills the first four bytes and the major the last four, least significant
      // byte first: "226:1" becomes 01 00 00 00 e2 00 00 00.
      unsigned char bytes[8];
      for (int k = 0; k < 4; ++k) {
        bytes[k] = static_cast<unsigned char>(minor >> (8 * k));
        bytes[4 + k] = static_cast<unsigned char>(major >> (8 * k));
      }
      std::memcpy(out, bytes, 8);
      return {};
    }
    if (property == kAdapterPropertyIsHardware) {
      if (size != 1) return {kStatusInvalidArg, "The parameter is incorrect."};
      const unsigned char hw = hardware() ? 1 : 0;
      std::memcpy(out, &hw, 1);
      return {};
    }
    return {kStatusNotImplemented, "Not implemented"};
  }

  std::string describe() const override {
    std::string s = card_.filename().string();
    std::string vendor, device;
    int error = 0;
    if (read_line(card_ / "device" / "vendor", vendor, error) && read_line(card_ / "device" / "device", device, error)) {
      auto v = parse_hex_id(vendor), d = parse_hex_id(device);
      if (v && d) {
        // Two ids of at most eight digits, the colon and the terminator take 18 bytes.
        char ids[24];
        std::snprintf(ids, sizeof ids, "%04x:%04x", *v, *d);
        s += " (" + std::string(ids);
        const std::string drv = driver();
        if (!drv.empty()) s += ", " + drv;
        s += ")";
      }
    }
    return s;
  }

 private:
  std::string driver() const {
    std::error_code ec;
    // The last part of the link's target is the driver's name; without a readable link the result
    // is empty.
    fs::path target = fs::read_symlink(card_ / "device" / "driver", ec);
    return ec ? std::string() : target.filename().string();
  }
  // Both ids must parse and the driver must not be on the software list. An unknown driver, read
  // as empty, still counts as hardware.
  bool hardware() const {
    std::string vendor, device;
    int error = 0;
    if (!read_line(card_ / "device" / "vendor", vendor, error) || !parse_hex_id(vendor)) return false;
    if (!read_line(card_ / "device" / "device", device, error) || !parse_hex_id(device)) return false;
    return !is_software_driver(driver());
  }

  fs::path card_;
};

class LinuxGpuAdapterList : public GpuAdapterList {
 public:
  explicit LinuxGpuAdapterList(fs::path dir) : dir_(std::move(dir)) {}

  std::vector<std::shared_ptr<GpuAdapter>> adapters() override {
    std::vector<std::pair<std::uint32_t, fs::path>> cards;
    std::error_code ec;
    // A failed open or step ends the loop without an exception, keeping the cards found so far.
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::uint32_t n = 0;
      // Connectors ("card0-DP-1") and render nodes are not adapters of their own.
      if (name.size() > 4 && name.compare(0, 4, "card") == 0 && parse_u32(std::string_view(name).substr(4), n))
        cards.emplace_back(n, it->path());
    }
    // Sorted by number, card2 comes before card10, which directory order or a text sort would not
    // ensure.
    std::sort(cards.begin(), cards.end());
    std::vector<std::shared_ptr<GpuAdapter>> out;
    for (auto& [n, path] : cards) out.push_back(std::make_shared<LinuxGpuAdapter>(path));
    return out;
  }

 private:
  fs::path dir_;
};

}  // namespace

std::shared_ptr<GpuAdapterList> make_linux_gpu_adapters(std::filesystem::path drm_class_dir) {
  return std::make_shared<LinuxGpuAdapterList>(std::move(drm_class_dir));
}

}  // namespace tessaro_lib::platform
