// A signed-in account with a saved grant over a real folder, an access session whose peer has
// proved its identity, the service answering that session's re-fetch, and the session context
// the workers and the download task read.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "mobile_session/workers.h"
#include "platform/file_identity.h"
#include "tests/mobile_access/phone_fixture.h"

namespace session_fixture {

namespace tl = tessaro_lib;
namespace fs = std::filesystem;

class SessionTest : public phone_fixture::PhoneAccessTest {
 protected:
  void SetUp() override {
    PhoneAccessTest::SetUp();
    sign_in("u-1");
    // The process id keeps test processes running side by side out of each other's folder.
    // Removing the tree first clears what an aborted run with the same id may have left.
    top_ = fs::temp_directory_path() / ("vx-session-" + std::to_string(::getpid()));
    fs::remove_all(top_);
    root_ = (top_ / "Docs").string();
    fs::create_directories(root_);
    vx_test::pooled_exec("DELETE FROM file_fts_tasks; DELETE FROM files; DELETE FROM scan_directories");
    vx_test::pooled_exec("INSERT INTO scan_directories (id, path, enabled) VALUES (1, ?, 1)", {root_});
    // Directory id 1 and its path have to agree with the row inserted above; add() files its rows
    // under the same id.
    grant_ = grant_of("u-1", {{1, root_}});
    ASSERT_TRUE(tl::mobile_access::save_grant(*pa_, grant_).ok());

    session_.id = "s-1";
    session_.user_id = "u-1";
    session_.computer_id = "d-1";
    session_.viewer_device_id = "v-1";
    session_.connection_id = "c-1";
    session_.offer_sdp = "offer";
    session_.answer_sdp = "answer";
    {
      // The peer's state is shared and has its own mutex. The binding is computed from session_,
      // so the ids and descriptions have to be filled in before this block. The generation is the
      // one of this moment; a later identity change leaves it behind.
      std::lock_guard g(session_.peer->mu);
      session_.peer->authenticated = true;
      session_.peer->binding = tl::mobile_runtime::peer_binding_of(session_);
      session_.peer->trust_generation = acc_->identity_generation();
    }
    http_->handler = [this](const tl::platform::fake::RecordedRequest& r) {
      // Counts each request, also those answered with 404. The body is built from fetched_ at the
      // time of the request, so a test can change the service's view of the session between two
      // fetches.
      ++fetches_;
      tl::platform::fake::ScriptedAnswer a;
      a.response.status = 200;
      if (r.url.ends_with("/v1/mobile/access-sessions/s-1"))
        a.response.body = nlohmann::json{{"ok", true}, {"data", fetched_}}.dump();
      else
        a.response.status = 404;
      return a;
    };
  }
  void TearDown() override { fs::remove_all(top_); }

  // A file of the folder, with its row.
  std::int64_t add(const std::string& name, const std::string& content) {
    const std::string path = root_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the row that describes it exists.
    std::ofstream(path, std::ios::binary) << content;
    vx_test::pooled_exec(
        "INSERT INTO files (path, filename, extension, size, file_hash, created_at, modified_at, accessed_at, managed_dir_id) "
        "VALUES (?, ?, 'txt', ?, 'h', 0, 7, 0, 1)",
        {path, name, static_cast<std::int64_t>(content.size())});
    auto c = tl::database::get_connection();
    return *tl::support::sqlite::query_i64(c->get(), "SELECT id FROM files WHERE path = ?", {path});
  }

  // The file's text is committed to the index and searchable.
  static void mark_indexed(std::int64_t id) {
    // Both versions are taken from the file's current row, so the index entry describes exactly
    // that state. An id without a row inserts nothing.
    vx_test::pooled_exec(
        "INSERT OR REPLACE INTO file_fts_tasks (file_id, dir_id, hash, updated_at, status, observed_file_state_version, "
        "metadata_visible_at, metadata_visible_state_version) "
        "SELECT id, 1, 'h', 0, 'done', state_version, 1, state_version FROM files WHERE id = ?",
        {id});
  }

  tl::mobile_session::SessionContext context(tl::mobile_session::PhoneBackends backends = {}) {
    tl::mobile_session::SessionContext c;
    c.account = acc_;
    c.session = session_;
    // Reads trusted_ at each call, so a test can withdraw trust after the context was handed out.
    // It holds a pointer to the fixture, so the context must not outlive the test.
    c.still_trusted = [this](const tl::mobile_runtime::PeerAuthentication&, const tl::records::Grant&) {
      if (!trusted_.load()) return tl::support::Status(tl::support::err("MOBILE_TRUST_REQUIRED|local trust required"));
      return tl::support::Status();
    };
    c.backends = std::make_shared<const tl::mobile_session::PhoneBackends>(std::move(backends));
    c.runtime = runtime_;
    c.clock = clock_;
    return c;
  }

  fs::path top_;
  std::string root_;
  tl::records::Grant grant_;
  tl::mobile_runtime::Session session_;
  // Repeats the values SetUp gives session_. Change the two together, or the re-fetched session no
  // longer matches the one being served.
  nlohmann::json fetched_ = {{"id", "s-1"},           {"user_id", "u-1"},         {"computer_id", "d-1"},
                             {"viewer_device_id", "v-1"}, {"connection_id", "c-1"}, {"offer_sdp", "offer"},
                             {"answer_sdp", "answer"}};
  std::atomic<int> fetches_{0};
  std::atomic<bool> trusted_{true};
  std::shared_ptr<tl::support::Runtime> runtime_ = std::make_shared<tl::support::Runtime>();
  std::shared_ptr<tl::platform::FileIdentitySource> files_ = tl::platform::make_linux_file_identity_source();
};

}  // namespace session_fixture
