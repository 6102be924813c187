/*
 * Checks redaction from three sides: the keyed hash itself, the key file that keeps hashes stable
 * across restarts, and the functions that put hash markers or path descriptions in place of
 * sensitive text. Expected values are built with the same keyed_hash and a fixed key, so the first
 * test pins that function to literal digests and the later ones can rely on it. Tests of the key
 * file work in a directory of their own and remove it at the end; the others are pure calls on
 * strings and JSON.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/redaction.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::diagnostics;
using nlohmann::json;

namespace {

// Byte i holds the value i, so the key written as hex is 000102...1e1f. That is the hex64 text of
// the key file tests, which lets them compare a loaded key with this one.
RedactionKey test_key() {
  RedactionKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// The process id keeps parallel test processes apart, and the removal clears what an aborted run
// with the same id left. Tests that loop call this again with the same name, so each round starts
// empty.
fs::path temp_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("vx_diag_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// P and T build the expected marker for a path and for free text. The hash covers exactly the
// string passed in, so a case also fixes where the redacted span begins and ends.
std::string P(const std::string& s) { return "[redacted_path:" + keyed_hash(test_key(), s) + "]"; }
std::string T(const std::string& s) { return "[redacted_text:" + keyed_hash(test_key(), s) + "]"; }

}  // namespace

TEST(KeyedHash, MatchesHmacSha256AndDependsOnKey) {
  EXPECT_EQ(keyed_hash(test_key(), ""), "hmac-sha256:d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb");
  EXPECT_EQ(keyed_hash(test_key(), "C:\\Users\\a\\notes.txt"),
            "hmac-sha256:96d04fe10f41d872199e0d07cce5fc15f218b6df12e8a36696eeab0ef7ade499");
  RedactionKey other = test_key();
  // One flipped bit in the key is enough to change the hash of the same input.
  other[0] ^= 1;
  EXPECT_NE(keyed_hash(other, "x"), keyed_hash(test_key(), "x"));
}

TEST(RedactionKeyFile, AcceptsValidFilesUnchanged) {
  const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = hex64;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding blanks, a line end and upper-case digits are all accepted, and the file keeps its
  // bytes as they were.
  for (const std::string& content : {hex64 + "\n", "  " + hex64 + "  ", upper}) {
    fs::path d = temp_dir("keyok");
    { std::ofstream(d / "redaction.key", std::ios::binary) << content; }
    EXPECT_EQ(load_or_create_redaction_key(d), test_key()) << content;
    EXPECT_EQ(slurp(d / "redaction.key"), content) << "a valid file is never rewritten";
    fs::remove_all(d);
  }
}

TEST(RedactionKeyFile, ReplacesMalformedFilesAndSurvivesRestart) {
  const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // Among these are 63 digits, 65 digits, a non-hex letter in first place, a byte order mark
  // before good digits, and 64 bytes of which the first two are not digits. The last shows that
  // the right length alone is not enough.
  const std::vector<std::string> bad = {hex64.substr(1), hex64 + "0", "g" + hex64.substr(1), "\xEF\xBB\xBF" + hex64,
                                        std::string("\xff\xfe") + hex64.substr(2), ""};
  for (const auto& content : bad) {
    fs::path d = temp_dir("keybad");
    { std::ofstream(d / "redaction.key", std::ios::binary) << content; }
    RedactionKey k = load_or_create_redaction_key(d);
    EXPECT_NE(k, test_key());
    const std::string stored = slurp(d / "redaction.key");
    EXPECT_EQ(stored, hex_lower(k.data(), k.size())) << "64 lower-case digits, no line end";
    struct stat st {};
    ASSERT_EQ(::stat((d / "redaction.key").c_str(), &st), 0);
    // Only the owner may read or write the replaced key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_or_create_redaction_key(d), k) << "the next start reads the same key";
    fs::remove_all(d);
  }
}

TEST(RedactionKeyFile, UnstorableKeyStillWorks) {
  fs::path d = temp_dir("keyfile");
  { std::ofstream(d / "blocker") << "x"; }
  // "blocker" is a regular file, so no directory can be made below it and the key cannot be
  // stored. Loading must still return a usable key.
  RedactionKey a = load_or_create_redaction_key(d / "blocker" / "diag");
  RedactionKey b = load_or_create_redaction_key(d / "blocker" / "diag");
  EXPECT_NE(a, b) << "a key held only in memory differs per start";
  fs::remove_all(d);
}

TEST(RedactText, ReplacesPathsLabelsAndQuotes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"open C:\\Users\\a\\notes.txt failed", "open " + P("C:\\Users\\a\\notes.txt failed")},
      {"copy C:\\a\\b.txt: denied", "copy " + P("C:\\a\\b.txt") + ": denied"},
      {"\\\\server\\share\\x", P("\\\\server\\share\\x")},
      {"//server/share/x", P("//server/share/x")},
      {"see scheme://server/page", "see schem" + P("e://server/page")},
      {"/var/lib/x y", P("/var/lib/x y")},
      {"failed (/tmp/a)", "failed (" + P("/tmp/a)")},
      {"//x", "//x"},
      {"Search Term: invoice 2024 ", "Search Term: " + T("invoice 2024")},
      {"QUERY=abc", "QUERY=" + T("abc")},
      {"searching for x", "searching for x"},
      {"research: x", "research: x"},
      {"query=\"abc\"", "query=" + T("\"abc\"")},
      {"nothing to see", "nothing to see"},
      {"a \"C:\\x\" b", "a " + T("\"" + P("C:\\x") + "\"") + " b"},
      {"two\n/etc/a\n/etc/b", "two\n" + P("/etc/a") + "\n" + P("/etc/b")},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(test_key(), c.in), c.out) << c.in;
}

TEST(RedactText, InvalidUtf8DoesNotLeakOrCrash) {
  std::string out = redact_text(test_key(), std::string("bad \xff /home/u/secret"));
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // dump() throws on invalid UTF-8 by default, so the stray byte must not survive in the output.
  EXPECT_NO_THROW((void)json(out).dump());
}

TEST(RedactJson, DescribesPathsAndHidesSearches) {
  json in = {{"DbPath", "C:\\data\\x.db"},
             {"dialog_path", "D:/logs/a"},
             {"path", "notes"},
             {"paths", {"C:\\a", "plain"}},
             {"search_query", "C:\\x"},
             {"query_count", 3},
             {"nested", {{"item", "/home/u/f.txt"}, {"n", nullptr}, {"b", true}}},
             {"empty_obj", json::object()},
             {"empty_arr", json::array()}};
  json out = redact_json_value(test_key(), in);

  const json& db = out["DbPath"];
  EXPECT_EQ(db["kind"], "path");
  EXPECT_EQ(db["platform"], "windows");
  EXPECT_EQ(db["category"], "app_data");
  EXPECT_EQ(db["drive"], "C");
  // The drive counts as a level: C:, data and x.db make 3.
  EXPECT_EQ(db["depth"], 3);
  EXPECT_EQ(db["ext"], "db");
  EXPECT_EQ(db["root_hash"], keyed_hash(test_key(), "C:"));
  // Hashes are taken over the form with forward slashes, although the input used backslashes.
  EXPECT_EQ(db["parent_hash"], keyed_hash(test_key(), "C:/data"));
  EXPECT_EQ(db["path_hash"], keyed_hash(test_key(), "C:/data/x.db"));

  EXPECT_EQ(out["dialog_path"]["category"], "app_log");
  const json& notes = out["path"];
  EXPECT_EQ(notes["category"], "managed_path");
  EXPECT_EQ(notes["depth"], 1);
  EXPECT_TRUE(notes["drive"].is_null());
  EXPECT_TRUE(notes["ext"].is_null());
  EXPECT_EQ(notes["parent_hash"], keyed_hash(test_key(), ""));

  // Strings in an array are redacted as text and not described as objects, so "plain" passes
  // unchanged.
  EXPECT_EQ(out["paths"], json({P("C:\\a"), "plain"}));
  // The key decides before the value does: a path under a search key becomes a text marker, while
  // the number in query_count stays.
  EXPECT_EQ(out["search_query"], T("C:\\x"));
  EXPECT_EQ(out["query_count"], 3);
  EXPECT_EQ(out["nested"]["item"], P("/home/u/f.txt"));
  EXPECT_TRUE(out["nested"]["n"].is_null());
  EXPECT_EQ(out["empty_obj"], json::object());
  EXPECT_EQ(out["empty_arr"], json::array());
  EXPECT_TRUE(redact_json_value(test_key(), nullptr).is_null());
}

TEST(DescribePath, Extensions) {
  struct Case {
    const char* path;
    json ext;
  };
  // Only what follows the last dot counts, in lower case. A leading dot starts a name and not an
  // extension, and a trailing slash is ignored, so "dir.d/" gives "d".
  const std::vector<Case> cases = {{"C:\\a\\Report.PDF", "pdf"},  {"/x/.bashrc", nullptr}, {"/x/..", nullptr},
                                   {"/x/noext", nullptr},          {"/x/a.tar.gz", "gz"},   {"/x/dir.d/", "d"}};
  for (const auto& c : cases) EXPECT_EQ(describe_path(test_key(), c.path, PathCategory::ManagedPath)["ext"], c.ext) << c.path;
}
