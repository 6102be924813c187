// What a bundle may carry: secrets planted at every source reach none of its files, deep or
// malformed documents and links in the diagnostics directories never break or leak into it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../database/db_fixture.h"
#include "database/pool.h"
#include "diagnostics/bundle.h"
#include "diagnostics/context.h"
#include "diagnostics/feedback_export.h"
#include "scanner/parsers/zip.h"

namespace fs = std::filesystem;
using namespace tessaro_lib::diagnostics;
using nlohmann::json;

namespace privacy_test {

// A fixed key makes the keyed hashes repeatable, so a test can compute the marker it expects.
RedactionKey test_key() {
  RedactionKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 11);
  return k;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file below `dir`, links not followed.
std::string all_bytes_below(const fs::path& dir) {
  std::string out;
  // The iterator does not enter linked directories by default, and the check below skips linked
  // files. The line break added after a file keeps the end of one and the start of the next from
  // forming a false match.
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink()) out += slurp(e.path()) + "\n";
  return out;
}

// Repeated calls for one path add to the file, which is how the log below grows line by line.
// Missing parent directories are created first.
void append(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

TEST(RedactText, AddressesCredentialsAndLabelledSecretsBecomeTextMarkers) {
  const auto key = test_key();
  struct Case {
    std::string input, secret, kept;
  };
  // The third text shows where a match begins or ends. A token value stops at a comma or
  // semicolon, so ",ok" survives, while authorization and cookie hide the rest of the line:
  // "nonce=b" goes although it follows a comma.
  const std::vector<Case> cases = {
      {"mail ann.lee+x@mail.example.org bounced", "ann.lee+x@mail.example.org", "mail [redacted_text:"},
      {"header Bearer eyJhbGciOi.J9x-y_z~", "eyJhbGciOi.J9x-y_z~", "header Bearer [redacted_text:"},
      {"basic QWxhZGRpbjpvcGVu= sent", "QWxhZGRpbjpvcGVu=", "basic [redacted_text:"},
      {"token=abc123 next", "abc123", "token=[redacted_text:"},
      {"access_token: AT-99,ok", "AT-99", ",ok"},
      {"refresh_token=RT.77;x", "RT.77", ";x"},
      {"api_key = K-1", "K-1", "api_key = [redacted_text:"},
      {"secret:s3", "s3", "secret:[redacted_text:"},
      {"Password=Hunter2 retry", "Hunter2", "Password=[redacted_text:"},
      {"authorization: Digest user=a, nonce=b", "nonce=b", "authorization: [redacted_text:"},
      {"Cookie: sid=1; theme=dark", "theme=dark", "Cookie: [redacted_text:"},
  };
  for (const auto& c : cases) {
    const std::string out = redact_text(key, c.input);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.input << " -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.input << " -> " << out;
  }
  // Words that only contain a label are left alone.
  EXPECT_EQ(redact_text(key, "tokens: 5, passwords none"), "tokens: 5, passwords none");
}

TEST(RedactJson, SecretMembersAndNamesThatAreNotPlainAreHidden) {
  const auto key = test_key();
  // Two rules meet here. A value is hidden when its member name contains a sensitive word, in
  // snake or camel case. A name is itself replaced when it has a slash, a blank or 65 characters.
  // "ok.name-1_x" is plain and stays, but the password inside it is still hidden.
  const json in = {{"auth_token", "tk-1"},          {"ClientSecret", "cs-2"},   {"user_email", "e@x.io-3"},
                   {"credentials", "cr-4"},         {"set_cookie", "ck-5"},     {"count", 7},
                   {"/home/ann/plans", 1},          {"my notes", "n"},          {std::string(65, 'a'), 1},
                   {"ok.name-1_x", {{"password", "pw-6"}}}};
  const std::string out = redact_json_value(key, in).dump();
  for (const char* secret : {"tk-1", "cs-2", "e@x.io-3", "cr-4", "ck-5", "/home/ann", "my notes", "pw-6"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << ": " << out;
  EXPECT_EQ(out.find(std::string(65, 'a')), std::string::npos);
  const json r = json::parse(out);
  EXPECT_EQ(r["count"], 7);
  EXPECT_TRUE(r.contains("ok.name-1_x"));
  EXPECT_EQ(r["auth_token"].get<std::string>().rfind("[redacted_text:hmac-sha256:", 0), 0u);
  // The marker is the keyed hash of the original name, so under one key the same name always gives
  // the same marker.
  EXPECT_TRUE(r.contains("[redacted_text:" + keyed_hash(key, "my notes") + "]"));
}

TEST(BoundedJson, NestingPast128IsMalformedAndNeverWalked) {
  // 128 levels are the last depth accepted; one more is refused.
  EXPECT_TRUE(parse_json_bounded(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_FALSE(parse_json_bounded(std::string(129, '[') + std::string(129, ']')).has_value());
  EXPECT_TRUE(parse_json_bounded("{\"a\":\"[[[[[[\"}").has_value());  // brackets inside strings do not count
  json deep = json::array();
  // This value is built in memory and never passes the bounded parser, so the redaction needs a
  // depth limit of its own. It puts a too_deep marker where it stops.
  for (int i = 0; i < 300; ++i) deep = json::array({deep});
  const std::string out = redact_json_value(test_key(), deep).dump();
  EXPECT_NE(out.find("too_deep"), std::string::npos);
}

struct Privacy : ::testing::Test {
  dbtest::TempRoot root;
  std::shared_ptr<tessaro_lib::database::DbPool> pool;
  SummarySources sources;
  std::shared_ptr<DiagnosticsState> state = std::make_shared<DiagnosticsState>();
  fs::path outside;
  void SetUp() override {
    pool = dbtest::start(dbtest::options_for(root.path()));
    ASSERT_TRUE(pool);
    // The lambda holds its own reference to the pool, so a copy of the sources keeps the pool
    // alive.
    sources.connection = [p = pool] { return p->get(); };
    state->redaction_key = test_key();
    // A sibling of the root, so that links to it really leave the runtime directory. It needs its
    // own removal in TearDown.
    outside = root.path().parent_path() / (root.path().filename().string() + "-outside");
    fs::create_directories(outside);
  }
  void TearDown() override { fs::remove_all(outside); }
  // A failed ASSERT leaves only this helper, so the test that called it continues.
  void exec(const std::string& q) {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    auto r = c->get().execute_batch(q);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error();
  }
  fs::path logs() const { return root.path() / "diagnostics" / "logs"; }
  fs::path crashes() const { return root.path() / "diagnostics" / "crash-reports"; }
};

TEST_F(Privacy, FiftySecretsAtTheirSourcesReachNoFileOfTheBundle) {
  std::vector<std::string> secrets;
  // Makes a secret and records it in one step, so none can be planted without being looked for
  // later. The text after the number keeps one secret from being part of another:
  // "qz1vornixsecretb" does not occur in "qz10vornixsecretk".
  auto s = [&](int n) {
    std::string v = "qz" + std::to_string(n) + "vornixsecret" + std::string(1, static_cast<char>('a' + n % 26));
    secrets.push_back(v);
    return v;
  };
  // Folders, file names, searches and settings in the database.
  for (int i = 0; i < 4; ++i)
    exec("INSERT INTO scan_directories (id, path, enabled) VALUES (" + std::to_string(i + 1) + ", '/home/ann/" + s(i) +
         "', 1);");
  for (int i = 4; i < 10; ++i) {
    // The name goes into both the path and the filename column, so one secret covers two places.
    const std::string name = s(i) + ".docx";
    exec("INSERT INTO files (path, filename, extension, file_hash, created_at, modified_at, accessed_at) VALUES "
         "('/home/ann/" + name + "', '" + name + "', 'docx', 'h', 1, 1, 1);");
  }
  for (int i = 10; i < 14; ++i)
    exec("INSERT INTO search_history (query, last_searched_at) VALUES ('" + s(i) + "', 1);");
  for (int i = 14; i < 17; ++i)
    exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('test.k" + std::to_string(i) + "', '" + s(i) + "');");
  // The main log.
  append(root.path() / "logs" / "vornix.log", "opened /home/ann/" + s(17) + " for " + s(18) + "\n");
  // The structured event log, in every form redaction hides.
  const fs::path day = logs() / "diagnostics-2026-01-01-0001.jsonl";
  std::vector<std::string> ids;
  // The id is added to a copy of the record and kept in ids. The bundle must still contain it,
  // otherwise dropping whole lines would pass as redaction.
  auto line = [&](json v) {
    const std::string id = "line-" + std::to_string(ids.size());
    v["id"] = id;
    ids.push_back(id);
    append(day, v.dump() + "\n");
  };
  line({{"message", "failed on C:\\Users\\ann\\" + s(19) + ".txt"}});
  line({{"message", "failed on /srv/" + s(20)}});
  line({{"message", "query=" + s(21)}});
  line({{"message", "could not open \"" + s(22) + "\""}});
  line({{"message", "sent to " + s(23) + "@example.org"}});
  line({{"message", "Authorization: Bearer " + s(24)}});
  line({{"message", "basic " + s(25)}});
  line({{"message", "token=" + s(26)}});
  line({{"message", "access_token: " + s(27)}});
  line({{"message", "refresh_token=" + s(28)}});
  line({{"message", "api_key=" + s(29)}});
  line({{"message", "secret: " + s(30)}});
  line({{"message", "password=" + s(31)}});
  line({{"message", "cookie: sid=" + s(32)}});
  // These values look like ordinary words. Only the names of their members tell that they are
  // secret.
  line({{"context", {{"session_token", s(33)}, {"client_secret", s(34)}, {"db_password", s(35)}}}});
  line({{"context", {{"authorization", s(36)}, {"cookie_jar", s(37)}, {"credential", s(38)}, {"email", s(39)}}}});
  // Here the secrets are in the member names, which have to be replaced as well as values.
  line({{"context", {{s(40) + " folder", 1}, {"/home/" + s(41), 2}}}});
  line({{"context", {{"file_path", "/home/ann/" + s(42)}, {"search_text", s(43)}}}});
  // This line has no id, because it is not JSON and is expected to appear as a malformed record
  // instead.
  append(day, "not json " + s(44) + "\n");
  // Crash reports.
  fs::create_directories(crashes());
  // Member names ending in "_redacted" give no exemption: a path and a password planted there must
  // be hidden again on the way into the bundle.
  append(crashes() / "crash-a1.json",
         json{{"created_at", 5}, {"panic_message_redacted", "index out of range at /home/ann/" + s(45)},
              {"backtrace_redacted", "password=" + s(46)}}
             .dump());
  // This report does not parse, so it tests the redaction of raw text.
  append(crashes() / "crash-a2.json", "garbage \"" + s(47) + "\" {");
  // Links to outside files are never read.
  append(outside / "outside.jsonl", json{{"message", s(48)}, {"id", "outside"}}.dump() + "\n");
  // The link has the name of a regular day log, so only its being a link can keep it out.
  fs::create_symlink(outside / "outside.jsonl", logs() / "diagnostics-2026-01-02-0001.jsonl");
  // Reuses the secret of the linked log, number 48, so the total still comes to 50.
  append(outside / "crash-out.json", json{{"created_at", 9}, {"note", secrets.back()}}.dump());
  fs::create_symlink(outside / "crash-out.json", crashes() / "crash-b1.json");
  const std::string reason = "user said: reason /home/ann/" + s(49);
  // Guards the numbering 0 to 49: a forgotten or repeated call of s would show up here.
  ASSERT_EQ(secrets.size(), 50u);

  // Each secret is where it was planted.
  std::string sources_text = slurp(root.path() / "logs" / "vornix.log") + slurp(day) + all_bytes_below(crashes()) +
                             slurp(outside / "outside.jsonl") + slurp(outside / "crash-out.json");
  {
    // Without this look at the sources, a secret that was never stored would pass the later checks
    // unnoticed.
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    for (const char* q : {"SELECT path FROM scan_directories", "SELECT path FROM files", "SELECT query FROM search_history",
                          "SELECT value FROM settings"}) {
      auto st = c->get().prepare(q);
      ASSERT_TRUE(st.ok());
      while (st->step().value_or(false)) sources_text += st->get_text(0).value_or("") + "\n";
    }
  }
  // The reason is passed as an argument and stored nowhere beforehand, so it is added by hand.
  sources_text += reason;
  for (const auto& secret : secrets) EXPECT_NE(sources_text.find(secret), std::string::npos) << secret;

  auto built = build_diagnostic_bundle(collect_context(root.path(), state, sources), reason);
  ASSERT_TRUE(built.ok()) << built.error();
  const std::string bundle = all_bytes_below(*built);
  for (const auto& secret : secrets) EXPECT_EQ(bundle.find(secret), std::string::npos) << secret;

  const std::string log = slurp(*built / "diagnostics.log");
  // The records themselves have to survive; only the secrets in them may go.
  for (const auto& id : ids) EXPECT_NE(log.find("\"id\":\"" + id + "\""), std::string::npos) << id;
  EXPECT_EQ(log.find("\"outside\""), std::string::npos);
  EXPECT_NE(log.find("malformed_diagnostic_record"), std::string::npos);
  EXPECT_FALSE(fs::exists(*built / "crash-reports" / "crash-b1.json"));
  EXPECT_TRUE(fs::exists(*built / "crash-reports" / "crash-a1.json"));
  EXPECT_EQ(json::parse(slurp(*built / "crash-reports" / "crash-a2.json"))["status"], "unparseable");

  // The feedback archive made from the same sources, unpacked.
  tessaro_lib::diagnostics::feedback_export::ArchiveSources archive_sources;
  // The archive reads the same database as the bundle, so the same 50 secrets are at stake.
  archive_sources.summaries = sources;
  auto prepared = tessaro_lib::diagnostics::feedback_export::prepare_archive_in(root.path(), state, archive_sources,
                                                                                unix_time_secs());
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  const std::string zipped =
      slurp(root.path() / "diagnostics" / "feedback-prepared" / prepared->artifact_id / "diagnostics.zip");
  // The archive has to be unpacked first: in compressed bytes a leaked secret would not be found
  // by a plain search.
  auto archive = tessaro_lib::scanner::parsers::zip::Archive::open(tessaro_lib::scanner::parsers::zip::memory_source(zipped));
  ASSERT_TRUE(archive.ok());
  std::string unpacked;
  for (size_t i = 0; i < (*archive)->size(); ++i) unpacked += *(*archive)->read_entry(i, 64 << 20);
  EXPECT_GT((*archive)->size(), 12u);
  for (const auto& secret : secrets) EXPECT_EQ(unpacked.find(secret), std::string::npos) << secret;

  // Owner only.
  struct stat st {};
  ASSERT_EQ(::stat(built->c_str(), &st), 0);
  // Directory and files are open to their owner alone, whatever the contents.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*built / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Privacy, DeepDocumentsFifosAndHugeLinesStillGiveACompleteBundle) {
  // One line of 200000 brackets, then a good one. The first must become a marker without
  // exhausting the stack, and the second must still be read.
  append(logs() / "diagnostics-2026-01-01-0001.jsonl",
         std::string(100000, '[') + std::string(100000, ']') + "\n{\"id\":\"after\"}\n");
  fs::create_directories(crashes());
  // About 300 kB, so this stays below the report limit and fails on its syntax and depth, which
  // gives "unparseable".
  append(crashes() / "crash-deep.json", std::string(150000, '{') + "\"a\":1" + std::string(150000, '}'));
  // Deep and full of quoted names: every one of them is a match of the quoted-text pass.
  std::string keyed;
  for (int i = 0; i < 150000; ++i) keyed += "{\"a\":";
  // 150000 times 5 bytes plus the closing part make 900001 bytes. That is above the 524288 limit,
  // so the status is "truncated" and not "unparseable".
  append(crashes() / "crash-keyed.json", keyed + "1" + std::string(150000, '}'));
  // Opening a fifo for reading normally blocks until a writer appears, so a bundle that opened one
  // of these would hang. The names fit the log and report patterns, which leaves only the file
  // type to reject them.
  ASSERT_EQ(::mkfifo((logs() / "diagnostics-2026-01-03-0001.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((crashes() / "crash-fifo.json").c_str(), 0600), 0);
  auto built = build_diagnostic_bundle(collect_context(root.path(), state, sources), "manual");
  ASSERT_TRUE(built.ok()) << built.error();
  const json manifest = json::parse(slurp(*built / "manifest.json"));
  EXPECT_EQ(manifest["status"], "ok");
  EXPECT_EQ(manifest["files"].size(), 11u);
  // An exact comparison also shows that the fifo added no line of its own.
  EXPECT_EQ(slurp(*built / "diagnostics.log"),
            "{\"reason\":\"malformed_diagnostic_record\",\"status\":\"unavailable\"}\n{\"id\":\"after\"}\n");
  EXPECT_EQ(json::parse(slurp(*built / "crash-reports" / "crash-deep.json"))["status"], "unparseable");
  EXPECT_EQ(json::parse(slurp(*built / "crash-reports" / "crash-keyed.json"))["status"], "truncated");
  EXPECT_FALSE(fs::exists(*built / "crash-reports" / "crash-fifo.json"));
}

TEST(LogTail, OnlyTheEndOfALargeFileIsReadAndALineCutByTheWindowStopsTheWalk) {
  dbtest::TempRoot root;
  const fs::path logs = root.path() / "diagnostics" / "logs";
  // 3 MiB of short lines: the tail keeps whole lines of the last 2 MiB only.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "{\"n\":" + std::to_string(i) + "}\n";
  append(logs / "a.jsonl", big);
  auto tail = read_log_tail(root.path());
  ASSERT_TRUE(tail.has_value());
  EXPECT_LE(tail->size(), kLogTailBytes);
  // A line here has at most 13 bytes, so dropping the one cut by the window costs far less than
  // the 32 allowed.
  EXPECT_GT(tail->size(), kLogTailBytes - 32);
  // The tail must equal the end of the file byte for byte, with nothing reordered or rewritten.
  EXPECT_EQ(big.compare(big.size() - tail->size(), tail->size(), *tail), 0);
  // A newest line longer than the budget alone: the marker, nothing older.
  append(logs / "b.jsonl", std::string(kLogTailBytes + 10, 'x') + "\r\n");
  // A modification time far ahead makes b.jsonl the newest file even when both were written within
  // one clock tick. The access time is left as it is.
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs / "b.jsonl").c_str(), times, 0), 0);
  // The whole lines of a.jsonl would fit the budget, but the walk ends at the oversized line and
  // does not go on to older files.
  EXPECT_EQ(read_log_tail(root.path()), std::string(kLogTailLineTooLarge) + "\n");
}

}  // namespace privacy_test
