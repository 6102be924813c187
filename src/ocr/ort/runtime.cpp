/*
 * Loads ONNX Runtime from the program's own directory on first use and runs single-input,
 * single-output float models with it. One process-wide Loaded holds the function table, the
 * environment or the error that prevented them, and api() and env() hand these out.
 * Session::create builds a model session from them, and Session::run returns a tensor that owns
 * the runtime's output buffer. Calls that return a status go through status_message, which also
 * frees it.
 */
#include "ocr/ort/runtime.h"

#include <dlfcn.h>


#include "ocr/error.h"
#include "ocr/ort/api.h"
#include "platform/executable.h"
#include "records/ocr.h"

namespace tessaro_lib::ocr::ort {
namespace {

struct Loaded {
  Api api{};
  OrtEnv* env = nullptr;
  std::optional<support::Error> error;
};

// The cast accepts any function type, so the compiler cannot notice a slot paired with the wrong
// field; the two must be kept in step by hand.
template <class Fn>
void take(Fn& fn, const void* const* table, Slot slot) {
  fn = reinterpret_cast<Fn>(const_cast<void*>(table[slot]));
}

Loaded load() {
  Loaded l;
  auto path = library_path();
  auto unavailable = [&](std::string_view why) {
    l.error = OcrError::engine_unavailable("ONNX Runtime library " + path.string(), OcrError::io(why));
  };
  // A bare file name would make dlopen search the system's library directories, so a path that is
  // not absolute is refused before loading.
  if (!path.is_absolute()) {
    unavailable("cannot determine the program directory");
    return l;
  }
  // RTLD_NOW resolves symbols here, so an unresolved one fails the load and not a later call;
  // RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    unavailable(e ? e : "cannot load the library");
    return l;
  }
  auto base_fn = reinterpret_cast<GetApiBaseFn>(::dlsym(h, "OrtGetApiBase"));
  const OrtApiBase* base = base_fn ? base_fn() : nullptr;
  // GetApi returns null when the library does not support the requested version.
  const void* raw = base && base->GetApi ? base->GetApi(kApiVersion) : nullptr;
  if (!raw) {
    unavailable("no API table of version " + std::to_string(kApiVersion));
    ::dlclose(h);
    return l;
  }
  auto table = static_cast<const void* const*>(raw);
  Api& a = l.api;
  take(a.GetErrorMessage, table, kGetErrorMessage);
  take(a.CreateEnv, table, kCreateEnv);
  take(a.CreateSession, table, kCreateSession);
  take(a.Run, table, kRun);
  take(a.CreateSessionOptions, table, kCreateSessionOptions);
  take(a.SetSessionExecutionMode, table, kSetSessionExecutionMode);
  take(a.DisableMemPattern, table, kDisableMemPattern);
  take(a.DisableCpuMemArena, table, kDisableCpuMemArena);
  take(a.SetIntraOpNumThreads, table, kSetIntraOpNumThreads);
  take(a.SessionGetInputName, table, kSessionGetInputName);
  take(a.SessionGetOutputName, table, kSessionGetOutputName);
  take(a.CreateTensorWithDataAsOrtValue, table, kCreateTensorWithDataAsOrtValue);
  take(a.GetTensorMutableData, table, kGetTensorMutableData);
  take(a.GetTensorElementType, table, kGetTensorElementType);
  take(a.GetDimensionsCount, table, kGetDimensionsCount);
  take(a.GetDimensions, table, kGetDimensions);
  take(a.GetTensorTypeAndShape, table, kGetTensorTypeAndShape);
  take(a.CreateCpuMemoryInfo, table, kCreateCpuMemoryInfo);
  take(a.AllocatorFree, table, kAllocatorFree);
  take(a.GetAllocatorWithDefaultOptions, table, kGetAllocatorWithDefaultOptions);
  take(a.ReleaseEnv, table, kReleaseEnv);
  take(a.ReleaseStatus, table, kReleaseStatus);
  take(a.ReleaseMemoryInfo, table, kReleaseMemoryInfo);
  take(a.ReleaseSession, table, kReleaseSession);
  take(a.ReleaseValue, table, kReleaseValue);
  take(a.ReleaseTensorTypeAndShapeInfo, table, kReleaseTensorTypeAndShapeInfo);
  take(a.ReleaseSessionOptions, table, kReleaseSessionOptions);
  // The library stays loaded for the life of the process, with its one environment.
  if (auto m = status_message(a, a.CreateEnv(kLoggingLevelWarning, "vornix-ocr", &l.env))) {
    l.error = OcrError::engine_unavailable("ONNX Runtime environment", OcrError::inference(*m));
    l.env = nullptr;
  }
  return l;
}

const Loaded& loaded() {
  // Initialised once, even when several threads arrive together. A failure is kept as well: later
  // calls get the same error and the load is not tried again in this process.
  static const Loaded l = load();
  return l;
}

// Frees names ONNX Runtime allocated for us.
std::string take_name(const Api& a, OrtAllocator* alloc, char* name) {
  // Copy before freeing, as the buffer belongs to the runtime's allocator. A failure to free is
  // dropped, but its status is still released.
  std::string s = name ? name : "";
  if (name) status_message(a, a.AllocatorFree(alloc, name));
  return s;
}

}  // namespace

std::filesystem::path library_path() {
  auto exe = platform::current_exe();
  if (!exe) return std::filesystem::path(kLibraryFileName);  // relative: refused by the loader
  std::error_code ec;
  auto dir = std::filesystem::absolute(exe->parent_path(), ec);
  return (ec ? exe->parent_path() : dir) / kLibraryFileName;
}

// A null status means success and gives no value. Otherwise this takes ownership of the status, so
// the caller must not use it again; the message is copied first because it lives inside the
// status.
std::optional<std::string> status_message(const Api& a, void* status) {
  if (!status) return std::nullopt;
  auto* st = static_cast<OrtStatus*>(status);
  const char* m = a.GetErrorMessage(st);
  std::string text = m ? m : "unknown ONNX Runtime error";
  a.ReleaseStatus(st);
  return text;
}

// The pointer refers to the static table and stays valid for the life of the process, so sessions
// and tensors can keep it.
support::Result<const Api*> api() {
  const auto& l = loaded();
  if (l.error) return *l.error;
  return &l.api;
}

support::Result<OrtEnv*> env() {
  const auto& l = loaded();
  if (l.error) return *l.error;
  return l.env;
}

support::Result<std::unique_ptr<Session>> Session::create(const std::filesystem::path& model, const SessionOptions& o) {
  VX_TRY_ASSIGN(const Api* a, api());
  VX_TRY_ASSIGN(OrtEnv* e, env());
  OrtSessionOptions* opts = nullptr;
  if (auto m = status_message(*a, a->CreateSessionOptions(&opts))) return OcrError::inference(*m);
  // Releases the options on every return path; the session does not need them once it has been
  // created.
  struct OptsGuard {
    const Api* a;
    OrtSessionOptions* o;
    ~OptsGuard() { a->ReleaseSessionOptions(o); }
  } guard{a, opts};
  // Limited before the narrowing cast: a request for 5000 threads becomes 1024.
  int threads = o.intra_threads > 1024 ? 1024 : static_cast<int>(o.intra_threads);
  if (auto m = status_message(*a, a->SetIntraOpNumThreads(opts, threads))) return OcrError::model(*m);
  if (o.sequential)
    if (auto m = status_message(*a, a->SetSessionExecutionMode(opts, kExecutionSequential)))
      return OcrError::inference(*m);
  if (o.disable_mem_pattern)
    if (auto m = status_message(*a, a->DisableMemPattern(opts))) return OcrError::inference(*m);
  if (!o.cpu_arena)
    if (auto m = status_message(*a, a->DisableCpuMemArena(opts))) return OcrError::inference(*m);

  std::unique_ptr<Session> s(new Session());
  // Set before the session is created, because the destructor releases the session through this
  // table. From here on an early return cleans up by destroying s.
  s->api_ = a;
  if (auto m = status_message(*a, a->CreateSession(e, model.c_str(), opts, &s->session_))) {
    s->session_ = nullptr;
    return OcrError::inference(*m);
  }
  // The default allocator belongs to the runtime and must not be released.
  OrtAllocator* alloc = nullptr;
  if (auto m = status_message(*a, a->GetAllocatorWithDefaultOptions(&alloc))) return OcrError::inference(*m);
  char* name = nullptr;
  if (auto m = status_message(*a, a->SessionGetInputName(s->session_, 0, alloc, &name))) return OcrError::inference(*m);
  s->input_name_ = take_name(*a, alloc, name);
  name = nullptr;
  if (auto m = status_message(*a, a->SessionGetOutputName(s->session_, 0, alloc, &name)))
    return OcrError::inference(*m);
  s->output_name_ = take_name(*a, alloc, name);
  // Counted last, after every step that can fail. The destructor gives back a count only when
  // residency_kind_ is set, so a failed creation leaves the counters untouched.
  if (o.residency_kind) {
    s->residency_kind_ = o.residency_kind;
    records::OcrInstanceCounters::global().count_created(*o.residency_kind);
  }
  return s;
}

Session::~Session() {
  if (session_) api_->ReleaseSession(session_);
  if (residency_kind_) records::OcrInstanceCounters::global().release(*residency_kind_);
}

// The input tensor wraps the caller's buffer without copying it, so the buffer must stay valid
// until Run returns. The shape must describe no more elements than the buffer holds.
support::Result<Tensor> Session::run(std::span<float> input, std::span<const std::int64_t> shape) {
  const Api& a = *api_;
  OrtMemoryInfo* mem = nullptr;
  if (auto m = status_message(a, a.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &mem)))
    return OcrError::inference(*m);
  OrtValue* in = nullptr;
  auto made = status_message(a, a.CreateTensorWithDataAsOrtValue(mem, input.data(), input.size_bytes(), shape.data(),
                                                                 shape.size(), kElementFloat, &in));
  // Released before the result is checked, so both outcomes share one release; the input value
  // below is handled the same way.
  a.ReleaseMemoryInfo(mem);
  if (made) return OcrError::inference(*made);
  const char* in_names[] = {input_name_.c_str()};
  const char* out_names[] = {output_name_.c_str()};
  // Passing a null output asks the runtime to allocate it, as its size is not known beforehand.
  OrtValue* out = nullptr;
  const OrtValue* inputs[] = {in};
  auto ran = status_message(a, a.Run(session_, nullptr, in_names, inputs, 1, out_names, 1, &out));
  a.ReleaseValue(in);
  if (ran) return OcrError::inference(*ran);
  Tensor t;
  // Takes ownership at once, so the error returns below free the output too. The deleter captures
  // the table pointer and not the session object, and so does not depend on this Session still
  // existing.
  t.owner = std::shared_ptr<const void>(out, [api = api_](const void* v) {
    api->ReleaseValue(static_cast<OrtValue*>(const_cast<void*>(v)));
  });

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto m = status_message(a, a.GetTensorTypeAndShape(out, &info))) return OcrError::inference(*m);
  int type = 0;
  std::size_t dims = 0;
  // Later queries are skipped after a failure, but control still reaches the single release of
  // info.
  std::optional<std::string> fail = status_message(a, a.GetTensorElementType(info, &type));
  if (!fail) fail = status_message(a, a.GetDimensionsCount(info, &dims));
  if (!fail) {
    t.shape.resize(dims);
    fail = status_message(a, a.GetDimensions(info, t.shape.data(), dims));
  }
  a.ReleaseTensorTypeAndShapeInfo(info);
  if (fail) return OcrError::inference(*fail);
  if (type != kElementFloat) return OcrError::inference("output is not a float tensor");
  // Starts at 1 so that a tensor without dimensions counts as one value; shape {1, 40, 97} gives
  // 3880. A zero dimension gives 0, and then a null data pointer is accepted.
  std::size_t count = 1;
  for (auto d : t.shape) {
    if (d < 0) return OcrError::inference("output has a negative dimension");
    count *= static_cast<std::size_t>(d);
  }
  void* data = nullptr;
  if (auto m = status_message(a, a.GetTensorMutableData(out, &data))) return OcrError::inference(*m);
  if (count && !data) return OcrError::inference("output has no data");
  auto* f = static_cast<const float*>(data);
  // Only a view into the runtime's buffer: it is valid as long as a copy of the tensor's owner is
  // held.
  t.values = std::span<const float>(f, count);
  return t;
}

}  // namespace tessaro_lib::ocr::ort
