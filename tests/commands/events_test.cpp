/*
 * Checks which event names pass the rule and what an emit hands to the shell. The FakeShell keeps
 * deliveries as pairs of name and JSON text and calls the listener registered for the name. The
 * last count relies on the two earlier deliveries, so the order of the steps matters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/events.h"
#include "platform/fake/fake_shell.h"

using namespace tessaro_lib;

TEST(Events, NameRule) {
  for (const char* ok : {"fts-progress", "update_ready", "mobile-access-status-changed", "a/b:c_d-9", "",
                         "\xE6\x96\x87\xE4\xBB\xB6", "\xD9\xA3\xE2\x85\xA0"})
    EXPECT_TRUE(events::is_valid_event_name(ok)) << ok;
  // The lone byte 0xFF cannot occur in UTF-8, so it fails, while the multi-byte names above pass.
  for (const char* bad : {"a.b", "a b", "a!", "\xff"}) EXPECT_FALSE(events::is_valid_event_name(bad)) << bad;
}

TEST(Events, DeliversToFrontEndThenListeners) {
  platform::fake::FakeShell shell;
  std::string heard;
  shell.listen("fts-progress", [&](std::string_view p) { heard = std::string(p); });
  ASSERT_TRUE(events::emit_app_event_with_payload(shell, "fts-progress", nlohmann::json{{"done", 3}}).ok());
  ASSERT_TRUE(events::emit_app_event(shell, "directory-changed").ok());
  auto d = shell.delivered();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (std::pair<std::string, std::string>{"fts-progress", R"({"done":3})"}));
  // An event without a payload still carries JSON text, the word null.
  EXPECT_EQ(d[1].second, "null");
  EXPECT_EQ(heard, R"({"done":3})");

  auto bad = events::emit_app_event(shell, "bad.name");
  EXPECT_EQ(bad.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: bad.name");
  // JSON text must be UTF-8, so this string cannot be written out, and that must come back as a
  // failed result.
  auto unserialisable = events::emit_app_event_with_payload(shell, "x", nlohmann::json(std::string("\xff")));
  EXPECT_FALSE(unserialisable.ok());
  EXPECT_EQ(shell.delivered().size(), 2u) << "nothing is sent on failure";
}
