// vornix-ocr [--json] FILE...: reads the text in pictures (and scanned PDF pages) the way the
// program's OCR engine does, with the models beside this executable. Prints "# FILE" (for a PDF
// "# FILE page N", for a picture inside a docx, pptx or xlsx "# FILE ANCHOR SOURCE_ID @POSITION")
// and then one paragraph per line; --json prints one object per picture with
// each paragraph's confidence and bounding box and the page rotation. On any failure the exit
// status is 1 and the error text goes to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ocr/error.h"
#include "ocr/office/pictures.h"
#include "ocr/ort/runtime.h"
#include "ocr/paddle/engine.h"
#include "ocr/pdf/pages.h"
#include "ocr/timing/input.h"
#include "ocr/timing/timing.h"
#include "platform/executable.h"
#include "platform/pdfium.h"
#include "scanner/parsers/extract.h"
#include "scanner/parsers/office_package.h"
#include "support/log.h"

namespace {

namespace ocr = tessaro_lib::ocr;
namespace support = tessaro_lib::support;

class StderrSink : public support::log::Sink {
 public:
  void write(const support::log::Record& r) override {
    if (r.target == "ocr_timing")
      std::cerr << r.message << "\n";
    else
      std::cerr << "[" << support::log::level_name(r.level) << "] " << r.target << ": " << r.message << "\n";
  }
};

support::Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ocr::OcrError::io("cannot open " + path);
  // A directory opens, and its first read throws.
  try {
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return ocr::OcrError::io("read failed: " + path);
    return bytes;
  } catch (const std::ios_base::failure&) {
    return ocr::OcrError::io("read failed: " + path);
  }
}

// Where an Office picture sits: its unit, printed with the paragraphs read from it.
struct UnitPlace {
  const ocr::office::OfficeImageUnit* unit = nullptr;
};

// The text the full-text index holds for the file, against which picture positions are counted.
std::string extracted_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return {};
  }
  auto r = tessaro_lib::scanner::parsers::extract_text(path, fd, std::uint64_t(st.st_size), {});
  return r.ok() ? r.outcome().text : std::string();
}

std::string extension_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

void print(std::ostream& os, const std::string& header, const ocr::paddle::RecognizeOutcome& out, bool json,
           const std::string& file, int page, UnitPlace place = {}) {
  if (!json) {
    os << "# " << header << "\n";
    for (const auto& b : out.blocks) os << b.text << "\n";
    return;
  }
  nlohmann::ordered_json j;
  j["file"] = file;
  if (page > 0) j["page"] = page;
  if (place.unit) {
    j["source_id"] = place.unit->source_id;
    j["anchor"] = place.unit->anchor;
    j["position"] = place.unit->position;
  }
  j["rotation"] = out.rotation;
  auto paras = nlohmann::ordered_json::array();
  for (const auto& b : out.blocks) {
    nlohmann::ordered_json p;
    p["text"] = b.text;
    p["confidence"] = b.confidence;
    auto box = nlohmann::ordered_json::array();
    for (const auto& pt : b.bbox) box.push_back({pt[0], pt[1]});
    p["bbox"] = std::move(box);
    paras.push_back(std::move(p));
  }
  j["paragraphs"] = std::move(paras);
  os << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

// Pictures are decoded in file order on the main thread and recognised by the workers, each with
// its own engine; what they read is printed in file order. Two engines of one inference thread
// each read more pages in the same time than one engine of two: the recognizer's small
// convolutions scale poorly across threads inside one run.
class Readers {
 public:
  struct Job {
    std::size_t slot = 0;
    std::string header, file;
    int page = 0;
    UnitPlace place;
    std::shared_ptr<const void> keep;  // what `place` points into
    ocr::image::RgbImage img;
  };

  Readers(std::vector<std::unique_ptr<ocr::paddle::PaddleEngine>> engines, bool json)
      : engines_(std::move(engines)), json_(json) {
    for (std::size_t i = 0; i < engines_.size(); ++i) threads_.emplace_back([this, i] { work(*engines_[i]); });
  }
  ~Readers() { finish(); }

  // A slot for the next unit in file order.
  std::size_t reserve() {
    std::lock_guard g(mu_);
    slots_.emplace_back();
    return slots_.size() - 1;
  }
  void fail(std::size_t slot, const std::string& what, const std::string& error) {
    std::lock_guard g(mu_);
    slots_[slot].err = what + ": " + error;
    slots_[slot].done = true;
    print_ready();
  }
  // Waits while every worker is busy and one job is already waiting, which bounds the decoded
  // pictures held at once.
  void submit(Job job) {
    std::unique_lock g(mu_);
    space_.wait(g, [&] { return queue_.size() < engines_.size(); });
    queue_.push_back(std::move(job));
    ready_.notify_one();
  }
  // Prints everything and answers whether every unit was read.
  bool finish() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard g(mu_);
    print_ready();
    return ok_;
  }

 private:
  struct Slot {
    bool done = false;
    std::string out, err;
  };

  void work(ocr::paddle::PaddleEngine& engine) {
    support::CancellationToken cancel;
    for (;;) {
      Job job;
      {
        std::unique_lock g(mu_);
        ready_.wait(g, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
      }
      auto out = engine.recognize(job.img, cancel);
      std::ostringstream os;
      if (out) print(os, job.header, *out, json_, job.file, job.page, job.place);
      std::lock_guard g(mu_);
      auto& s = slots_[job.slot];
      if (out)
        s.out = std::move(os).str();
      else
        s.err = job.header + ": " + out.error();
      s.done = true;
      print_ready();
    }
  }
  // Under mu_: prints the finished slots that follow the last printed one.
  void print_ready() {
    while (printed_ < slots_.size() && slots_[printed_].done) {
      auto& s = slots_[printed_++];
      std::cout << s.out << std::flush;
      if (!s.err.empty()) {
        std::cerr << s.err << "\n";
        ok_ = false;
      }
      s = Slot{true, {}, {}};
    }
  }

  std::vector<std::unique_ptr<ocr::paddle::PaddleEngine>> engines_;
  bool json_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Job> queue_;
  std::deque<Slot> slots_;
  std::size_t printed_ = 0;
  bool closed_ = false;
  bool ok_ = true;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json")
      json = true;
    else if (!a.empty() && a[0] == '-') {
      std::cerr << "usage: vornix-ocr [--json] FILE...\n";
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::cerr << "usage: vornix-ocr [--json] FILE...\n";
    return 2;
  }
  support::log::install(ocr::timing::enabled() ? "warn,ocr_timing=info" : "warn", {std::make_shared<StderrSink>()});

  auto exe = tessaro_lib::platform::current_exe();
  if (!exe) {
    std::cerr << exe.error() << "\n";
    return 1;
  }
  auto dir = ocr::paddle::model_directory(exe->parent_path() / "ocr-models");
  if (!dir) {
    std::cerr << dir.error() << "\n";
    return 1;
  }
  // Two inference threads in all: one engine of two for a single file, else two of one.
  const std::size_t workers = files.size() > 1 ? 2 : 1;
  support::CancellationToken cancel;
  std::vector<std::unique_ptr<ocr::paddle::PaddleEngine>> engines(workers);
  std::vector<std::string> load_errors(workers);
  {
    std::vector<std::thread> loaders;
    for (std::size_t i = 0; i < workers; ++i)
      loaders.emplace_back([&, i] {
        auto e = ocr::paddle::PaddleEngine::load(*dir, 2 / workers, cancel);
        if (e)
          engines[i] = std::move(*e);
        else
          load_errors[i] = e.error();
      });
    for (auto& t : loaders) t.join();
  }
  for (const auto& e : load_errors)
    if (!e.empty()) {
      std::cerr << e << "\n";
      return 1;
    }
  Readers readers(std::move(engines), json);
  auto fail = [&](const std::string& what, const std::string& error) { readers.fail(readers.reserve(), what, error); };
  auto read_one = [&](const std::string& header, const std::string& file, int page,
                      support::Result<ocr::image::RgbImage> img, UnitPlace place = {},
                      std::shared_ptr<const void> keep = {}) {
    if (!img) return fail(header, img.error());
    readers.submit({readers.reserve(), header, file, page, place, std::move(keep), std::move(*img)});
  };
  for (const auto& f : files) {
    const std::string ext = extension_of(f);
    if (ext == "docx" || ext == "pptx" || ext == "xlsx") {
      auto archive = tessaro_lib::scanner::parsers::open_office_package(f);
      if (!archive) {
        fail(f, ocr::OcrError::image(archive.error()).text);
        continue;
      }
      auto extracted = ocr::office::extract_images(*archive, ext, extracted_text(f));
      if (!extracted) {
        fail(f, extracted.error());
        continue;
      }
      auto package = std::make_shared<const ocr::office::OfficePackage>(std::move(*extracted));
      for (const auto& unit : package->units) {
        const std::string header = f + " " + unit.anchor + " " + unit.source_id + " @" + std::to_string(unit.position);
        read_one(header, f, 0, ocr::office::decode_office_unit(*package, unit), UnitPlace{&unit}, package);
      }
      continue;
    }
    auto bytes = read_file(f);
    if (!bytes) {
      fail(f, bytes.error());
      continue;
    }
    if (bytes->size() >= 5 && std::string_view(reinterpret_cast<const char*>(bytes->data()), 5) == "%PDF-") {
      auto pages = ocr::pdf::page_count(*bytes);
      if (!pages) {
        fail(f, pages.error());
        continue;
      }
      for (std::uint32_t p = 0; p < *pages; ++p) {
        auto page = ocr::pdf::render_page(*bytes, p);
        if (page) page = ocr::timing::input_resize_stage(std::move(*page), ocr::timing::kInputMaxSide,
                                                        ocr::timing::kInputMaxPixels);
        read_one(f + " page " + std::to_string(p + 1), f, int(p + 1), std::move(page));
      }
      continue;
    }
    read_one(f, f, 0, ocr::timing::input_decode_stage(*bytes, ocr::timing::kInputMaxSide, ocr::timing::kInputMaxPixels));
  }
  const bool ok = readers.finish();
  support::log::flush();
  return ok ? 0 : 1;
}
