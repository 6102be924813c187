// The GPU qualification over a scripted system: version gate, hardware and remote/software
// adapters, inventory changes and the identity re-check before the GPU detector is made.
#include <gtest/gtest.h>

#include "ocr/acceleration/native/native.h"
#include "platform/fake/fake_gpu_adapters.h"

namespace {

namespace native = tessaro_lib::ocr::acceleration::native;
namespace pf = tessaro_lib::platform;
using pf::fake::FakeGpuAdapter;
using pf::fake::FakeGpuQualificationPlatform;

// A negative high half fills the upper 32 bits and leaves the low half alone: luid(7, -1) is
// 0xFFFFFFFF00000007.
std::uint64_t luid(std::uint32_t low, std::int32_t high) {
  return (std::uint64_t(static_cast<std::uint32_t>(high)) << 32) | low;
}

std::shared_ptr<FakeGpuAdapter> adapter(bool hardware, std::uint32_t low, std::int32_t high = 0) {
  auto a = std::make_shared<FakeGpuAdapter>();
  a->set_hardware(hardware);
  a->set_luid(low, high);
  return a;
}

TEST(GpuQualification, VersionGateAndBuildText) {
  struct Case {
    std::uint32_t major, minor;
    std::string build;
    std::string outcome;  // "adapter", "none" or the error
  };
  // Major and minor are weighed before the build: 10.0 needs build 19041, while 10.1 with build 1
  // and 11.0 with build 0 pass and 6.3 with build 99999 does not. Missing the gate gives an empty
  // result; a build text that is no unsigned 32-bit number gives an error, though a leading plus
  // sign is accepted.
  const std::vector<Case> cases = {
      {10, 0, "19041", "adapter"},
      {10, 0, "19040", "none"},
      {10, 1, "1", "adapter"},
      {11, 0, "0", "adapter"},
      {6, 3, "99999", "none"},
      {10, 0, "+19045", "adapter"},
      {10, 0, "", "cannot parse integer from empty string"},
      {10, 0, "-1", "invalid digit found in string"},
      {10, 0, "4294967296", "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    FakeGpuQualificationPlatform p;
    p.numbers = {{"CurrentMajorVersionNumber", c.major}, {"CurrentMinorVersionNumber", c.minor}};
    p.texts = {{"CurrentBuildNumber", c.build}};
    // Every row gets the same qualifying adapter, so the outcome depends on the version values
    // alone. The high part of -1 also checks that a negative half survives into the reported LUID.
    p.list->add(adapter(true, 7, -1));
    p.display = {{luid(7, -1), 0x10de, 0x2684, 0}};
    auto r = native::query_qualified_adapter(p);
    // The error has to be ruled out before *r is read; a successful result may still hold no
    // adapter.
    const std::string got = !r ? r.error() : *r ? "adapter" : "none";
    EXPECT_EQ(got, c.outcome);
    if (r && *r) {
      EXPECT_EQ(**r, (tessaro_lib::ocr::paddle::QualifiedAdapter{luid(7, -1), 0}));
    }
  }
  FakeGpuQualificationPlatform missing;
  missing.numbers.erase("CurrentMinorVersionNumber");
  EXPECT_FALSE(native::query_qualified_adapter(missing).ok());
}

TEST(GpuQualification, FirstLocalHardwareAdapterInPreferenceOrder) {
  FakeGpuQualificationPlatform p;
  p.list->add(adapter(false, 1));  // the software rasterizer
  p.list->add(adapter(true, 2));   // a remote-session adapter
  p.list->add(adapter(true, 3));
  p.list->add(adapter(true, 4));
  // This listing runs 4, 2, 3, 1 while the preference list runs 1, 2, 3, 4. Adapter 4 stands first
  // here yet loses to 3, so the preference list decides.
  p.display = {{luid(4, 0), 0x8086, 0x46a6, 0}, {luid(2, 0), 0x1414, 0x008c, pf::kDisplayAdapterFlagRemote},
               {luid(3, 0), 0x10de, 0x2684, 0}, {luid(1, 0), 0x1414, 0x008c, pf::kDisplayAdapterFlagSoftware}};
  auto r = native::query_qualified_adapter(p);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->luid, luid(3, 0));
  EXPECT_EQ((*r)->dxgi_index, 2u);

  // Only software adapters: none qualifies.
  FakeGpuQualificationPlatform soft;
  // The adapter reports itself as hardware, so only the software flag in the display listing
  // disqualifies it.
  soft.list->add(adapter(true, 9));
  soft.display = {{luid(9, 0), 0x1414, 0x008c, pf::kDisplayAdapterFlagSoftware}};
  auto none = native::query_qualified_adapter(soft);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);
}

TEST(GpuQualification, FailuresEndTheQueryWithTheirText) {
  // Builds a new platform for each case, so a failure injected in one does not leak into the next.
  auto base = [] {
    auto p = std::make_unique<FakeGpuQualificationPlatform>();
    p->list->add(adapter(true, 5));
    p->display = {{luid(5, 0), 0x10de, 0x2684, 0}};
    return p;
  };
  auto p = base();
  p->display.clear();  // removed between the two listings
  EXPECT_EQ(native::query_qualified_adapter(*p).error(), "selected adapter no longer in DXGI inventory");
  p = base();
  p->list->stale = true;
  EXPECT_EQ(native::query_qualified_adapter(*p).error(), "adapter inventory changed during selection");
  p = base();
  p->display_failure = pf::PropertyStatus{pf::kStatusFail, "Unspecified error"};
  EXPECT_EQ(native::query_qualified_adapter(*p).error(), "DXGI enumeration: Unspecified error");
  p = base();
  p->list_error = "system DXCore: The specified module could not be found.";
  EXPECT_EQ(native::query_qualified_adapter(*p).error(), p->list_error);
  // An unreadable property on the first adapter ends the query though a later one qualifies.
  p = base();
  auto broken = std::make_shared<FakeGpuAdapter>();
  // With no message the error falls back to the status in hex; with one, as in the later case, the
  // message replaces the code.
  broken->fail_property(pf::kAdapterPropertyIsHardware, pf::kStatusFail, "");
  auto good = adapter(true, 5);
  p->list = std::make_shared<pf::fake::FakeGpuAdapterList>();
  p->list->add(broken);
  p->list->add(good);
  EXPECT_EQ(native::query_qualified_adapter(*p).error(), "DXCore property 11: 0x80004005");
  // The list shares this object, so the change reaches the next query, which now gets past the
  // hardware property and stops at the LUID.
  broken->set_hardware(true);
  broken->fail_property(pf::kAdapterPropertyInstanceLuid, pf::kStatusInvalidArg, "The parameter is incorrect.");
  EXPECT_EQ(native::query_qualified_adapter(*p).error(), "DXCore property 0: The parameter is incorrect.");
}

TEST(GpuQualification, IdentityCheckBeforeTheDetector) {
  FakeGpuQualificationPlatform p;
  p.display = {{luid(5, 1), 0x10de, 0x2684, 0}};
  EXPECT_TRUE(native::confirm_adapter_identity(p, 0, luid(5, 1)).ok());
  const std::string changed = "qualified adapter identity changed before detector initialization";
  EXPECT_EQ(native::confirm_adapter_identity(p, 0, luid(6, 1)).error(), changed);
  // The LUID still matches; the flag alone is enough to refuse the adapter.
  p.display[0].flags = pf::kDisplayAdapterFlagRemote;
  EXPECT_EQ(native::confirm_adapter_identity(p, 0, luid(5, 1)).error(), changed);
  // Index 3 lies past the single entry, so the lookup's own text comes back instead of the
  // identity message.
  EXPECT_EQ(native::confirm_adapter_identity(p, 3, luid(5, 1)).error(), "The object was not found.");
}

}  // namespace
