/*
 * Runs recognition as repeated ticks over a pool of loaded workers. Under tick_mu_, tick calls
 * dispatch, which drains inbox_, settles the results, lets files leave and hands out new units,
 * and then reclaim_idle. Model loading and recognition run on detached threads that report back
 * through post, so files_ and resident_ need no lock of their own beyond tick_mu_. State shared
 * with outside callers sits behind mu_, which is not recursive; where both are held, tick_mu_ is
 * taken first.
 */
#include "ocr/runtime/runtime.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ocr/error.h"
#include "ocr/runtime/ocr_progress.h"
#include "ocr/store.h"
#include "ocr/timing/timing.h"
#include "records/ocr.h"
#include "support/log.h"

namespace tessaro_lib::ocr::runtime {
namespace {

constexpr const char* kPool = "tessaro_lib::ocr::pool";
constexpr const char* kRuntime = "tessaro_lib::ocr::runtime";

class EngineWorker final : public Worker {
 public:
  explicit EngineWorker(std::unique_ptr<paddle::PaddleEngine> e) : engine_(std::move(e)) {}
  support::Result<paddle::RecognizeOutcome> recognize(const image::RgbImage& img,
                                                     const support::CancellationToken& cancel) override {
    return engine_->recognize(img, cancel);
  }
  bool is_usable() override { return engine_->is_usable(); }
  bool prefer_to_keep() override { return engine_->prefer_to_keep(); }

 private:
  std::unique_ptr<paddle::PaddleEngine> engine_;
};

}  // namespace

WorkerFactory engine_worker_factory(std::filesystem::path models_root, std::uint64_t threads,
                                    std::shared_ptr<acceleration::AccelerationChoice> choice,
                                    std::function<acceleration::Preference()> preference) {
  // The captures are held by value because the runtime calls this on a detached thread, once per
  // worker start-up. The preference is therefore asked for anew each time.
  return [root = std::move(models_root), threads, choice, preference](const support::CancellationToken& cancel)
             -> support::Result<std::shared_ptr<Worker>> {
    VX_TRY_ASSIGN(auto dir, paddle::model_directory(root));
    VX_TRY_ASSIGN(auto manifest, records::read_builtin_model_manifest());
    // The GPU detector is a Windows facility: a selected adapter still gets no GPU factory here,
    // so every engine detects on a CPU detector of its own.
    if (choice)
      VX_TRY(choice->choose(preference ? preference() : acceleration::Preference::Auto, cancel));
    VX_TRY_ASSIGN(auto engine, paddle::PaddleEngine::load_with(manifest, dir, threads, cancel));
    return std::shared_ptr<Worker>(std::make_shared<EngineWorker>(std::move(engine)));
  };
}


const char* idle_policy_text(IdlePolicy p) { return p == IdlePolicy::KeepPartial ? "keep_partial" : "unload"; }

// The first call gives 100 ms even without work. Further idle calls double it: 200, 400 and so on
// up to 25600, after which 51200 is cut to 30000.
std::chrono::milliseconds Backoff::next(bool worked) {
  using std::chrono::milliseconds;
  if (worked || current_.count() == 0)
    current_ = milliseconds(100);
  else
    current_ = std::min(current_ * 2, milliseconds(30000));
  return current_;
}

// Loading outranks whatever is resident. The light state needs the partial flag and each count
// below 2: with the flag set, {1, 1, 0} is light and {2, 1, 0} is full.
std::string resource_state(bool loading, bool partial, const std::array<std::uint64_t, 3>& resident,
                           std::uint64_t workers_ever_loaded) {
  if (loading) return "loading";
  if (resident[0] || resident[1] || resident[2]) {
    const bool light = partial && resident[0] < 2 && resident[1] < 2 && resident[2] < 2;
    return light ? "resident_light" : "resident_full";
  }
  return workers_ever_loaded ? "unloaded" : "never_loaded";
}

std::string status_to_json(const StatusRecord& s) {
  // The ordered type keeps insertion order, so the order of these assignments is the order of the
  // keys in the output.
  nlohmann::ordered_json j;
  j["idle_policy"] = idle_policy_text(s.idle_policy);
  j["resource_state"] = s.resource_state;
  j["resident_workers"] = s.resident_workers;
  j["detector_resident"] = s.detector_resident;
  j["acceleration"] = nlohmann::ordered_json::parse(s.acceleration_json, nullptr, false);
  j["enabled"] = s.enabled;
  j["phase"] = s.phase;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["active_file"] = s.active_file ? nlohmann::ordered_json(*s.active_file) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

OcrRuntime::OcrRuntime(std::shared_ptr<WorkStore> store, WorkerFactory factory, RuntimeSettings settings,
                       std::function<Clock::time_point()> now,
                       std::shared_ptr<acceleration::AccelerationChoice> acceleration)
    : store_(std::move(store)),
      factory_(std::move(factory)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      acceleration_(std::move(acceleration)),
      settings_(std::move(settings)) {}

OcrRuntime::~OcrRuntime() { shutdown(); }

void OcrRuntime::start() {
  std::lock_guard g(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  scheduler_ = std::thread([this] { scheduler_loop(); });
}

// The order matters: stop and cancel first, let the scheduler drain, wait for the remaining tasks,
// and only then empty the files. A repeated call returns early once there is no thread left to
// join.
void OcrRuntime::shutdown() {
  {
    std::lock_guard g(mu_);
    if (stopping_ && !scheduler_.joinable()) return;
    stopping_ = true;
    root_.cancel();
  }
  notify_work_available();
  if (scheduler_.joinable()) scheduler_.join();
  // Without a scheduler (tests), settle here what is still running.
  wait_for_tasks();
  {
    std::lock_guard t(tick_mu_);
    // Results posted after the scheduler's last tick are still in inbox_, and this final pass
    // settles them. Its error is ignored, and the files are released either way.
    bool worked = false;
    (void)dispatch(worked);
    release_all_workers();
    for (const auto& f : files_) {
      active_.remove(f.file.file_id);
      store_->release_file(f.file);
    }
    files_.clear();
  }
  store_->clear_cache();
}

void OcrRuntime::wait_for_tasks() {
  std::unique_lock g(mu_);
  tasks_cv_.wait(g, [&] { return running_tasks_ == 0; });
}

void OcrRuntime::set_settings(RuntimeSettings s) {
  {
    std::lock_guard g(mu_);
    // An empty callback means keep the current one, so a caller that changes only numbers does not
    // lose the hooks. It also means that a hook cannot be removed through this method.
    if (!s.is_busy_text) s.is_busy_text = settings_.is_busy_text;
    if (!s.fts_paused) s.fts_paused = settings_.fts_paused;
    if (s.image_concurrency != settings_.image_concurrency) last_error_.reset();
    settings_ = std::move(s);
  }
  notify_work_available();
}

RuntimeSettings OcrRuntime::settings() {
  std::lock_guard g(mu_);
  return settings_;
}

ResourceSnapshot OcrRuntime::set_image_concurrency(std::uint32_t n) {
  {
    std::lock_guard g(mu_);
    settings_.image_concurrency = n;
    // A start-up failure is recorded only if its generation is still current. A load begun under
    // generation 3 that fails after this call has raised it to 4 leaves no error behind.
    ++generation_;
    last_error_.reset();
  }
  notify_work_available();
  return resource_snapshot();
}

ResourceSnapshot OcrRuntime::resource_snapshot() {
  std::lock_guard g(mu_);
  return {generation_, settings_.image_concurrency, adjusting_, last_error_.has_value()};
}

// Must be called without mu_. The is_busy_text callback runs under that lock, so it must not call
// back into the runtime. A busy text changes only the phase; any other text sets stop_error_,
// which blocks dispatching until restart or clear_stop_error.
void OcrRuntime::report_error(const std::string& text) {
  std::lock_guard g(mu_);
  if (settings_.is_busy_text && settings_.is_busy_text(text)) {
    VX_WARN(kRuntime, "[OCR] SQLite contention; retaining work for retry: {}", text);
    phase_ = "waiting";
    return;
  }
  VX_ERROR(kRuntime, "[OCR] Runtime stopped: {}", text);
  stop_error_ = text;
  phase_ = "failed";
  store_->clear_cache();
}

void OcrRuntime::scheduler_loop() {
  Backoff backoff;
  while (true) {
    bool stopping;
    {
      std::lock_guard g(mu_);
      // Read before the tick, so that the loop can end only after a whole tick that began with the
      // stop already visible.
      stopping = stopping_;
    }
    auto r = tick();
    if (!r) report_error(r.error());
    if (stopping) {
      std::lock_guard g(mu_);
      // loading_ is cleared when dispatch reads the start-up message, not when the thread posts
      // it, so the loop goes on until that message has been handled.
      if (running_tasks_ == 0 && !loading_) break;
    }
    auto wait = backoff.next(r.ok() && *r);
    {
      // The idle reclaim must happen on time even when nothing else wakes the scheduler.
      std::lock_guard t(tick_mu_);
      if (idle_since_ && !resident_.empty()) {
        auto due = *idle_since_ + kIdleReclaimAfter - now_();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due) + std::chrono::milliseconds(1);
        wait = std::clamp(ms, std::chrono::milliseconds(1), wait);
      }
    }
    if (auto expiry = store_->parked_expiry_in()) wait = std::clamp(*expiry, std::chrono::milliseconds(1), wait);
    // A true return replaces the back-off with a new one, so the next wait starts at 100 ms again.
    // While stopping, the loop polls every 20 ms for the last tasks.
    if (wait_for_work(stopping ? std::chrono::milliseconds(20) : wait)) backoff = Backoff();
  }
}

void OcrRuntime::post(Message m) {
  {
    std::lock_guard g(mu_);
    // The message is queued and the count lowered under one lock. Whoever sees running_tasks_ at
    // zero will therefore find each finished task's message already in inbox_.
    inbox_.push_back(std::move(m));
    --running_tasks_;
  }
  tasks_cv_.notify_all();
  notify_work_available();
}

// The count goes up before the thread exists, so a quick body cannot lower it first. The body must
// call post exactly once: without it wait_for_tasks never returns, and a second call would take
// the unsigned count too low.
void OcrRuntime::spawn(std::function<void()> body) {
  {
    std::lock_guard g(mu_);
    ++running_tasks_;
  }
  std::thread(std::move(body)).detach();
}

// Drops only the workers at rest in the pool. One lent to a task stays alive through the task's
// own pointer, and dispatch decides about it when it returns.
void OcrRuntime::release_all_workers() { resident_.clear(); }

// The pointer refers into files_ and is void once a file is added or erased.
OcrRuntime::InflightFile* OcrRuntime::find_file(std::int64_t id) {
  for (auto& f : files_)
    if (f.file.file_id == id) return &f;
  return nullptr;
}

support::Result<bool> OcrRuntime::tick() {
  std::lock_guard t(tick_mu_);
  bool worked = false;
  auto r = dispatch(worked);
  // Runs even when dispatch failed; the error is returned only after the idle clock and the
  // published values are up to date. That is why worked is an out parameter: progress made before
  // the error still counts.
  reclaim_idle(worked);
  {
    std::lock_guard g(mu_);
    // Copied out under mu_ so that status can read it without waiting for a tick in progress.
    first_live_file_.reset();
    for (const auto& f : files_)
      if (!f.token.is_cancelled()) {
        first_live_file_ = f.file.file_id;
        break;
      }
    max_tasks_ = std::max(max_tasks_, in_flight_tasks_);
  }
  if (!r) return std::move(r).take_error();
  return worked;
}

// Call with tick_mu_ held and mu_ free. Finished work is settled before anything can end the pass
// early, so results are stored even while recognition is off, paused or stopped by an error.
support::Result<bool> OcrRuntime::dispatch(bool& worked) {
  std::deque<Message> inbox;
  support::CancellationToken root;
  bool stopping;
  RuntimeSettings settings;
  {
    std::lock_guard g(mu_);
    inbox.swap(inbox_);
    root = root_;
    stopping = stopping_;
    settings = settings_;
  }
  // Puts the failing message and those after it in front of any that arrived meanwhile, which
  // keeps their order for the next tick.
  auto put_back = [&](std::deque<Message>::iterator from) {
    std::lock_guard g(mu_);
    inbox_.insert(inbox_.begin(), std::make_move_iterator(from), std::make_move_iterator(inbox.end()));
  };
  for (auto it = inbox.begin(); it != inbox.end(); ++it) {
    worked = true;
    Message& m = *it;
    if (m.worker_ready) {
      std::lock_guard g(mu_);
      loading_ = false;
      // A worker that arrives after a cancel, stop or fatal error is not pooled, and a failure
      // arriving then is not recorded either.
      if (root.is_cancelled() || stopping || stop_error_) continue;
      if (m.worker.ok()) {
        resident_.push_back(*m.worker);
        ++workers_loaded_;
      } else {
        VX_WARN(kPool, "[OCR] Pool expansion failed: {}", m.worker.error());
        // After restart, a load running on the old token may still come back failed. Its older
        // generation keeps it from blocking the new run.
        if (generation_ == m.generation) last_error_ = m.worker.error();
      }
      continue;
    }
    // Copied rather than moved, because the message may be put back and must still carry its
    // worker.
    auto worker = *m.worker;
    // A result from a worker that is no longer usable is replaced by a cancellation, even if
    // recognition reported success.
    if (worker && !worker->is_usable()) m.result = OcrError::cancelled();
    InflightFile* f = find_file(m.file_id);
    if (!f) continue;  // cannot happen: a file leaves only when nothing of it is outstanding
    // A missing engine concerns every file, so all are cancelled and the pool is emptied. If the
    // file or the root was already cancelled, the error is only settled as that unit's result.
    if (!stopping && !m.result.ok() && error_kind(m.result.error_info()) == OcrErrorKind::EngineUnavailable &&
        !root.is_cancelled() && !f->token.is_cancelled()) {
      for (auto& x : files_) x.token.cancel();
      release_all_workers();
      report_error(m.result.error());
    }
    // Storing comes before the counters change. If it fails, the unit still counts as outstanding,
    // so its file cannot leave before the message is tried again.
    auto settled = store_->settle_unit(f->file, m.unit, m.result);
    if (!settled) {
      put_back(it);
      return std::move(settled).take_error();
    }
    // The store asked for the file to stop. Its other running units see the cancelled token, and
    // the file leaves once they have been settled.
    if (*settled) f->token.cancel();
    active_.count_stored_unit(f->file.file_id, f->file.file_version, f->file.processing_version, f->file.epoch,
                       m.result.ok() ? std::nullopt : std::optional<std::string>(m.result.error()));
    --f->outstanding;
    --in_flight_tasks_;
    bool keep;
    {
      std::lock_guard g(mu_);
      keep = !root.is_cancelled() && !stop_error_;
    }
    if (keep && worker && worker->is_usable()) resident_.push_back(std::move(worker));
  }

  auto pass = store_->run_pass();
  if (!pass) return std::move(pass).take_error();
  const bool on = pass->enabled && !stopping && !root.is_cancelled();
  {
    std::lock_guard g(mu_);
    enabled_ = pass->enabled;
  }
  if (!on) {
    for (auto& f : files_) f.token.cancel();
    release_all_workers();
  }
  const bool paused = settings.fts_paused && settings.fts_paused();
  // A file stays while units are running, or while it is live, not paused and has units left.
  // Otherwise a live file is finished and released, or parked if paused, even with no units left;
  // a cancelled one is released without being finished.
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->outstanding) {
      ++it;
      continue;
    }
    const bool live = !it->token.is_cancelled();
    if (!paused && live && it->next_unit != it->file.unit_sources.size()) {
      ++it;
      continue;
    }
    if (!paused && live) VX_TRY(store_->finish_file(it->file));
    active_.remove(it->file.file_id);
    if (paused && live) store_->park_file(it->file, it->next_unit);
    else store_->release_file(it->file);
    it = files_.erase(it);
    worked = true;
  }
  std::erase_if(resident_, [](const std::shared_ptr<Worker>& w) { return !w->is_usable(); });
  const std::size_t conc = settings.image_concurrency;
  // Resident and lent workers together stay within the concurrency. With 4 allowed and 3 running,
  // one may rest; with the limit lowered to 2 and 3 running, the test gives 0 where an unsigned
  // subtraction would wrap.
  const std::size_t room = conc > in_flight_tasks_ ? conc - in_flight_tasks_ : 0;
  if (resident_.size() > room) resident_.resize(room);

  auto end_tick = [&](const char* phase) -> support::Result<bool> {
    std::lock_guard g(mu_);
    // A held stop error keeps the phase at "failed"; later ticks must not overwrite it with an
    // ordinary one.
    if (phase_ != "failed" || !stop_error_) phase_ = phase;
    // The pool is changing size while a worker loads or more images run than the concurrency
    // allows (it was lowered); with recognition off it is not.
    adjusting_ = on && (loading_ || in_flight_tasks_ > conc);
    if (worked) notify_work_available();
    return worked;
  };
  if (!on) return end_tick(in_flight_tasks_ ? "waiting" : pass->phase.empty() ? "idle" : pass->phase.c_str());
  if (paused) return end_tick("waiting");
  {
    std::lock_guard g(mu_);
    // Either error ends the tick before new units are handed out. A failed start-up is therefore
    // not repeated on each tick, but waits for a restart or a concurrency change to clear it.
    if (stop_error_ || last_error_) {
      phase_ = stop_error_ ? phase_ : "waiting";
      adjusting_ = loading_ || in_flight_tasks_ > conc;
      return worked;
    }
  }

  bool waiting = false;
  // Each round hands out one unit, takes one file or ends the loop. Files are searched in the
  // order they were taken, so a later file gets workers only when the earlier ones have no unit
  // left to give.
  while (in_flight_tasks_ < conc) {
    InflightFile* next = nullptr;
    std::size_t unit = 0;
    for (auto& f : files_) {
      if (f.token.is_cancelled() || f.next_unit >= f.file.unit_sources.size()) continue;
      // Units that already have a result (a resumed file) are passed over.
      VX_TRY_ASSIGN(auto reserved, store_->reserve_next_unit(f.file, f.next_unit));
      if (!reserved) {
        // Moves the position to the end so that the next tick sees the file as complete and can
        // finish it.
        f.next_unit = f.file.unit_sources.size();
        worked = true;
        continue;
      }
      next = &f;
      unit = *reserved;
      break;
    }
    if (!next) {
      // At most as many files are in flight as images may run at once, counting cancelled files
      // that still wait for their last units.
      if (!pass->may_take || files_.size() >= conc) break;
      VX_TRY_ASSIGN(bool settled, store_->search_updates_settled());
      if (!settled) {
        waiting = true;
        break;
      }
      std::vector<std::int64_t> ids;
      // Cancelled files are listed too, so a file cannot be taken a second time while its old
      // tasks are still running.
      for (const auto& f : files_) ids.push_back(f.file.file_id);
      VX_TRY_ASSIGN(auto taken, store_->take_next_file(ids, root));
      if (!taken) break;
      // The record must exist first, because set_units changes only a record it finds.
      active_.add(taken->file_id, taken->file_version, taken->processing_version, taken->epoch);
      active_.set_units(taken->file_id, taken->file_version, taken->processing_version, taken->epoch,
                            taken->planned, taken->recognised, taken->failed);
      // Read out before the file is moved into files_.
      const std::size_t resume = taken->resume;
      files_.push_back({std::move(*taken), root.child(), resume});
      worked = true;
      continue;
    }
    if (resident_.empty()) {
      std::lock_guard g(mu_);
      // Only one worker loads at a time, and next_unit has not moved, so the unit is looked up
      // again later. With concurrency 2 and two long units, the first tick starts a load, the
      // second lends that worker to unit 0 and starts another load, and the third lends the new
      // one to unit 1.
      if (!loading_) {
        loading_ = true;
        const std::uint64_t gen = generation_;
        // Counted by hand because spawn would lock mu_, which is already held here.
        ++running_tasks_;
        std::thread([this, gen, token = root] {
          auto w = factory_(token);
          post(Message{true, std::move(w), gen, paddle::RecognizeOutcome{}, 0, 0});
        }).detach();
      }
      break;
    }
    auto worker = std::move(resident_.back());
    resident_.pop_back();
    next->next_unit = unit + 1;
    ++next->outstanding;
    ++in_flight_tasks_;
    idle_since_.reset();
    worked = true;
    // The unit's picture is decoded or rendered on the task too: a PDF page can take seconds.
    spawn([this, worker = std::move(worker), store = store_, file = next->file, token = next->token,
           unit]() mutable {
      auto scope = timing::begin_record_scope("image");
      timing::set_count("file_id", file.file_id);
      timing::set_count("file_version", file.file_version);
      timing::set_text("source_id", file.unit_sources[unit]);
      auto img = store->decode_unit(file, unit);
      // A picture that cannot be decoded becomes the unit's result without running the worker.
      // Both paths reach the single post below, which also brings the worker back.
      support::Result<paddle::RecognizeOutcome> r =
          img.ok() ? worker->recognize(*img, token) : support::Result<paddle::RecognizeOutcome>(img.error_info());
      timing::finish_scope(scope, r.ok() ? support::Status() : support::Status(r.error_info()));
      post(Message{false, std::move(worker), 0, std::move(r), file.file_id, unit});
    });
  }
  bool loading;
  {
    // Read again because the loop above may have started a load.
    std::lock_guard g(mu_);
    loading = loading_;
  }
  // Nothing running: the pass's phase, unless new files waited for the search updates.
  const char* idle = waiting ? "waiting" : pass->may_take || pass->phase.empty() ? "idle" : pass->phase.c_str();
  return end_tick(in_flight_tasks_ ? "recognizing" : loading ? "loading" : idle);
}

void OcrRuntime::reclaim_idle(bool worked) {
  bool loading;
  IdlePolicy policy;
  {
    std::lock_guard g(mu_);
    loading = loading_;
    policy = settings_.idle_policy;
  }
  if (in_flight_tasks_ || loading || !files_.empty()) {
    idle_since_.reset();
    return;
  }
  // A productive tick starts the idle clock if it is not running but does not reset one that is.
  // Only running tasks, a load or a file in flight reset it.
  if (worked || !idle_since_) {
    if (!idle_since_) idle_since_ = now_();
    return;
  }
  if (resident_.empty() || now_() - *idle_since_ < kIdleReclaimAfter) return;
  std::size_t released = 0, retained = 0;
  if (policy == IdlePolicy::Unload) {
    released = resident_.size();
    resident_.clear();
  } else {
    // Prefers a worker that asks to be kept and otherwise takes the first; the early return above
    // guarantees there is one.
    auto keep = std::find_if(resident_.begin(), resident_.end(), [](auto& w) { return w->prefer_to_keep(); });
    if (keep == resident_.end()) keep = resident_.begin();
    auto kept = *keep;
    released = resident_.size() - 1;
    resident_.assign(1, kept);
    retained = 1;
  }
  {
    std::lock_guard g(mu_);
    // The flag stays set when the pool grows again, which is why resource_state also looks at the
    // counts.
    partial_ = policy == IdlePolicy::KeepPartial && retained > 0;
  }
  if (released)
    VX_INFO(kPool, "[OCR] Idle resource reclaim: policy={}, released_workers={}, retained_workers={}", idle_policy_text(policy),
            released, retained);
}

void OcrRuntime::restart() {
  {
    std::lock_guard g(mu_);
    // Running tasks hold tokens from the old root, so they are cancelled there, while files taken
    // from now on descend from the new one. Both steps share one lock, so dispatch cannot pick up
    // the cancelled root in between.
    root_.cancel();
    root_ = support::CancellationToken();
    stop_error_.reset();
    last_error_.reset();
    ++generation_;
    if (phase_ == "failed") phase_ = "idle";
  }
  notify_work_available();
}

void OcrRuntime::clear_stop_error() {
  {
    std::lock_guard g(mu_);
    stop_error_.reset();
    if (phase_ == "failed") phase_ = "idle";
  }
  notify_work_available();
}

void OcrRuntime::set_acceleration(acceleration::Preference p) {
  {
    std::lock_guard g(mu_);
    // An unchanged preference must not cancel running work. The value kept here serves the status;
    // the worker factory receives only a token.
    if (p == preference_) return;
    preference_ = p;
  }
  // Called after the lock is released, because restart takes mu_ itself.
  restart();
}

acceleration::AccelerationStatus OcrRuntime::acceleration_status() {
  bool loading;
  acceleration::Preference pref;
  {
    std::lock_guard g(mu_);
    loading = loading_;
    pref = preference_;
  }
  if (!acceleration_) return acceleration::AccelerationStatus{pref, std::nullopt, "idle", std::nullopt};
  return acceleration_->status(pref, loading);
}

StatusRecord OcrRuntime::status() {
  // These are global instance counts, not the size of resident_, so they can differ from
  // resident_workers, which leaves out workers lent to tasks.
  const auto counts = records::OcrInstanceCounters::global().snapshot();
  bool loading;
  {
    std::lock_guard g(mu_);
    loading = loading_;
  }
  StatusRecord s;
  acceleration::Preference pref;
  {
    std::lock_guard g(mu_);
    pref = preference_;
  }
  if (acceleration_) s.acceleration_json = acceleration::status_json(acceleration_->status(pref, loading));
  std::lock_guard g(mu_);
  s.idle_policy = settings_.idle_policy;
  s.resource_state = resource_state(loading_, partial_, counts.live, counts.created[0]);
  s.resident_workers = counts.live[0];
  s.detector_resident = counts.live[1] + counts.live[2] > 0;
  s.enabled = enabled_;
  s.phase = phase_;
  // Only a fixed code is reported; the stored error text stays inside.
  if (stop_error_ || last_error_) s.error = "OCR_RUNTIME_FAILED";
  s.active_file = first_live_file_;
  return s;
}

RuntimeView OcrRuntime::view() {
  RuntimeView v;
  {
    std::lock_guard g(mu_);
    v.phase = phase_;
    v.error = stop_error_ || last_error_;
  }
  // The list has its own lock and is read after mu_ is released, so phase and counters may come
  // from slightly different moments.
  for (const auto& a : active_.snapshot())
    v.active_files.push_back(
        {a.file_id, a.state_version, a.units_total, a.units_done, a.units_failed, a.processing_version, a.epoch});
  return v;
}

std::size_t OcrRuntime::resident_workers() {
  // Waits for a running tick to end, so the call can block for as long as the store calls inside
  // that tick take.
  std::lock_guard t(tick_mu_);
  return resident_.size();
}

std::size_t OcrRuntime::max_tasks_seen() {
  std::lock_guard g(mu_);
  return max_tasks_;
}

}  // namespace tessaro_lib::ocr::runtime
