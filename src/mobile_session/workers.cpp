/*
 * Answers phone search and text requests by running the back end on a blocking pool between two
 * authorization checks. The two run_ functions wrap a request into a job and pass it to serve,
 * which checks the peer, has run_job wait for the answer, and checks the peer again. A gate permit
 * travels with the request and is held until its job has ended, even when the waiting side has
 * given up.
 */
#include "mobile_session/workers.h"

#include <algorithm>

namespace tessaro_lib::mobile_session {

using support::err;

PhoneBackends phone_backends(std::shared_ptr<platform::FileIdentitySource> fs, mobile_search::SearchBackend backend) {
  // Both functions below share this one back end and hold it by pointer, so copying a
  // PhoneBackends does not copy the back end.
  auto shared = std::make_shared<const mobile_search::SearchBackend>(std::move(backend));
  PhoneBackends b;
  b.search = [fs, shared](const records::Grant& grant, const mobile_runtime::Search& request) {
    return mobile_search::search(*fs, *shared, grant, request);
  };
  b.read_text = [fs, shared](const records::Grant& grant, const mobile_text::TextSource& source,
                             const mobile_runtime::ReadText& request) {
    return mobile_text::read_text(*fs, shared->stored_text, grant, source, request);
  };
  return b;
}

support::Status check_peer_trust(const records::Grant& grant, const SessionContext& ctx) {
  return recheck_authorization(*ctx.account, grant, ctx.session, ctx.still_trusted);
}

support::Status run_access_check(const records::Grant& grant, const SessionContext& ctx) {
  // Before the peer has proved its identity, check_peer_trust would fail with peer not
  // authenticated and end the session during the handshake. Until then the grant and the access
  // session are re-checked alone. The flag is copied out because check_peer_trust locks the same
  // mutex.
  bool proved;
  {
    std::lock_guard<std::mutex> g(ctx.session.peer->mu);
    proved = ctx.session.peer->authenticated;
  }
  if (!proved) return mobile_runtime::recheck_access_session(*ctx.account, grant, ctx.session);
  return check_peer_trust(grant, ctx);
}

namespace {

// Views, so the texts must live through the call; the callers pass string literals.
struct Texts {
  std::string_view failed;
  std::string_view timeout;
};

// The back-end call on the blocking pool, waited for on the session's clock. The job holds the
// permit and its own copies, so a job left behind by a time-out ends on its own.
template <class T>
support::Result<T> run_job(const SessionContext& ctx, std::function<support::Result<T>()> job, PermitGate::Permit permit,
                           const Texts& texts) {
  auto& clock = *ctx.clock;
  // Read before the hand-over: the job may already run before this thread is scheduled again, and
  // its time counts.
  const auto deadline = clock.now() + kWorkerTimeout;
  // The job owns a share of the permit, so a time-out here does not free it: work left behind
  // still counts against the gate.
  auto held = std::make_shared<PermitGate::Permit>(std::move(permit));
  auto rx = ctx.runtime->submit_blocking([job = std::move(job), held] {
    auto out = std::make_shared<support::Result<T>>(job());
    // Released before the answer is handed over, so whoever receives the answer finds the permit
    // already back.
    held->release();
    return out;
  });
  for (;;) {
    std::shared_ptr<support::Result<T>> out;
    auto st = rx.recv_timeout(out, wait_slice(clock, deadline));
    // The result is looked at before the deadline, so an answer that arrives in the last slice
    // still counts.
    if (st == support::oneshot::Status::Ok && out) return std::move(*out);
    // A closed channel or an empty result means the job ended without an answer, which is told
    // apart from a time-out.
    if (st == support::oneshot::Status::Ok || st == support::oneshot::Status::Closed) return err(std::string(texts.failed));
    if (clock.now() >= deadline) return err(std::string(texts.timeout));
  }
}

template <class T>
WorkerResult serve(const SessionContext& ctx, const records::Grant& grant, std::string request_id,
                   std::function<support::Result<T>()> job, PermitGate::Permit permit, const Texts& texts) {
  WorkerResult r{std::move(request_id)};
  // A failure here means the back end is not called at all, and the result still carries the
  // request id so the error can be matched to its request.
  if (auto s = check_peer_trust(grant, ctx); !s) {
    r.answer = std::move(s).take_error();
    return r;  // the permit goes back here
  }
  auto answer = run_job<T>(ctx, std::move(job), std::move(permit), texts);
  if (!answer) {
    r.answer = std::move(answer).take_error();
    return r;
  }
  // An answer computed while the peer lost its standing is never sent.
  if (auto s = check_peer_trust(grant, ctx); !s) {
    r.answer = std::move(s).take_error();
    return r;
  }
  r.answer = WorkerAnswer(std::move(*answer));
  return r;
}

}  // namespace

WorkerResult run_search_worker(const SessionContext& ctx, records::Grant grant, mobile_runtime::Search request,
                               PermitGate::Permit permit) {
  std::string id = request.request_id;
  // The job takes its own share of the back ends and copies of the grant and request, because
  // after a time-out it may still be running when ctx and these parameters are gone.
  auto backends = ctx.backends;
  std::function<support::Result<mobile_search::SearchResponse>()> job = [backends, grant, request] {
    return backends->search(grant, request);
  };
  return serve(ctx, grant, std::move(id), std::move(job), std::move(permit),
               {"SEARCH_QUERY_FAILED|worker failed", "MOBILE_TIMEOUT|search timeout"});
}

WorkerResult run_text_worker(const SessionContext& ctx, records::Grant grant, mobile_text::TextSource source,
                             mobile_runtime::ReadText request, PermitGate::Permit permit) {
  std::string id = request.request_id;
  auto backends = ctx.backends;
  // source is moved into the job, as nothing here reads it again, while grant is copied because
  // serve needs it for both checks.
  std::function<support::Result<records::TextReadPage>()> job = [backends, grant, source = std::move(source),
                                                                 request] {
    return backends->read_text(grant, source, request);
  };
  return serve(ctx, grant, std::move(id), std::move(job), std::move(permit),
               {"MOBILE_TEXT_FAILED|worker failed", "MOBILE_TIMEOUT|text timeout"});
}

}  // namespace tessaro_lib::mobile_session
