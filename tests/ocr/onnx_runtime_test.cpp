// The hand-written ONNX Runtime table against the real library and models the build lays out
// beside the program, and the engine's model checks. Skipped when install-deps has not fetched
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ocr/error.h"
#include "ocr/ort/api.h"
#include "ocr/ort/runtime.h"
#include "ocr/paddle/engine.h"
#include "platform/executable.h"
#include "platform/module_path.h"
#include "records/ocr.h"
#include "tests/fixtures/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace ort = tessaro_lib::ocr::ort;
namespace pd = tessaro_lib::ocr::paddle;

fs::path bin_dir() { return fs::path(VX_BINARY_DIR) / "bin"; }
fs::path models() { return bin_dir() / "ocr-models" / "ppocrv4-ch-mobile-1.4.2-int8-1"; }

// GTEST_SKIP in SetUp keeps the test body from running, so the TEST_F cases below go straight to
// the library and models without checking again.
class RealRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(bin_dir() / "libonnxruntime.so.1") || !fs::exists(models() / "det.onnx"))
      GTEST_SKIP() << "ONNX Runtime or the models are not laid out (scripts/install-deps.sh)";
    // The runtime is looked for beside the program; the build links it beside the tests.
  }
};

// Every slot is called once and its effect checked, so a wrong position fails or crashes here.
TEST_F(RealRuntime, EveryTableSlotDoesWhatItIsDeclaredFor) {
  auto api = ort::api();
  ASSERT_TRUE(api.ok()) << api.error();
  const ort::Api& a = **api;
  // The table comes from the library beside the program, not from the library search path.
  auto from = tessaro_lib::platform::module_file_path(reinterpret_cast<const void*>(a.CreateEnv));
  ASSERT_TRUE(from.ok()) << from.error();
  // canonical resolves symbolic links on both sides, so a versioned library file behind the .so.1
  // name still compares equal.
  EXPECT_EQ(fs::canonical(*from), fs::canonical(bin_dir() / "libonnxruntime.so.1"));

  ort::OrtEnv* env = nullptr;
  ASSERT_EQ(a.CreateEnv(ort::kLoggingLevelWarning, "slot-test", &env), nullptr);
  ASSERT_NE(env, nullptr);

  ort::OrtSessionOptions* opts = nullptr;
  ASSERT_EQ(a.CreateSessionOptions(&opts), nullptr);
  EXPECT_EQ(a.SetIntraOpNumThreads(opts, 1), nullptr);
  EXPECT_EQ(a.SetSessionExecutionMode(opts, ort::kExecutionSequential), nullptr);
  EXPECT_EQ(a.DisableMemPattern(opts), nullptr);
  EXPECT_EQ(a.DisableCpuMemArena(opts), nullptr);

  // GetErrorMessage and ReleaseStatus: a missing model gives a status naming the file.
  ort::OrtSession* none = nullptr;
  auto* st = a.CreateSession(env, "/nonexistent/model.onnx", opts, &none);
  ASSERT_NE(st, nullptr);
  EXPECT_NE(std::string(a.GetErrorMessage(st)).find("/nonexistent/model.onnx"), std::string::npos);
  // A non-null status belongs to the caller, and its message lives only as long as it does, so the
  // text is read before the release.
  a.ReleaseStatus(st);

  ort::OrtSession* session = nullptr;
  ASSERT_EQ(a.CreateSession(env, (models() / "det.onnx").c_str(), opts, &session), nullptr);
  // The session keeps what it needs from the options, so they can go as soon as it exists, before
  // the first run.
  a.ReleaseSessionOptions(opts);

  ort::OrtAllocator* alloc = nullptr;
  ASSERT_EQ(a.GetAllocatorWithDefaultOptions(&alloc), nullptr);
  char* in_name = nullptr;
  char* out_name = nullptr;
  // Both names are allocated through alloc and stay in use until Run has returned, which is why
  // AllocatorFree comes only near the end, with the same allocator.
  ASSERT_EQ(a.SessionGetInputName(session, 0, alloc, &in_name), nullptr);
  ASSERT_EQ(a.SessionGetOutputName(session, 0, alloc, &out_name), nullptr);
  EXPECT_STREQ(in_name, "x");
  EXPECT_GT(std::strlen(out_name), 0u);

  ort::OrtMemoryInfo* mem = nullptr;
  ASSERT_EQ(a.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &mem), nullptr);
  std::vector<float> input(3 * 32 * 64, 0.5f);
  const std::int64_t shape[] = {1, 3, 32, 64};
  ort::OrtValue* in = nullptr;
  // The length is in bytes: 3 × 32 × 64 = 6144 floats, times 4, gives 24576, which must cover the
  // 1 × 3 × 32 × 64 shape. No copy is made, so input has to outlive the tensor.
  ASSERT_EQ(a.CreateTensorWithDataAsOrtValue(mem, input.data(), input.size() * 4, shape, 4, ort::kElementFloat, &in),
            nullptr);
  void* data = nullptr;
  ASSERT_EQ(a.GetTensorMutableData(in, &data), nullptr);
  EXPECT_EQ(data, input.data());  // the tensor wraps our buffer

  ort::OrtValue* out = nullptr;
  const char* names_in[] = {in_name};
  const char* names_out[] = {out_name};
  const ort::OrtValue* inputs[] = {in};
  // out is null on entry, which makes the runtime allocate the output tensor; the caller then owns
  // it and releases it below.
  ASSERT_EQ(a.Run(session, nullptr, names_in, inputs, 1, names_out, 1, &out), nullptr);
  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  ASSERT_EQ(a.GetTensorTypeAndShape(out, &info), nullptr);
  int type = 0;
  std::size_t dims = 0;
  ASSERT_EQ(a.GetTensorElementType(info, &type), nullptr);
  ASSERT_EQ(a.GetDimensionsCount(info, &dims), nullptr);
  EXPECT_EQ(type, ort::kElementFloat);
  ASSERT_EQ(dims, 4u);
  std::int64_t got[4] = {};
  ASSERT_EQ(a.GetDimensions(info, got, 4), nullptr);
  // The detection model gives one channel at the input's own height and width, so 1 × 3 × 32 × 64
  // in becomes 1 × 1 × 32 × 64 out.
  EXPECT_EQ(std::vector<std::int64_t>(got, got + 4), (std::vector<std::int64_t>{1, 1, 32, 64}));
  a.ReleaseTensorTypeAndShapeInfo(info);

  EXPECT_EQ(a.AllocatorFree(alloc, in_name), nullptr);
  EXPECT_EQ(a.AllocatorFree(alloc, out_name), nullptr);
  a.ReleaseValue(out);
  a.ReleaseValue(in);
  a.ReleaseMemoryInfo(mem);
  a.ReleaseSession(session);
  a.ReleaseEnv(env);
}

TEST_F(RealRuntime, SessionsRunAndAreCountedWhileTheyLive) {
  auto& counters = tessaro_lib::records::OcrInstanceCounters::global();
  // The counters are process-wide, so the test compares with this snapshot and not with absolute
  // numbers.
  const auto before = counters.snapshot();
  {
    auto s = ort::Session::create(models() / "rec.onnx", {1, false, false, std::uint8_t{0}});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(counters.snapshot().live[0], before.live[0] + 1);
    std::vector<float> in(3 * 48 * 320, 0.0f);
    // Two images of 3 × 48 × 160 hold 46080 values, exactly the size of the buffer allocated as 3
    // × 48 × 320.
    const std::int64_t shape[] = {2, 3, 48, 160};
    auto out = (*s)->run(in, shape);
    ASSERT_TRUE(out.ok()) << out.error();
    // Each of the two images gives 20 steps, 160 / 8, with one value for each of 6625 classes, the
    // count the engine reports too.
    EXPECT_EQ(out->shape, (std::vector<std::int64_t>{2, 20, 6625}));
    EXPECT_EQ(out->values.size(), 2u * 20 * 6625);
    const std::int64_t wrong[] = {1, 3, 48};  // a rank the model refuses
    auto bad = (*s)->run(in, wrong);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("OCR_INFERENCE: ", 0), 0u) << bad.error();
  }
  // s went out of scope with the block, so its release must be counted by now; the failed create
  // below comes after this snapshot.
  const auto after = counters.snapshot();
  EXPECT_EQ(after.live[0], before.live[0]);
  EXPECT_EQ(after.released[0], before.released[0] + 1);
  auto missing = ort::Session::create("/nonexistent/rec.onnx", {1, false, false, std::nullopt});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("OCR_INFERENCE: ", 0), 0u);
}

TEST_F(RealRuntime, EngineLoadChecksDigestsThreadsAndTheDictionary) {
  tessaro_lib::support::CancellationToken cancel;
  auto zero = pd::PaddleEngine::load(models(), 0, cancel);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "OCR_MODEL: threads must be positive");

  auto engine = pd::PaddleEngine::load(models(), 1, cancel);
  ASSERT_TRUE(engine.ok()) << engine.error();
  EXPECT_EQ((*engine)->class_count(), 6625u);
  EXPECT_EQ((*engine)->processing_version(), "paddle-onnx-1:ppocrv4-ch-mobile-1.4.2-int8-1:params-6");

  // A copy of the package with one byte of rec.onnx flipped is refused before any session.
  const fs::path tmp = fs::temp_directory_path() / ("vx-ocr-models-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  for (const char* f : {"det.onnx", "rec.onnx", "dict.txt"}) fs::copy_file(models() / f, tmp / f);
  {
    // Opening for both reading and writing changes the file in place without truncating it. The
    // closing brace flushes and closes it before load reads it.
    std::fstream f(tmp / "rec.onnx", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c = 0;
    f.read(&c, 1);
    c = char(c ^ 0x01);
    // Reading moved the position to 1001, and a file stream needs a seek between a read and a
    // write in any case.
    f.seekp(1000);
    f.write(&c, 1);
  }
  auto& counters = tessaro_lib::records::OcrInstanceCounters::global();
  const auto before = counters.snapshot();
  auto flipped = pd::PaddleEngine::load(tmp, 1, cancel);
  ASSERT_FALSE(flipped.ok());
  EXPECT_EQ(flipped.error(), "OCR_MODEL: checksum mismatch: " + (tmp / "rec.onnx").string());
  // An unchanged created count shows that no session was built, not even for the intact det.onnx.
  EXPECT_EQ(counters.snapshot().created, before.created);

  // The same dictionary with CRLF line ends gives the same table.
  {
    std::ifstream in(models() / "dict.txt", std::ios::binary);
    std::ofstream out(tmp / "dict-crlf.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) out << line << "\r\n";
  }
  auto lf = pd::read_character_table(models() / "dict.txt");
  auto crlf = pd::read_character_table(tmp / "dict-crlf.txt");
  ASSERT_TRUE(lf.ok() && crlf.ok());
  EXPECT_EQ(lf->size(), 6625u);
  EXPECT_EQ(*lf, *crlf);
  // Index 0 is the empty string and the last index, 6624, the space; the table has one entry for
  // each class the recognition model gives a value for.
  EXPECT_EQ(lf->front(), "");
  EXPECT_EQ(lf->back(), " ");
  fs::remove_all(tmp);
}

TEST(ModelDigest, StreamsTheFileAndComparesExactly) {
  const fs::path tmp = fs::temp_directory_path() / ("vx-ocr-digest-" + std::to_string(::getpid()));
  std::ofstream(tmp).close();
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(pd::verify_model_digest(tmp, empty).ok());
  // The same digits in upper case count as a mismatch: the comparison is case-sensitive. The cast
  // is needed because toupper is undefined for negative char values.
  std::string upper = empty;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(pd::verify_model_digest(tmp, upper).error(), "OCR_MODEL: checksum mismatch: " + tmp.string());
  fs::remove(tmp);
  // A file that cannot be opened must be told apart from one with the wrong content, hence the Io
  // kind and not a checksum message.
  auto missing = pd::verify_model_digest(tmp, empty);
  EXPECT_EQ(tessaro_lib::ocr::error_kind(missing.error_info()), tessaro_lib::ocr::OcrErrorKind::Io) << missing.error();

  // The built-in manifest names the shipped files with their real digests.
  auto m = tessaro_lib::records::read_builtin_model_manifest();
  ASSERT_TRUE(m.ok());
  if (fs::exists(models() / "det.onnx")) {
    for (const auto& f : m->files) EXPECT_TRUE(pd::verify_model_digest(models() / f.name, f.sha256).ok()) << f.name;
  }
}

}  // namespace
