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
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ocr::OcrError::io("read failed: " + path);
  return bytes;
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

void print(const std::string& header, const ocr::paddle::RecognizeOutcome& out, bool json, const std::string& file,
           int page, UnitPlace place = {}) {
  if (!json) {
    std::cout << "# " << header << "\n";
    for (const auto& b : out.blocks) std::cout << b.text << "\n";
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
  std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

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
  support::CancellationToken cancel;
  auto engine = ocr::paddle::PaddleEngine::load(*dir, 2, cancel);
  if (!engine) {
    std::cerr << engine.error() << "\n";
    return 1;
  }
  int status = 0;
  auto fail = [&](const std::string& what, const std::string& error) {
    std::cerr << what << ": " << error << "\n";
    status = 1;
  };
  auto read_one = [&](const std::string& header, const std::string& file, int page,
                      support::Result<ocr::image::RgbImage> img, UnitPlace place = {}) {
    if (!img) return fail(header, img.error());
    auto out = (*engine)->recognize(*img, cancel);
    if (!out) return fail(header, out.error());
    print(header, *out, json, file, page, place);
  };
  for (const auto& f : files) {
    const std::string ext = extension_of(f);
    if (ext == "docx" || ext == "pptx" || ext == "xlsx") {
      auto archive = tessaro_lib::scanner::parsers::open_office_package(f);
      if (!archive) {
        fail(f, ocr::OcrError::image(archive.error()).text);
        continue;
      }
      auto package = ocr::office::extract_images(*archive, ext, extracted_text(f));
      if (!package) {
        fail(f, package.error());
        continue;
      }
      for (const auto& unit : package->units) {
        const std::string header = f + " " + unit.anchor + " " + unit.source_id + " @" + std::to_string(unit.position);
        read_one(header, f, 0, ocr::office::decode_office_unit(*package, unit), UnitPlace{&unit});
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
  support::log::flush();
  return status;
}
