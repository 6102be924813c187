// The search and text workers over a signed-in account and a scripted service: the trust checks
// around the back end, the 15 s limit that keeps the permit with the job, and the failures.
#include <gtest/gtest.h>

#include <future>

#include "database/database.h"
#include "support/hash.h"
#include "tests/mobile_session/session_fixture.h"

namespace workers_test {

using namespace tessaro_lib;
using namespace tessaro_lib::mobile_session;
using namespace std::chrono_literals;

// Runs the search worker, the text worker and the access check directly, with back ends made of
// lambdas and a gate of two permits. A test moves one permit into a worker, then reads
// gate_.available() to see whether it came back; the answer holds either a value or a "CODE|text"
// error. Where a job has to hang, the worker runs on a second thread, and the test moves clock_
// once the job reports that it has begun. The tests break a check by changing trusted_, fetched_,
// the peer's flag or the scan directories, which the checks compare with the grant.
class Workers : public session_fixture::SessionTest {
 protected:
  PermitGate gate_{2};
  // The result is dereferenced without a test, so call this only while the gate has a permit left.
  // The move makes the worker the owner.
  PermitGate::Permit permit() { return std::move(*gate_.try_acquire()); }
  static mobile_runtime::Search query(const std::string& id = "r-1") {
    return {id, "report", mobile_runtime::SearchMode::Mixed, 1};
  }
  // Runs the worker on a thread of its own, the way the session does.
  template <class F>
  std::future<WorkerResult> start(F f) {
    // The async policy is needed: a deferred call would not start until get(), and the tests wait
    // for the job to begin before that. The future's destructor also blocks until the worker
    // returns, so a hanging job must be released before the future goes out of scope.
    return std::async(std::launch::async, std::move(f));
  }
  // Whether the worker answered within a generous real time: one that missed its time-out would
  // otherwise hold the test until its job is released.
  static bool answered(std::future<WorkerResult>& running) {
    // Waiting does not consume the result, so the caller can still call get() afterwards. These 60
    // s are real time, while the worker's limit follows clock_.
    return running.wait_for(60s) == std::future_status::ready;
  }
};

// Gives back ends with a search and no text reader. `during` runs inside the search, so after the
// first check and before the second; left out, it is an empty function and is skipped.
PhoneBackends answering(std::function<void()> during = nullptr) {
  PhoneBackends b;
  // `during` is captured by value because the returned back ends outlive the parameter.
  b.search = [during](const records::Grant&, const mobile_runtime::Search& r) -> support::Result<mobile_search::SearchResponse> {
    if (during) during();
    mobile_search::SearchResponse out;
    out.request_id = r.request_id;
    out.total = 3;
    return out;
  };
  return b;
}

TEST_F(Workers, ASearchIsAnsweredBetweenTwoTrustChecksAndGivesThePermitBack) {
  auto ctx = context(answering());
  auto r = run_search_worker(ctx, grant_, query(), permit());
  EXPECT_EQ(r.request_id, "r-1");
  ASSERT_TRUE(r.answer) << r.answer.error();
  EXPECT_EQ(std::get<mobile_search::SearchResponse>(*r.answer).total, 3u);
  EXPECT_EQ(fetches_.load(), 2);  // the access session fetched before and after
  EXPECT_EQ(gate_.available(), 2);
}

TEST_F(Workers, TrustLostDuringTheSearchDiscardsTheAnswer) {
  // Trust goes away inside the search itself, so the first check has already passed and the second
  // is the one that refuses. The finished answer with its total of 3 is dropped.
  auto ctx = context(answering([this] { trusted_ = false; }));
  auto r = run_search_worker(ctx, grant_, query(), permit());
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.answer.error(), "MOBILE_TRUST_REQUIRED|local trust required");
}

TEST_F(Workers, AFailedFirstCheckNeverReachesTheBackEnd) {
  bool called = false;
  // Kept so that a case's change to the fetched session can be undone before the next case expects
  // its own error.
  const auto original = fetched_;
  // The flag is shared with the session, so it is written with the peer's mutex held.
  auto set_proved = [this](bool proved) {
    std::lock_guard g(session_.peer->mu);
    session_.peer->authenticated = proved;
  };
  // A case breaks one condition and leaves the others holding, so the expected text tells which
  // check refused.
  struct Case {
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {[&] { set_proved(false); }, "MOBILE_TRUST_REQUIRED|peer not authenticated"},
      {[this] { trusted_ = false; }, "MOBILE_TRUST_REQUIRED|local trust required"},
      {[this] { fetched_["connection_id"] = "c-other"; }, "UNAUTHORIZED|access session changed"},
      {[this] { fetched_["answer_sdp"] = "another answer"; }, "MOBILE_AUTH_BINDING_FAILED|peer identity mismatch"},
      {[] { vx_test::pooled_exec("UPDATE scan_directories SET enabled = 0"); },
       "MOBILE_AUTHORIZATION_CHANGED|scope changed"},
  };
  for (auto& c : cases) {
    c.arrange();
    auto ctx = context(answering([&] { called = true; }));
    auto r = run_search_worker(ctx, grant_, query(), permit());
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error(), c.error);
    // Five rounds share two permits: refusals that kept theirs would leave permit() with nothing
    // to hand out by the third round.
    EXPECT_EQ(gate_.available(), 2) << c.error;
    set_proved(true);
    trusted_ = true;
    fetched_ = original;
    vx_test::pooled_exec("UPDATE scan_directories SET enabled = 1");
  }
  EXPECT_FALSE(called);
  // With everything restored the same query passes, so the refusals came from the cases and not
  // from a setup that cannot succeed.
  EXPECT_TRUE(run_search_worker(context(answering()), grant_, query(), permit()).answer);
}

TEST_F(Workers, ASlowSearchTimesOutAtFifteenSecondsAndKeepsItsPermitUntilItEnds) {
  std::promise<void> entered, release;
  // The search refers to these locals, so it has to end before the test does; shutdown() below
  // waits for it.
  auto released = release.get_future().share();
  PhoneBackends b;
  b.search = [&](const records::Grant&, const mobile_runtime::Search& r) -> support::Result<mobile_search::SearchResponse> {
    entered.set_value();
    released.wait();
    return mobile_search::SearchResponse{r.request_id, {}, 0, false};
  };
  auto ctx = context(b);
  auto running = start([&] { return run_search_worker(ctx, grant_, query(), permit()); });
  // The clock moves only once the search is running. An earlier advance could fall before the
  // worker starts to count its limit.
  entered.get_future().wait();
  clock_->advance(14s);
  // At 14 s one second is left. The 200 ms of real time give a worker that stops too early the
  // chance to show it.
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
  // 14 s + 1 s = 15 s: reaching the limit exactly is already a time-out.
  clock_->advance(1s);
  const bool timed_out = answered(running);
  if (timed_out) {
    EXPECT_EQ(running.get().answer.error(), "MOBILE_TIMEOUT|search timeout");
    EXPECT_EQ(gate_.available(), 1);  // the job still runs with it
  }
  // Release comes before the assertion, because ASSERT_TRUE leaves the test at once and a search
  // still waiting would stay blocked.
  release.set_value();
  ASSERT_TRUE(timed_out) << "no answer once the limit passed";
  runtime_->shutdown();  // waits for the running job
  // The permit belongs to the job, not to the worker's answer: 1 was free after the time-out, and
  // 2 are free once the job has ended.
  EXPECT_EQ(gate_.available(), 2);
}

TEST_F(Workers, BackEndFailuresKeepTheirTextAndAJobThatDiesHasTheWorkersText) {
  PhoneBackends b;
  // The request id picks the kind of failure: "throws" raises an exception, whose "boom" must not
  // reach the answer, and other ids return an error that is passed on unchanged.
  b.search = [](const records::Grant&, const mobile_runtime::Search& r) -> support::Result<mobile_search::SearchResponse> {
    if (r.request_id == "throws") throw std::runtime_error("boom");
    return support::err("MOBILE_QUERY_INVALID|invalid search request");
  };
  b.read_text = [](const records::Grant&, const mobile_text::TextSource&,
                   const mobile_runtime::ReadText&) -> support::Result<records::TextReadPage> {
    throw std::runtime_error("boom");
  };
  auto ctx = context(b);
  EXPECT_EQ(run_search_worker(ctx, grant_, query(), permit()).answer.error(), "MOBILE_QUERY_INVALID|invalid search request");
  EXPECT_EQ(run_search_worker(ctx, grant_, query("throws"), permit()).answer.error(), "SEARCH_QUERY_FAILED|worker failed");
  // An empty text source will do here, since this back end throws before it looks at it.
  auto t = run_text_worker(ctx, grant_, {}, {"t-1", "r-1:0", 0, ""}, permit());
  EXPECT_EQ(t.request_id, "t-1");
  EXPECT_EQ(t.answer.error(), "MOBILE_TEXT_FAILED|worker failed");
  EXPECT_EQ(gate_.available(), 2);
}

TEST_F(Workers, ASlowTextReadTimesOut) {
  // The timed-out read goes on after the test: what it touches is its own.
  auto entered = std::make_shared<std::promise<void>>();
  // The promise may stay local: the read holds a copy of the shared future, and the state behind
  // it outlives the promise.
  std::promise<void> release;
  auto released = release.get_future().share();
  PhoneBackends b;
  b.read_text = [entered, released](const records::Grant&, const mobile_text::TextSource&,
                                    const mobile_runtime::ReadText&) -> support::Result<records::TextReadPage> {
    entered->set_value();
    released.wait();
    return records::TextReadPage{};
  };
  auto ctx = context(b);
  auto running = start([&] { return run_text_worker(ctx, grant_, {}, {"t-1", "r-1:0", 0, ""}, permit()); });
  entered->get_future().wait();
  clock_->advance(15s);
  const bool timed_out = answered(running);
  if (timed_out) {
    EXPECT_EQ(running.get().answer.error(), "MOBILE_TIMEOUT|text timeout");
  }
  release.set_value();
  ASSERT_TRUE(timed_out) << "no answer once the limit passed";
}

TEST_F(Workers, TheTextWorkerReadsAPageOfARealFileThroughTheBackEnds) {
  const std::string text = "Quarterly report: 季度报告";
  const auto id = add("report.txt", text);
  mark_indexed(id);
  mobile_search::SearchBackend engine;
  // For another file the result is ok but holds no text, which is not the same as an error.
  engine.stored_text = [&](std::uint32_t file_id) -> support::Result<std::optional<std::string>> {
    if (file_id != id) return std::optional<std::string>();
    return std::optional<std::string>(text);
  };
  auto conn = database::get_connection();
  auto source = mobile_text::build_text_source(conn->get(), *files_, id, root_ + "/report.txt", root_);
  ASSERT_TRUE(source) << source.error();
  auto ctx = context(phone_backends(files_, engine));
  auto r = run_text_worker(ctx, grant_, *source, {"t-1", "r-1:0", 0, ""}, permit());
  ASSERT_TRUE(r.answer) << r.answer.error();
  const auto& page = std::get<records::TextReadPage>(*r.answer);
  EXPECT_EQ(page.text, text);
  // The size is in bytes: 18 for the ASCII part and 4 × 3 for the Chinese characters in UTF-8 make
  // 30, where counting characters would give 22.
  EXPECT_EQ(page.total_bytes, text.size());
  // The version is the SHA-256 of the text in hex, so it changes when the text does.
  EXPECT_EQ(page.version, support::hash::sha256_hex(text));
}

TEST_F(Workers, TheAccessCheckLooksAtTrustOnlyAfterTheProof) {
  trusted_ = false;
  {
    std::lock_guard g(session_.peer->mu);
    session_.peer->authenticated = false;
  }
  auto ctx = context();
  // Local trust is withdrawn, yet the check passes, because the peer has not proved itself yet and
  // trust is not asked for before that.
  EXPECT_TRUE(run_access_check(grant_, ctx));
  // A lone access check fetches once; a search worker does it twice, before and after its job.
  EXPECT_EQ(fetches_.load(), 1);
  // The match with the access session is required even while the peer is unproved.
  fetched_["viewer_device_id"] = "v-other";
  EXPECT_EQ(run_access_check(grant_, ctx).error(), "UNAUTHORIZED|access session changed");
  fetched_["viewer_device_id"] = "v-1";
  {
    std::lock_guard g(session_.peer->mu);
    session_.peer->authenticated = true;
  }
  // Trust was off from the start; the proof that has just arrived is what turns it into a refusal.
  EXPECT_EQ(run_access_check(grant_, ctx).error(), "MOBILE_TRUST_REQUIRED|local trust required");
  trusted_ = true;
  EXPECT_TRUE(run_access_check(grant_, ctx));
}

}  // namespace workers_test
