/*
 * Checks the readers of install locations and graphics adapter identifiers without needing Windows
 * or a particular machine. Registry tests fill a FakeUserRegistry and pass it to the readers, with
 * the Linux registry as the case that holds nothing. Adapter tests use a FakeGpuAdapter for values
 * and failures, and the DrmTree fixture for the Linux lister, which walks a directory tree the
 * test has built. Only the last test also looks at the real machine, and it asserts nothing about
 * which cards that has.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/fake_gpu_adapters.h"
#include "platform/fake/fake_user_registry.h"
#include "platform/gpu_adapters.h"
#include "platform/user_registry.h"
#include "config/runtime_paths.h"
#include "records/platform_reads.h"
#include "records/platform_values.h"

namespace fs = std::filesystem;
namespace platform = tessaro_lib::platform;
namespace fake = tessaro_lib::platform::fake;
namespace rec = tessaro_lib::records;
namespace config = tessaro_lib::config;

namespace {
// Ends in a backslash, so a test appends just the entry's name.
const std::string kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
}

TEST(InstallLocation, ReadsTextValuesOnly) {
  fake::FakeUserRegistry reg;
  reg.set_text(kKey + "Vornix", "InstallLocation", rec::kRegSz, u"C:\\Users\\A\\AppData\\Local\\Vornix", 2);
  // An empty text is still a value: it reads as "", while a missing one reads as nullopt.
  reg.set_text(kKey + "Empty", "InstallLocation", rec::kRegSz, u"");
  reg.set_text(kKey + "Vornix Sorvel", "InstallLocation", rec::kRegExpandSz, u"%LOCALAPPDATA%\\Vornix");
  // Type 4 is REG_DWORD, a number, so the reader answers nullopt although the value exists. The
  // explicit length keeps the zero bytes.
  reg.set(kKey + "com.vornix.desktop", "InstallLocation", {4, std::string("\x01\0\0\0", 4)});
  // This key exists but has no InstallLocation, which reads the same as a missing key.
  reg.set_text(kKey + "Other", "DisplayName", rec::kRegSz, u"x");

  EXPECT_EQ(rec::read_install_location(reg, kKey + "Vornix"), "C:\\Users\\A\\AppData\\Local\\Vornix");
  EXPECT_EQ(rec::read_install_location(reg, kKey + "Empty"), "");
  EXPECT_EQ(rec::read_install_location(reg, kKey + "com.vornix.desktop"), std::nullopt);
  EXPECT_EQ(rec::read_install_location(reg, kKey + "Missing"), std::nullopt);
  EXPECT_EQ(rec::read_install_location(reg, kKey + "Other"), std::nullopt);

  // Sub-keys ignore letter case, so "Vornix" and "vornix" name one key and its location comes
  // back once for each name; the entry list asks for all four names in order.
  fake::FakeUserRegistry reg2;
  reg2.set_text(kKey + "Vornix Sorvel", "InstallLocation", rec::kRegSz, u"D:\\Apps\\Vornix", 1);
  // Length 9 keeps the NUL between the two four-character paths; the reader returns a multi-string
  // as one text with a line feed at that place.
  reg2.set_text(kKey + "com.vornix.desktop", "InstallLocation", rec::kRegMultiSz, std::u16string(u"E:\\V\0F:\\V", 9), 2);
  EXPECT_EQ(rec::read_uninstall_entry(reg2), (std::vector<std::string>{"D:\\Apps\\Vornix", "E:\\V\nF:\\V"}));
  // All four names are read even though an earlier one already gave a location.
  EXPECT_EQ(reg2.reads(), 4u);
  EXPECT_EQ(rec::uninstall_sub_keys().front(), kKey + "Vornix");
  EXPECT_EQ(rec::uninstall_sub_keys().back(), kKey + "com.vornix.desktop");
}

TEST(InstallLocation, LinuxHasNoEntryAndAFakeHiveIsRead) {
  auto linux_reg = platform::make_linux_user_registry();
  for (const std::string& k : rec::uninstall_sub_keys()) EXPECT_EQ(rec::read_install_location(*linux_reg, k), std::nullopt);
  EXPECT_TRUE(rec::read_uninstall_entry(*linux_reg).empty());

  auto f = std::make_shared<fake::FakeUserRegistry>();
  f->set_text(kKey + "Vornix", "InstallLocation", rec::kRegSz, u"C:\\V");
  EXPECT_EQ(rec::read_uninstall_entry(*f), (std::vector<std::string>{"C:\\V", "C:\\V"}));
  // What was put in the fake stays in that instance; the Linux registry still answers nothing.
  EXPECT_TRUE(rec::read_uninstall_entry(*linux_reg).empty());
}

TEST(InstallLocation, InstalledCopyTestComparesWithTheProgramDirectory) {
  const config::ExecutablePath exe = std::filesystem::path("/opt/Vornix/vornix");
  EXPECT_FALSE(config::runs_from_install_location(*platform::make_linux_user_registry(), exe));  // no entry on Linux

  auto f = std::make_shared<fake::FakeUserRegistry>();
  f->set_text(kKey + "Vornix Sorvel", "InstallLocation", rec::kRegSz, u"/opt/Other");
  EXPECT_FALSE(config::runs_from_install_location(*f, exe));
  // Quotes and a trailing slash do not hinder the match with the program's folder. The other entry
  // still says /opt/Other, so one matching location is enough.
  f->set_text(kKey + "com.vornix.desktop", "InstallLocation", rec::kRegSz, u"\"/opt/Vornix/\"", 1);
  EXPECT_TRUE(config::runs_from_install_location(*f, exe));
}

TEST(AdapterLuid, ReadsEightBytesOrBuildsThePlatformErrorText) {
  fake::FakeGpuAdapter a("a");
  // The low half is 1 and the high half 2, giving 2 * 4294967296 + 1 = 8589934593.
  a.set_luid(1, 2);
  auto luid = rec::read_adapter_luid(a);
  ASSERT_TRUE(luid.ok()) << luid.error();
  EXPECT_EQ(*luid, 8589934593ull);

  // The high half is signed: -1 fills the upper 32 bits and must leave the low half as it is.
  a.set_luid(0xfffffffeu, -1);
  EXPECT_EQ(*rec::read_adapter_luid(a), 0xfffffffffffffffeull);

  // The message's trailing line break is cut before the code is appended; with an empty message
  // the code stands alone, without brackets.
  a.fail_property(platform::kAdapterPropertyInstanceLuid, platform::kStatusFail, "Unspecified error\r\n");
  auto failed = rec::read_adapter_luid(a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "DXCore property 0: Unspecified error (0x80004005)");
  a.fail_property(platform::kAdapterPropertyInstanceLuid, platform::kStatusFail, "");
  EXPECT_EQ(rec::read_adapter_luid(a).error(), "DXCore property 0: 0x80004005");

  fake::FakeGpuAdapter wrong_size("b");
  // Four bytes where the identifier takes eight: the call itself succeeds, so the reader has to
  // reject the size.
  wrong_size.set_property(platform::kAdapterPropertyInstanceLuid, "1234");
  EXPECT_EQ(rec::read_adapter_luid(wrong_size).error(), "DXCore property 0: The parameter is incorrect. (0x80070057)");
}

namespace {
// Builds a small copy of the kernel's DRM class directory, under a name holding the process id so
// that parallel runs stay apart.
class DrmTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vx-drm-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A card with a bus device, its ids and its driver.
  void card(const std::string& name, const std::string& dev, const char* vendor, const char* device, const char* driver) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    // An empty dev leaves the file out, which gives a card without a device number; a null vendor,
    // device or driver is left out likewise.
    if (!dev.empty()) write(dir / "dev", dev + "\n");
    // Lies in the listed directory too, so the lister must pass over "bus-card1" as well as
    // "drivers".
    const fs::path bus = root_ / ("bus-" + name);
    fs::create_directories(bus);
    if (vendor) write(bus / "vendor", std::string(vendor) + "\n");
    if (device) write(bus / "device", std::string(device) + "\n");
    if (driver) {
      fs::create_directories(root_ / "drivers" / driver);
      // The driver's name is the last part of the link's target, as in sysfs.
      fs::create_directory_symlink(root_ / "drivers" / driver, bus / "driver");
    }
    fs::create_directory_symlink(bus, dir / "device");
  }
  static unsigned char hardware(platform::GpuAdapter& a) {
    // Starts at 7, neither of the expected answers, so a call that succeeds without writing the
    // byte is noticed.
    unsigned char hw = 7;
    EXPECT_TRUE(a.get_property(platform::kAdapterPropertyIsHardware, &hw, 1).ok());
    return hw;
  }
  fs::path root_;
};
}  // namespace

TEST_F(DrmTree, ListsCardsInNumberOrderWithDeviceNumbersAsLuid) {
  // Created first, and before "card2" in text order, yet it must come last: cards sort by number,
  // 1, 2, 3, 10.
  card("card10", "226:10", "0x1002", "0x73bf", "amdgpu");
  card("card1", "226:1", "0x8086", "0x46a6", "i915");
  card("card2", "226:2", "0x0000", "0x0000", "vkms");
  card("card3", "", "0x10de", "0x2684", "nvidia");
  // A connector, a render node and a plain file share the directory with the cards and must not be
  // counted.
  fs::create_directories(root_ / "card1-DP-1");
  fs::create_directories(root_ / "renderD128");
  write(root_ / "version", "drm 1.1.0\n");

  auto adapters = platform::make_linux_gpu_adapters(root_)->adapters();
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0]->describe(), "card1 (8086:46a6, i915)");
  EXPECT_EQ(adapters[3]->describe(), "card10 (1002:73bf, amdgpu)");

  auto luid = rec::read_adapter_luid(*adapters[0]);
  ASSERT_TRUE(luid.ok()) << luid.error();
  // The major number goes in the high half and the minor in the low half: 226:1 becomes 226 * 2^32
  // + 1.
  EXPECT_EQ(*luid, (226ull << 32) | 1u);
  EXPECT_EQ(hardware(*adapters[0]), 1);
  EXPECT_EQ(hardware(*adapters[1]), 0);  // a virtual kernel device is no graphics processor

  // Without a dev file the card is still listed; only reading its identifier fails.
  auto no_dev = rec::read_adapter_luid(*adapters[2]);
  ASSERT_FALSE(no_dev.ok());
  EXPECT_EQ(no_dev.error(), "DXCore property 0: No such file or directory (0x80004005)");

  unsigned char buf[8];
  EXPECT_EQ(adapters[0]->get_property(5, buf, 8).code, platform::kStatusNotImplemented);
}

TEST_F(DrmTree, NoCardsOrNoDrmClassMeansNoAdapters) {
  EXPECT_TRUE(platform::make_linux_gpu_adapters(root_)->adapters().empty());
  // A directory that does not exist gives an empty list, just like one without cards, and no
  // error.
  EXPECT_TRUE(platform::make_linux_gpu_adapters(root_ / "absent")->adapters().empty());
  // This machine: whatever it has is listed without failing, and every listed card's identifier reads.
  for (auto& a : platform::make_linux_gpu_adapters()->adapters()) {
    SCOPED_TRACE(a->describe());
    unsigned char hw = 0;
    EXPECT_TRUE(a->get_property(platform::kAdapterPropertyIsHardware, &hw, 1).ok());
  }
}
