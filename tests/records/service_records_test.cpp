/*
 * Reads JSON texts into the account, login, checkpoint and model manifest records and compares the
 * values, the written JSON and the exact error messages. Records can arrive as objects or as
 * positional arrays, and either directly from text or through an already parsed node; the two
 * routes treat repeated keys differently. Rejections go through one table-driven helper that
 * compares the whole message, so the wording and the column are part of the checked behaviour.
 * Changing a field's name, order or optionality in a record therefore shifts several expectations
 * at once.
 */
#include <gtest/gtest.h>

#include "records/account.h"
#include "records/key_tables.h"
#include "records/ocr.h"
#include "records/scan.h"
#include "support/json_value.h"

namespace rec = tessaro_lib::records;
namespace json = tessaro_lib::support::json;

namespace {
// Both pointers are borrowed. Cases built with c_str() on a temporary string work because the
// temporary lives until the end of the full expression that contains the helper call.
struct Case {
  const char* text;
  const char* error;
};
// Reads each text as T and expects the exact error. ASSERT_FALSE leaves this helper at the first
// text that is wrongly accepted, so later cases of that table are then not run.
template <class T>
void expect_rejections(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = json::read<T>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}
}  // namespace

TEST(AuthResponse, ReadsObjectAndArrayFormsSkippingUnknownKeys) {
  // One expected value serves both forms. The platform, the user's name and the "newer" member
  // have no place in it, so they must be skipped, nested content included. In the array form
  // position decides, with user and device as arrays too.
  const rec::AuthResponse want{"a", "r", 60, {"u1", "u@x"}, {"d1"}};
  auto obj = json::read<rec::AuthResponse>(
      R"({"device":{"id":"d1","platform":"win"},"newer":{"deep":[1,{"x":null}]},"expires_in":60,)"
      R"("user":{"email":"u@x","id":"u1","name":"U"},"refresh_token":"r","access_token":"a"})");
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(*obj, want);
  auto arr = json::read<rec::AuthResponse>(R"(["a","r",60,["u1","u@x"],["d1"]])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(*arr, want);

  // The lifetime is not range checked: zero, a negative number and the largest 64-bit value are
  // read as they stand.
  for (const char* e : {"0", "-5", "9223372036854775807"}) {
    auto r = json::read<rec::AuthResponse>(std::string(R"({"access_token":"a","refresh_token":"r","expires_in":)") + e +
                                           R"(,"user":{"id":"u","email":"e"},"device":{"id":"d"}})");
    EXPECT_TRUE(r.ok()) << e << ": " << r.error();
  }
}

TEST(AuthResponse, Rejections) {
  // A wrong value is reported at its last character: 60.0 fills columns 54 to 57. 6e1 also counts
  // as floating point and is printed as 60.0. One past the 64-bit maximum is an invalid value, not
  // an invalid type. A missing field is noticed at the closing brace, a repeated one at the end of
  // the second key, column 34. Keys are case sensitive, so Access_Token is an unknown key and
  // access_token is then missing.
  expect_rejections<rec::AuthResponse>({
      {R"({"access_token":"a","refresh_token":"r","expires_in":60.0})",
       "invalid type: floating point `60.0`, expected i64 at line 1 column 57"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":6e1})",
       "invalid type: floating point `60.0`, expected i64 at line 1 column 56"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"60"})",
       "invalid type: string \"60\", expected i64 at line 1 column 57"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 72"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":null})",
       "invalid type: null, expected struct UserDto at line 1 column 66"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"id":42,"email":"e"}})",
       "invalid type: integer `42`, expected a string at line 1 column 70"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":{"id":"u","email":"e"},"device":"d"})",
       "invalid type: string \"d\", expected struct DeviceDto at line 1 column 97"},
      {R"({"Access_Token":"a","refresh_token":"r","expires_in":1,"user":["u","e"],"device":["d"]})",
       "missing field `access_token` at line 1 column 87"},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token` at line 1 column 34"},
      {R"(["a","r",60,["u1","u@x"]])", "invalid length 4, expected struct AuthResponse with 5 elements at line 1 column 25"},
      {R"(["a","r",60,["u1","u@x"],["d1"],1])", "trailing characters at line 1 column 33"},
  });
}

TEST(AuthResponse, DataMemberAndParsedValueForms) {
  // A bare null, with blanks around it, reads successfully as an empty optional, so a caller has
  // to check both ok() and has_value().
  auto none = rec::read_auth_response_data(" null ");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  // Reading straight from text refuses the second expires_in. The parsed form further down accepts
  // the same repetition.
  auto dup = rec::read_auth_response_data(
      R"({"access_token":"a","refresh_token":"r","expires_in":1,"user":["u","e"],"device":["d"],"expires_in":2})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `expires_in` at line 1 column 99");

  // Inside a device-login answer the value was parsed before: a repeated key keeps its last value,
  // and null is not an absent answer.
  const std::string login =
      R"({"state":"authenticated","auth":{"access_token":"a","expires_in":1,"refresh_token":"r",)"
      R"("user":["u","e"],"device":["d"],"expires_in":2}})";
  auto root = json::parse_node(login);
  ASSERT_TRUE(root.ok());
  // The context is built over the same text the node came from, and both readers share it.
  json::Ctx ctx(login);
  auto tag = rec::read_login_wire_tag(ctx, *root);
  ASSERT_TRUE(tag.ok()) << tag.error();
  EXPECT_EQ(*tag, rec::LoginWireTag::Authenticated);
  // The items follow the order of the text: "state" is item 0 and the value of "auth" is item 1.
  // Sorted by key it would be the other way round.
  auto auth = rec::read_auth_response(ctx, root->items[1]);
  ASSERT_TRUE(auth.ok()) << auth.error();
  EXPECT_EQ(auth->expires_in, 2);
  json::Node null_node;
  EXPECT_FALSE(rec::read_auth_response(ctx, null_node).ok());

  // Members of a parsed value are looked at in key order, so of two bad members the first by key
  // is reported, wherever it stood in the text.
  const std::string two_bad = R"({"user":null,"access_token":5})";
  auto bad = json::parse_node(two_bad);
  ASSERT_TRUE(bad.ok());
  json::Ctx bad_ctx(two_bad);
  auto r = rec::read_auth_response(bad_ctx, *bad);
  ASSERT_FALSE(r.ok());
  // The 46 compared characters end just before the position is given. access_token sorts before
  // user, so the 5 is reported although the null stands first in the text.
  EXPECT_EQ(r.error().substr(0, 46), "invalid type: integer `5`, expected a string a");
}

TEST(LoginWireTag, ExactMatchOfTheStateTag) {
  struct C {
    const char* text;
    const char* error;
  };
  // The tag is matched with its case, so a capital A makes an unknown variant, reported at the
  // closing quote in column 24. A number in its place is a type error, and an absent tag is found
  // at the closing brace.
  const C cases[] = {
      {R"({"state":"Authenticated"})",
       "unknown variant `Authenticated`, expected `authenticated` or `device_selection` at line 1 column 24"},
      {R"({"state":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 10"},
      {R"({"auth":{}})", "missing field `state` at line 1 column 11"},
  };
  for (const C& c : cases) {
    auto root = json::parse_node(c.text);
    ASSERT_TRUE(root.ok());
    json::Ctx ctx(c.text);
    auto r = rec::read_login_wire_tag(ctx, *root);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(AccountDevice, ReadsDefaultsAndWritesTheFrontEndForm) {
  // The three rows cover the object form, the full ten-element array and an array of nine. In
  // array form the three nullable fields come first and is_current comes last, which is why that
  // one may be left off. The camelCase displayName is an unknown key on input, although it is the
  // name used when writing.
  auto list = rec::read_account_device_list(
      R"([{"id":"1","display_name":"PC","platform":"windows","app_version":"26.11","last_seen_at":"not a date",)"
      R"("status":"active","displayName":"ignored","extra":{"a":[1,2,{"b":null}]}},)"
      R"(["h",true,"desktop","2","Phone","ios","1.0","2026-01-01","revoked",true],)"
      R"([null,null,null,"3","Tab","android","2","t","s"]])");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  const rec::AccountDeviceDto& a = (*list)[0];
  EXPECT_FALSE(a.is_current);
  EXPECT_FALSE(a.has_active_session.has_value());
  // The time is kept as plain text and not parsed, so even this value passes through to the front
  // end unchanged.
  EXPECT_EQ(a.last_seen_at, "not a date");
  // Unset optionals are written as null rather than left out, and the keys come in a fixed
  // camelCase order.
  EXPECT_EQ(rec::write_account_device_for_front_end(a),
            R"({"browserFingerprintHash":null,"hasActiveSession":null,"kind":null,"id":"1","displayName":"PC",)"
            R"("platform":"windows","appVersion":"26.11","lastSeenAt":"not a date","status":"active","isCurrent":false})");
  EXPECT_EQ(rec::write_account_device_for_front_end((*list)[1]),
            R"({"browserFingerprintHash":"h","hasActiveSession":true,"kind":"desktop","id":"2","displayName":"Phone",)"
            R"("platform":"ios","appVersion":"1.0","lastSeenAt":"2026-01-01","status":"revoked","isCurrent":true})");
  // This row has nine elements, so the flag falls back to false. With eight elements the row is
  // rejected, as the table below shows.
  EXPECT_FALSE((*list)[2].is_current);
  EXPECT_EQ(rec::write_account_devices_for_front_end({}), "[]");

  // Holds the six required members without braces, so that a case can append one bad member and
  // close the object itself.
  const std::string base = R"("id":"1","display_name":"PC","platform":"w","app_version":"v","last_seen_at":"t","status":"s")";
  // An absent is_current is fine, but an explicit null is not. An eleventh array element counts as
  // trailing characters, while too few elements are an invalid length.
  expect_rejections<std::vector<rec::AccountDeviceDto>>({
      {R"([{"id":"1","displayName":"PC","platform":"w","app_version":"v","last_seen_at":"t","status":"s"}])",
       "missing field `display_name` at line 1 column 95"},
      {(std::string("[{") + base + R"(,"is_current":null}])").c_str(),
       "invalid type: null, expected a boolean at line 1 column 113"},
      {(std::string("[{") + base + R"(,"has_active_session":"yes"}])").c_str(),
       "invalid type: string \"yes\", expected a boolean at line 1 column 122"},
      {(std::string("[{") + base + R"(,"id":"2"}])").c_str(), "duplicate field `id` at line 1 column 100"},
      {R"([[null,null,null,"3","Tab","android","2","t"]])",
       "invalid length 8, expected struct AccountDeviceDto with 10 elements at line 1 column 45"},
      {R"([[null,null,null,"3","Tab","android","2","t","s",false,1]])", "trailing characters at line 1 column 56"},
  });
}

TEST(Checkpoint, ReadsStoredFormsAndWritesAllSevenKeys) {
  // The members come in a mixed order, stats and cursor are arrays, and "later" is unknown.
  auto full = json::read<rec::Checkpoint>(
      R"({"superseded":true,"proof_owner":"w1","scan_generation":7,"confirmed_missing":true,)"
      R"("cursor":["/a/b",42],"stats":[5,1,1,3,0],"phase":"cleanup","later":1})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->cursor, (rec::CheckpointCursor{"/a/b", 42}));
  // Writing uses a fixed key order and turns stats into an object, whichever form was read. The
  // cursor stays a two-element array.
  EXPECT_EQ(json::write(*full),
            R"({"phase":"cleanup","stats":{"total_files":5,"new_files":1,"modified_files":1,"unchanged_files":3,)"
            R"("errors":0},"cursor":["/a/b",42],"confirmed_missing":true,"scan_generation":7,"proof_owner":"w1",)"
            R"("superseded":true})");
  // What is written must read back equal, because a stored checkpoint goes through both
  // directions.
  auto back = json::read<rec::Checkpoint>(json::write(*full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *full);

  auto min = json::read<rec::Checkpoint>(
      R"({"phase":"finalize","confirmed_missing":false,"stats":{"total_files":0,"new_files":0,)"
      R"("modified_files":0,"unchanged_files":0,"errors":2,"other":9}})");
  ASSERT_TRUE(min.ok()) << min.error();
  // One expression covers the four members that may be absent: the first three stay empty and
  // superseded stays false.
  EXPECT_FALSE(min->cursor || min->scan_generation || min->proof_owner || min->superseded);
  EXPECT_EQ(min->stats.errors, 2u);
  auto arr = json::read<rec::Checkpoint>(R"(["scan",[0,0,0,0,0],null,false,null,null,false])");
  ASSERT_TRUE(arr.ok()) << arr.error();

  // confirmed_missing has no default, unlike superseded. The cursor must be an array of exactly
  // two, text then number: one element is an invalid length, three are trailing characters, and an
  // object is the wrong type.
  expect_rejections<rec::Checkpoint>({
      {R"({"phase":"cleanup","stats":[0,0,0,0,0]})", "missing field `confirmed_missing` at line 1 column 39"},
      {R"({"phase":"cleanup","stats":"x","confirmed_missing":true})",
       "invalid type: string \"x\", expected struct ScanStats at line 1 column 30"},
      {R"({"phase":"cleanup","stats":[0,0,0,0,0],"confirmed_missing":true,"cursor":["k"]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 78"},
      {R"({"phase":"cleanup","stats":[0,0,0,0,0],"confirmed_missing":true,"cursor":["k",1,2]})",
       "trailing characters at line 1 column 81"},
      {R"({"phase":"cleanup","stats":[0,0,0,0,0],"confirmed_missing":true,"cursor":{"k":1}})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 73"},
      {R"({"phase":"cleanup","stats":[0,0,0,0,0],"confirmed_missing":true,"cursor":[1,"k"]})",
       "invalid type: integer `1`, expected a string at line 1 column 75"},
      {R"(["cleanup",[0,0,0,0,0],null])", "invalid length 3, expected struct Checkpoint with 7 elements at line 1 column 28"},
  });
}

TEST(ModelManifest, BuiltInDocumentReadsWithEveryDigestRecorded) {
  const std::string_view doc = rec::builtin_model_manifest_json();
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ(doc.substr(0, 4), "{\n  ");
  auto m = rec::read_builtin_model_manifest();
  ASSERT_TRUE(m.ok()) << m.error();
  // The version, the file names and their order are pinned, so a change to the built-in document
  // needs a matching change here.
  EXPECT_EQ(m->package_version, "ppocrv4-ch-mobile-1.4.2-int8-1");
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0].name, "det.onnx");
  EXPECT_EQ(m->files[1].name, "rec.onnx");
  EXPECT_EQ(m->files[2].name, "dict.txt");
  for (const auto& f : m->files) EXPECT_TRUE(f.digest_recorded()) << f.name;
  // The document itself carries the keys the reader skips.
  auto dom = nlohmann::json::parse(doc);
  EXPECT_EQ(dom["license"], "Apache-2.0");
  EXPECT_TRUE(dom.contains("source"));
  for (const auto& f : dom["files"]) EXPECT_TRUE(f.contains("url"));

  // A digest counts as recorded when it is 64 lowercase hex digits. Raising just the first letter
  // to E is enough to fail it.
  rec::ModelFile good{"x", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
  EXPECT_TRUE(good.digest_recorded());
  good.sha256[0] = 'E';
  EXPECT_FALSE(good.digest_recorded());

  // Files are found by exact name whatever their order in the list. The one-letter digests show
  // that reading does not check the digest's form; digest_recorded does that.
  auto reordered = rec::read_model_manifest(
      R"({"files":[{"name":"rec.onnx","sha256":"b"},{"name":"det.onnx","url":"u","sha256":"a"}],"package_version":"p"})");
  ASSERT_TRUE(reordered.ok()) << reordered.error();
  ASSERT_NE(reordered->find("det.onnx"), nullptr);
  EXPECT_EQ(reordered->find("det.onnx")->sha256, "a");
  EXPECT_EQ(reordered->find("DET.onnx"), nullptr);
  // A url does not replace the digest: without sha256 the read fails at the end of that file's
  // object, column 61.
  auto no_digest = rec::read_model_manifest(R"({"package_version":"p","files":[{"name":"det.onnx","url":"u"}]})");
  ASSERT_FALSE(no_digest.ok());
  EXPECT_EQ(no_digest.error(), "missing field `sha256` at line 1 column 61");
}
