/*
 * Builds the set of callables through which OCR work opens a source file, learns its identity,
 * reads it as an office package and reaches PDF pages, and the probe that tests a text's terms.
 * Opening and identifying both go through identity_of, so the strings they give for one path can
 * be compared to detect a change.
 */
#include "scanner/ocr_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "scanner/extraction_runtime.h"
#include "scanner/parsers/office_package.h"
#include "scanner/tokenizer/tokenizer.h"
#include "support/file_time.h"
#include "support/text.h"

namespace tessaro_lib::scanner {
namespace {

namespace xr = extraction_runtime;

// Device, inode, size, modification and change time of the open file.
support::Result<std::string> identity_of(int fd, const std::filesystem::path& path) {
  VX_TRY_ASSIGN(xr::PhysicalSnapshot s, xr::snapshot_of(fd, path));
  // The change time is taken from the same descriptor as the snapshot, so both describe one inode
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return support::err(std::strerror(errno));
  return fmt::format("{}:{}:{}:{}:{}", s.volume, s.file_index, s.size, s.modified_ns,
                     support::file_time_ns(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
}

}  // namespace

ocr::SourceAccess ocr_source_access(const std::filesystem::path& pdf_helper) {
  ocr::SourceAccess a;
  a.open = [](const std::string& path) -> support::Result<std::optional<ocr::SourceFile>> {
    VX_TRY_ASSIGN(xr::PhysicalSnapshot expected, xr::stat_open_file(path));
    VX_TRY_ASSIGN(xr::CheckedOpen checked, xr::open_checked_source(path, expected));
    auto* same = std::get_if<xr::Unchanged>(&checked);
    // Any outcome but Unchanged yields an empty optional, which callers must tell apart from an
    // error.
    if (!same) return std::optional<ocr::SourceFile>();
    VX_TRY_ASSIGN(std::string identity, identity_of(same->file.fd(), path));
    return std::optional<ocr::SourceFile>(ocr::SourceFile(same->file.release(), std::move(identity)));
  };
  a.identity = [](const std::string& path) -> support::Result<std::string> {
    VX_TRY_ASSIGN(xr::OpenFile f, xr::open_for_read(path));
    return identity_of(f.fd(), path);
  };
  a.open_package = [](const ocr::SourceFile& file)
      -> support::Result<std::shared_ptr<const ocr::office::PackageArchive>> {
    // The package reader gets a duplicate, so `file` keeps its own descriptor; the two share one
    // file offset.
    const int copy = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return support::err(std::string("dup: ") + std::strerror(errno));
    VX_TRY_ASSIGN(auto package, parsers::open_office_package_fd(copy));
    return std::shared_ptr<const ocr::office::PackageArchive>(std::move(package));
  };
  a.pdf = ocr::pdf::isolated_access(pdf_helper);
  return a;
}

ocr::access::TermProbe ocr_term_probe() {
  return [](std::string_view text) {
    // next_char moves i past the character it returns, hence the loop without a step.
    for (const auto& t : tokenizer::tokenize_terms(text))
      for (std::size_t i = 0; i < t.term.size();)
        if (support::text::is_letter_or_digit(support::text::next_char(t.term, i))) return true;
    return false;
  };
}

}  // namespace tessaro_lib::scanner
