/*
 * Adapts the ZIP reader to the package interface the OCR engine reads Office pictures through. The
 * three open functions differ only in where the bytes come from: a path is turned into a
 * descriptor and handed on, while a descriptor or a memory block becomes the source of an archive.
 * Each ends in a ZipPackage that shares ownership of that archive and looks entries up by name on
 * each call.
 */
#include "scanner/parsers/office_package.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "scanner/parsers/ooxml.h"
#include "scanner/parsers/zip.h"
#include "support/regular_file.h"

namespace tessaro_lib::scanner::parsers {
namespace {

class ZipPackage final : public ocr::office::PackageArchive {
 public:
  explicit ZipPackage(std::shared_ptr<zip::Archive> a) : archive_(std::move(a)) {}
  bool contains(std::string_view name) const override { return archive_->find(name).has_value(); }
  support::Result<std::string> read(std::string_view name, std::size_t max_bytes) const override {
    auto idx = archive_->find(name);
    if (!idx) return support::err(std::string(ocr::office::kEntryNotFound));
    VX_TRY_ASSIGN(auto reader, archive_->open_entry(*idx));
    std::string out;
    char buf[65536];
    // An entry longer than max_bytes comes back cut, without an error. With a limit of 100000, a
    // full first read of 65536 leaves 34464 to ask for.
    while (out.size() < max_bytes) {
      VX_TRY_ASSIGN(std::size_t got, reader->read(buf, std::min(sizeof buf, max_bytes - out.size())));
      if (got == 0) break;
      out.append(buf, got);
    }
    return out;
  }
  support::Result<bool> within_expansion_limit(std::uint64_t limit) const override {
    VX_TRY_ASSIGN(ZipBudgetOutcome o, read_zip_within_budget(*archive_, limit, nullptr));
    // Going over the limit is a false result, not an error; a total exactly at the limit still
    // passes.
    return o == ZipBudgetOutcome::WithinBudget;
  }
  std::vector<std::string> slide_entries() const override { return list_pptx_slide_entries(*archive_); }

 private:
  std::shared_ptr<zip::Archive> archive_;
};

}  // namespace

support::Result<std::shared_ptr<ocr::office::PackageArchive>> open_office_package(const std::filesystem::path& path) {
  int fd = support::open_regular_file(path);
  if (fd < 0) return support::err(std::string("cannot open ") + path.string() + ": " + std::strerror(errno));
  return open_office_package_fd(fd);
}

support::Result<std::shared_ptr<ocr::office::PackageArchive>> open_office_package_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is saved before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return support::err(e);
  }
  VX_TRY_ASSIGN(auto archive, zip::Archive::open(zip::file_source(BoundedSourceReader(fd, std::uint64_t(st.st_size)))));
  return std::shared_ptr<ocr::office::PackageArchive>(std::make_shared<ZipPackage>(std::move(archive)));
}

support::Result<std::shared_ptr<ocr::office::PackageArchive>> open_office_package_bytes(std::string_view bytes) {
  VX_TRY_ASSIGN(auto archive, zip::Archive::open(zip::memory_source(bytes)));
  return std::shared_ptr<ocr::office::PackageArchive>(std::make_shared<ZipPackage>(std::move(archive)));
}

}  // namespace tessaro_lib::scanner::parsers
