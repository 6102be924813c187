#include "commands/diagnostic_cmds.h"

#include "commands/dispatch.h"
#include "coordinator/install.h"
#include "diagnostics/bundle.h"
#include "diagnostics/feedback_export.h"
#include "database/locations.h"
#include "auth/ids.h"
#include "commands/inputs.h"
#include "feedback/images.h"
#include "feedback/submit.h"
#include "platform/user_registry.h"
#include "fts_engine/actor_status_json.h"
#include "fts_engine/engine.h"
#include "fts_queue/fts_queue.h"
#include "scanner/busy_writes.h"
#include "scanner/indexer/daemon.h"
#include "scanner/watcher/watcher.h"

namespace tessaro_lib::commands::diagnostic_cmds {

namespace {

// The running program as the summaries see it: each service from the managed state, a missing one
// reads as not running.
diagnostics::SummarySources summary_sources(platform::Shell& app, const diagnostics::RedactionKey& key) {
  diagnostics::SummarySources s;
  auto fts = app.service<fts_engine::FtsEngineHandle>();
  auto runtime = app.service<scanner::indexer::FtsRuntime>();
  s.fts_runtime = [fts, runtime] {
    diagnostics::FtsRuntimeFigures f;
    f.running = runtime && runtime->daemon_running.load();
    f.paused_count = scanner::sqlite_retry::fts_daemon_pause_depth();
    f.index_available = fts && fts->ready();
    f.actor_healthy = !f.index_available || fts->status()->healthy();
    f.actor_recovery_paused =
        runtime && static_cast<std::uint64_t>(fts_queue::unix_now()) < runtime->claims_paused_until();
    if (f.index_available)
      if (const auto at = fts->status()->last_commit_at_secs.load(); at > 0)
        f.last_commit_at_secs = static_cast<std::uint64_t>(at);
    return f;
  };
  if (fts && fts->ready())
    s.fts_writer_debug = [fts, key] {
      return fts_engine::write_actor_status(fts->status()->snapshot(fts->channel_len()),
                                            [key](const std::string& tail) { return diagnostics::keyed_hash(key, tail); });
    };
  if (auto watcher = app.service<scanner::watcher::WatcherManager>())
    s.watcher = [watcher]() -> std::optional<diagnostics::WatcherRuntimeFigures> { return watcher->runtime_figures(); };
  if (auto coordinator = coordinator::installed_coordinator(app))
    s.active_scan_jobs = [coordinator] { return static_cast<std::uint64_t>(coordinator->active_jobs().size()); };
  return s;
}

}  // namespace

support::Status bind_diagnostic_commands() {
  // Synchronous: the answer waits until the bundle is complete; the builder logs its own warnings.
  VX_TRY(bind_sync("create_diagnostic_bundle", [](Call& c) -> support::Result<Answer> {
    const auto key = diagnostics::diagnostics_state()->redaction_key;
    VX_TRY_ASSIGN(auto path, diagnostics::create_bundle(c.get_string("reason"), summary_sources(c.app(), key)));
    return Answer(diagnostics::to_valid_utf8(path.string()));
  }));
  VX_TRY(bind_sync("prepare_feedback_diagnostics", [](Call& c) -> support::Result<Answer> {
    namespace fe = diagnostics::feedback_export;
    fe::ArchiveSources sources;
    sources.summaries = summary_sources(c.app(), diagnostics::diagnostics_state()->redaction_key);
    sources.registry = c.app().service<platform::UserRegistry>();
    VX_TRY_ASSIGN(auto r, fe::prepare_archive(sources));
    Answer a;
    a["artifactId"] = r.artifact_id;
    a["zipBytes"] = r.zip_bytes;
    a["zipSha256"] = r.zip_sha256;
    a["expiresAt"] = r.expires_at;
    return a;
  }));
  VX_TRY(bind_sync("release_feedback_diagnostics", [](Call& c) -> support::Result<Answer> {
    VX_TRY(diagnostics::feedback_export::release_artifact_in(
        database::current_locations().diagnostics_dir / "feedback-prepared", c.get_string("artifactId")));
    return Answer(nullptr);
  }));
  // Staging and release run one at a time, on the command's thread (the images lock).
  VX_TRY(bind_sync("stage_feedback_image", [](Call& c) -> support::Result<Answer> {
    VX_TRY_ASSIGN(auto r, feedback::prepare_image(c.raw_bytes(), c.raw_body(), c.headers()));
    return Answer::parse(feedback::PreparedFeedbackImage_to_json(r));
  }));
  VX_TRY(bind_sync("release_feedback_image", [](Call& c) -> support::Result<Answer> {
    VX_TRY(feedback::release_image_in(database::current_locations().runtime_root, c.get_string("artifactId")));
    return Answer(nullptr);
  }));
  // Its own task: the upload may take up to two minutes.
  VX_TRY(bind_async("submit_feedback", [](Call& c) -> support::Result<Answer> {
    VX_TRY_ASSIGN(auto in, read_input<records::FeedbackSubmitInput>(c, "input"));
    VX_TRY_ASSIGN(auto acc, c.service<auth::Account>());
    const std::string channel = c.get_string("progress").substr(std::string_view("__CHANNEL__:").size());
    feedback::SubmitDeps deps;
    deps.http = &acc->http();
    deps.credentials = [acc] { return auth::run_credential_operation(*acc); };
    deps.signed_out_base_url = [acc] { return auth::server_base_url(auth::service_base_url(*acc)); };
    deps.device_descriptor = [] { return auth::device_descriptor(); };
    deps.answered = [acc](const auth::CachedAccessToken& used, int status) { acc->invalidate_on_unauthorized(used, status); };
    deps.progress = [app = &c.app(), window = c.window(), channel](const std::string& json) {
      (void)app->post_channel(window, channel, json);
    };
    VX_TRY_ASSIGN(auto r, feedback::submit(in, deps));
    return written_answer(support::json::write(r));
  }));
  return {};
}

}  // namespace tessaro_lib::commands::diagnostic_cmds
