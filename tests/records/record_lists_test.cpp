// The lists other records hold: read whole or not at all, in order, with the holders' own limits
// and forms.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "auth/access_session.h"
#include "records/account.h"
#include "records/feedback.h"
#include "records/mobile_access.h"
#include "records/ocr.h"
#include "records/pretokenized.h"
#include "support/json.h"

namespace {

using namespace tessaro_lib;
namespace json = support::json;

// The elements read, or the failure without its position.
template <class R>
std::string outcome(const R& r, std::function<std::size_t(const R&)> size) {
  // When the message has no " at line", find gives npos and substr keeps the whole text, so
  // failures reported without a position pass through unchanged.
  if (!r.ok()) return r.error().substr(0, r.error().find(" at line"));
  return std::to_string(size(r));
}

// One row per kind of list, so that a single loop can put the same list texts through readers with
// different result types. What each reader gives is flattened to a string: a count such as "2" on
// success, the message on failure.
struct Holder {
  const char* name;
  std::string element;
  std::string lacking;  // an element without a required key
  std::string missing;  // the failure it gives
  // Wraps the list in the other keys its record requires, so a failure can come only from the list
  // itself.
  std::function<std::string(const std::string& list)> read;  // the number read, or the failure
};

// The order of the rows is relied on: TheHoldersOwnRules takes the feedback images at index 6 and
// the sessions at index 7. Put new rows at the end, or change those indexes as well.
std::vector<Holder> holders() {
  const std::string session =
      R"({"id":"s","user_id":"u","viewer_device_id":"v","computer_id":"c","connection_id":"k"})";
  // Shared by two rows, which read the same device list once from text and once from an already
  // parsed node.
  const std::string device =
      R"({"id":"d","display_name":"n","platform":"linux","app_version":"1","last_seen_at":"t","status":"active"})";
  return {
      {"tokens", R"({"offset_from":0,"offset_to":1,"position":0,"text":"a","position_length":1})",
       R"({"offset_from":0,"offset_to":1,"position":0,"position_length":1})", "missing field `text`",
       [](const std::string& l) {
         // The result type is spelled out because a lambda cannot be matched against std::function
         // during template deduction; with R given, it simply converts.
         return outcome<support::Result<records::PreTokenizedString>>(
             records::read_pretokenized(R"({"text":"a","tokens":)" + l + "}"), [](auto& r) { return r->tokens.size(); });
       }},
      {"directories", R"({"id":1,"path":"/a"})", R"({"id":1})", "missing field `path`",
       [](const std::string& l) {
         return outcome<support::Result<records::Grant>>(
             json::read<records::Grant>(R"({"userId":"u","deviceId":"d","serverBaseUrl":"https://s","enabled":true,"directories":)" +
                                        l + "}"),
             [](auto& r) { return r->directories.size(); });
       }},
      {"ocr blocks", R"({"text":"a","confidence":0.5,"bbox":[[0,0],[1,0],[1,1],[0,1]]})",
       R"({"text":"a","bbox":[[0,0],[1,0],[1,1],[0,1]]})", "missing field `confidence`",
       [](const std::string& l) {
         return outcome<support::Result<std::vector<records::OcrBlock>>>(records::read_ocr_blocks(l),
                                                                         [](auto& r) { return r->size(); });
       }},
      {"ice servers", R"({"urls":["stun:198.18.0.1"],"username":"u","credential":"c"})", R"({"username":"u"})",
       "missing field `urls`",
       [](const std::string& l) {
         return outcome<support::Result<records::Ice>>(json::read<records::Ice>(R"({"ice_servers":)" + l + "}"),
                                                        [](auto& r) { return r->ice_servers.size(); });
       }},
      {"account devices", device, R"({"id":"d","display_name":"n","platform":"linux","app_version":"1","status":"a"})",
       "missing field `last_seen_at`",
       [](const std::string& l) {
         return outcome<support::Result<std::vector<records::AccountDeviceDto>>>(records::read_account_device_list(l),
                                                                                 [](auto& r) { return r->size(); });
       }},
      {"account devices, parsed", device, R"({"id":"d","platform":"linux","app_version":"1","last_seen_at":"t","status":"a"})",
       "missing field `display_name`",
       [](const std::string& l) {
         // Bad syntax is already refused by parse_node, before the list reader runs, so this
         // failure is cut here by the same rule as in outcome. The Ctx must be built over the same
         // text that the node was parsed from.
         auto node = json::parse_node(l);
         if (!node) return node.error().substr(0, node.error().find(" at line"));
         return outcome<support::Result<std::vector<records::AccountDeviceDto>>>(
             records::read_account_device_list(json::Ctx(l), *node), [](auto& r) { return r->size(); });
       }},
      {"feedback images", R"({"artifactId":"a"})", R"({})", "missing field `artifactId`",
       [](const std::string& l) {
         return outcome<support::Result<records::FeedbackSubmitInput>>(
             json::read<records::FeedbackSubmitInput>(
                 R"({"clientSubmissionId":"c","feedbackType":"bug","description":"d","includeDiagnostics":false,)"
                 R"("diagnosticArtifactId":null,"captcha":null,"honeypot":null,"images":)" +
                 l + "}"),
             [](auto& r) { return r->images.size(); });
       }},
      {"sessions", session, R"({"id":"s","user_id":"u","computer_id":"c","connection_id":"k"})",
       "missing field `viewer_device_id`",
       [](const std::string& l) {
         return outcome<support::Result<std::vector<mobile_runtime::Session>>>(mobile_runtime::read_mobile_session_list(l),
                                                                               [](auto& r) { return r->size(); });
       }},
  };
}

// Lists here have three elements at most, which keeps them below the limit of four that the
// sessions reader enforces; a longer list would give that row a different failure.
TEST(RecordLists, EveryListIsReadWholeOrNotAtAll) {
  for (const auto& h : holders()) {
    const auto& e = h.element;
    EXPECT_EQ(h.read("[]"), "0") << h.name;
    EXPECT_EQ(h.read(" [ " + e + " , " + e + " ] "), "2") << h.name;
    // Two good elements come before the bad one. The reader must answer with the failure, not with
    // "2", so a partly read list never reaches the caller.
    EXPECT_EQ(h.read("[" + e + "," + e + "," + h.lacking + "]"), h.missing) << h.name;
    EXPECT_EQ(h.read("[" + e + ",]"), "trailing comma") << h.name;
    // Unclosed, or two elements without a comma: a failure whatever follows the list.
    for (const auto& broken : {"[" + e, "[" + e + " " + e + "]"})
      EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(h.read(broken)[0]))) << h.name << " " << broken;
  }
}

TEST(RecordLists, TheHoldersOwnRules) {
  // Keep this vector alive for the whole test: images and sessions are references into it.
  const auto all = holders();
  const auto& images = all[6];
  const auto& sessions = all[7];
  // An image given as an array holds its id alone.
  EXPECT_EQ(images.read(R"([["a"],{"artifactId":"b"}])"), "2");
  // The short form needs its own brackets; a bare string in the list is not taken as an id.
  EXPECT_EQ(images.read(R"(["a"])"), "invalid type: string \"a\", expected struct FeedbackImageInput");
  // Too few and too many entries give differently worded failures: the empty array names the
  // struct and its one element, the longer one only asks for fewer elements.
  EXPECT_EQ(images.read("[[]]"), "invalid length 0, expected struct FeedbackImageInput with 1 element");
  EXPECT_EQ(images.read(R"([["a","b"]])"), "invalid length 2, expected fewer elements in array");
  // The holder's read gives back only a count, so the record is read directly here to see that the
  // id from the array form lands in artifact_id.
  auto read = json::read<records::FeedbackSubmitInput>(
      R"({"clientSubmissionId":"c","feedbackType":"bug","description":"d","includeDiagnostics":false,)"
      R"("diagnosticArtifactId":null,"captcha":null,"honeypot":null,"images":[["a"]]})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->images.at(0).artifact_id, "a");

  const std::string s = sessions.element;
  // Four sessions are the most that is accepted, and a fifth fails the whole list instead of being
  // dropped.
  EXPECT_EQ(sessions.read("[" + s + "," + s + "," + s + "," + s + "]"), "4");
  EXPECT_EQ(sessions.read("[" + s + "," + s + "," + s + "," + s + "," + s + "]"), "too many mobile sessions");
  // A lone session is not treated as a list of one; the message for the wrong type also states the
  // limit.
  EXPECT_EQ(sessions.read(s), "invalid type: map, expected at most 4 mobile sessions");

}

TEST(RecordLists, DatesAndTimesAreReadWithTheirOffsetIntoUtc) {
  // The node is dereferenced without a check, so each text passed in must be valid JSON, with the
  // quotes of a string included.
  auto at = [](const std::string& v) {
    auto node = json::parse_node(v);
    auto r = records::read_utc_date_time(json::Ctx(v), *node);
    return r.ok() ? std::to_string(*r) : r.error().substr(0, r.error().find(" at line"));
  };
  // 16:30 at +08:00 is 08:30 UTC, the same instant as the next case, so both give the same count
  // of seconds since 1970.
  EXPECT_EQ(at(R"("2024-05-01T16:30:00+08:00")"), "1714552200");
  EXPECT_EQ(at(R"( "2024-05-01T08:30:00Z")"), "1714552200");
  // A time without an offset is refused, not assumed to be UTC or local.
  EXPECT_EQ(at(R"("2024-05-01T16:30:00")"), "input is not an RFC 3339 date and time");
  // The right number of seconds is still refused when given as an integer; only the string form is
  // read.
  EXPECT_EQ(at("1714552200"), "invalid type: integer `1714552200`, expected an RFC 3339 formatted date and time string");
}

}  // namespace
