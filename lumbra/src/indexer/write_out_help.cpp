#include "lumbra/src/indexer/write_out_help.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace lumbra::indexer {

struct WriteOutHelp::Job {
  enum class State : uint8_t { Free, Claimed, Done, Failed };
  const std::function<void(size_t)>* encode;
  std::vector<State> state;
  size_t next = 0;   // the first run no thread has claimed
  size_t added = 0;  // runs handed to `add`
  size_t running = 0;
  bool closed = false;
  bool claimable() const { return !closed && next < state.size() && next < added + kRunsAhead; }
};

bool WriteOutHelp::claim(Job& job, size_t& k) {
  if (!job.claimable()) return false;
  k = job.next++;
  job.state[k] = Job::State::Claimed;
  ++job.running;
  return true;
}

void WriteOutHelp::encode_claimed(std::unique_lock<std::mutex>& lk, Job& job, size_t k) {
  lk.unlock();
  bool ok = true;
  try {
    if (around_) around_(k, *job.encode);
    else (*job.encode)(k);
  } catch (...) {
    ok = false;
  }
  lk.lock();
  job.state[k] = ok ? Job::State::Done : Job::State::Failed;
  --job.running;
  cv_.notify_all();
}

LResult<void> WriteOutHelp::run(size_t n, const std::function<void(size_t)>& encode,
                                const std::function<LResult<void>(size_t)>& add) {
  return run(n, encode, add, [] { return LResult<bool>(false); });
}

LResult<void> WriteOutHelp::run(size_t n, const std::function<void(size_t)>& encode,
                                const std::function<LResult<void>(size_t)>& add,
                                const std::function<LResult<bool>()>& side) {
  return run(n, encode, add, side, {});
}

LResult<void> WriteOutHelp::run(size_t n, const std::function<void(size_t)>& encode,
                                const std::function<LResult<void>(size_t)>& add,
                                const std::function<LResult<bool>()>& side,
                                const std::function<LResult<void>(size_t)>& direct) {
  bool side_left = true;
  auto side_part = [&]() -> LResult<void> {
    LUMBRA_TRY_ASSIGN(side_left, side());
    return {};
  };
  auto job = std::make_shared<Job>();
  job->encode = &encode;
  job->state.assign(n, Job::State::Free);
  std::unique_lock lk(mu_);
  jobs_.push_back(job);
  cv_.notify_all();
  // On every way out: no helper starts another run, and none is still reading this segment.
  struct Close {
    WriteOutHelp& h;
    std::unique_lock<std::mutex>& lk;
    Job& job;
    ~Close() {
      if (!lk.owns_lock()) lk.lock();
      job.closed = true;
      h.jobs_.erase(std::find_if(h.jobs_.begin(), h.jobs_.end(), [&](const auto& j) { return j.get() == &job; }));
      h.cv_.wait(lk, [&] { return job.running == 0; });
    }
  } close{*this, lk, *job};
  while (job->added < n) {
    const size_t k = job->added;
    if (job->state[k] == Job::State::Done) {
      lk.unlock();
      LResult<void> r = add(k);
      lk.lock();
      if (!r.ok()) return r;
      ++job->added;
      cv_.notify_all();
      continue;
    }
    if (job->state[k] == Job::State::Failed) {
      // Again here, where a failure reaches the caller. This is the thread that closes the job,
      // so `running` (what the close waits for) need not count it.
      job->state[k] = Job::State::Claimed;
      lk.unlock();
      encode(k);
      lk.lock();
      job->state[k] = Job::State::Done;
      continue;
    }
    if (side_left) {
      lk.unlock();
      LResult<void> r = side_part();
      lk.lock();
      if (!r.ok()) return r;
      continue;
    }
    size_t mine;
    if (claim(*job, mine)) {
      if (direct && mine == job->added) {
        lk.unlock();
        LResult<void> r;
        {
          // Counted running until here, for the close to wait on, whatever `direct` did.
          struct Ran {
            std::unique_lock<std::mutex>& lk;
            Job& job;
            ~Ran() {
              if (!lk.owns_lock()) lk.lock();
              --job.running;
            }
          } ran{lk, *job};
          // A wrapper that threw or left the run alone has it written here all the same; what
          // `direct` throws itself goes on up, as a failed add would.
          bool wrote = false;
          auto write = [&](size_t k) {
            wrote = true;
            r = direct(k);
          };
          if (around_) {
            try {
              around_(mine, write);
            } catch (...) {
              if (wrote) throw;
            }
          }
          if (!wrote) write(mine);
        }
        if (!r.ok()) return r;
        job->state[mine] = Job::State::Done;
        ++job->added;
        cv_.notify_all();
        continue;
      }
      encode_claimed(lk, *job, mine);
      continue;
    }
    cv_.wait(lk);
  }
  lk.unlock();
  while (side_left) LUMBRA_TRY(side_part());
  return {};
}

bool WriteOutHelp::work_left() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->claimable(); });
}

void WriteOutHelp::help_until(const std::function<bool()>& done) {
  help_until([&](bool) { return done() ? Next::Stop : Next::Wait; });
}

void WriteOutHelp::help_until(const std::function<Next(bool work_left)>& check) {
  std::unique_lock lk(mu_);
  for (;;) {
    const Next next = check(work_left());
    if (next == Next::Stop) return;
    bool worked = false;
    for (size_t i = 0; i < jobs_.size() && !worked; ++i) {
      size_t k;
      if (claim(*jobs_[i], k)) {
        // Held so the job outlives the run even once its owner has moved on.
        std::shared_ptr<Job> job = jobs_[i];
        encode_claimed(lk, *job, k);
        worked = true;
      }
    }
    if (worked) continue;
    if (next == Next::Poll) cv_.wait_for(lk, std::chrono::milliseconds(1));
    else cv_.wait(lk);
  }
}

void WriteOutHelp::update(const std::function<void()>& change) {
  {
    std::lock_guard lk(mu_);
    change();
  }
  cv_.notify_all();
}

}  // namespace lumbra::indexer
