/*
 * Follows one file from search result to finished phone transfer and makes sure at each stage that
 * it is still the same file. check_size records the file's identity at search time, and a random
 * reference stands for that record until the phone asks for it. open_for_transfer resolves the
 * grant again, opens the file anew and compares it with the record. Chunks are then read from that
 * one handle, and verify_after_transfer repeats the checks on it after the last chunk. Failures
 * come back as short code texts.
 */
#include "mobile_access/download.h"

#include "auth/ids.h"
#include "mobile_access/messages.h"
#include "mobile_access/scope.h"
#include "support/text.h"

namespace tessaro_lib::mobile_download {

namespace code = platform::file_code;
using Node = platform::FileIdentitySource::Node;

namespace {

support::Error fail(std::string_view c) { return support::err(std::string(c)); }

// `path` strictly below `dir`, component by component.
bool below(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // The root needs its own case: it keeps its single slash, so the test below would look for a
  // second slash and refuse "/a".
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  // The separator test keeps out siblings that share a prefix: with dir "/a/b", "/a/bc/d" has 'c'
  // at index 4 and fails, while "/a/b/c" passes.
  return path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

// Equal as paths: the same components, repeated or trailing separators aside.
bool same_path(std::string_view a, std::string_view b) {
  // Skips separators and returns the next component, or an empty view once the text is used up.
  auto next = [](std::string_view s, std::size_t& i) {
    while (i < s.size() && s[i] == '/') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != '/') ++i;
    return s.substr(start, i - start);
  };
  std::size_t i = 0, j = 0;
  for (;;) {
    auto x = next(a, i), y = next(b, j);
    // A path that ends first gives an empty component against a name, so a mere prefix is unequal;
    // "/a//b/" and "/a/b" both give a, b, then empty.
    if (x != y) return false;
    if (x.empty()) return true;
  }
}

}  // namespace

// An inode number can be reused after a file is deleted, so born_ns is compared along with it.
bool same_file_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.file.device == b.file.device && a.file.inode == b.file.inode && a.file.born_ns == b.file.born_ns &&
         a.directory.device == b.directory.device && a.directory.inode == b.directory.inode &&
         a.directory.born_ns == b.directory.born_ns && same_path(a.file.final_path, b.file.final_path) &&
         same_path(a.directory.final_path, b.directory.final_path);
}

support::Result<FileIdentity> check_opened_file(platform::FileIdentitySource& fs, Node& file, Node& directory) {
  VX_TRY_ASSIGN(auto id, fs.identify(file, directory));
  if (!id.regular) return fail(code::kNotFile);
  if (!below(id.file.final_path, id.directory.final_path)) return fail(code::kOutsideScope);
  // Another name of the same file may lie anywhere on the volume.
  if (id.links != 1) return fail(code::kOutsideScope);
  return id;
}

namespace {

struct Opened {
  std::unique_ptr<Node> directory;
  std::unique_ptr<Node> file;
};

// The file is opened relative to the directory handle, not by its full path, so both handles
// belong to the same folder even if the root path is switched in between. A path outside the root
// is refused before anything is opened.
support::Result<Opened> open_pair(platform::FileIdentitySource& fs, const std::string& path, const std::string& root,
                                  platform::FileIdentitySource::OpenFor mode) {
  auto rel = mobile_search::relative_path_under(path, root);
  if (!rel) return fail(code::kOutsideScope);
  Opened o;
  VX_TRY_ASSIGN(o.directory, fs.open_directory(root));
  VX_TRY_ASSIGN(o.file, fs.open_below(*o.directory, *rel, mode));
  return o;
}

}  // namespace

// Both handles are released on return; only the identity is kept, which is why a later open has to
// compare against it.
support::Result<DownloadSource> identify_file(platform::FileIdentitySource& fs, std::int64_t file_id,
                                              const std::string& path, const std::string& root) {
  VX_TRY_ASSIGN(auto o, open_pair(fs, path, root, platform::FileIdentitySource::OpenFor::Attributes));
  VX_TRY_ASSIGN(auto id, check_opened_file(fs, *o.file, *o.directory));
  return DownloadSource{path, root, std::move(id), file_id};
}

support::Result<DownloadSource> check_size(platform::FileIdentitySource& fs, std::int64_t file_id,
                                           const std::string& path, const std::string& root) {
  VX_TRY_ASSIGN(auto source, identify_file(fs, file_id, path, root));
  // The limit is inclusive: a file of exactly kMaxDownloadBytes passes.
  if (source.identity.size > kMaxDownloadBytes) return support::err("DOWNLOAD_TOO_LARGE");
  return source;
}

std::string register_download_ref(DownloadRefs& refs, support::Clock::Instant now, DownloadSource source) {
  std::string ref = auth::new_request_id();
  refs.add(ref, std::move(source), now);
  return ref;
}

support::Result<DownloadSource> resolve_download_ref(const DownloadRefs& refs, std::string_view ref,
                                                     support::Clock::Instant now) {
  const DownloadSource* s = refs.find(ref, now);
  if (!s) return support::err("DOWNLOAD_REF_EXPIRED");
  // Copied out, because the pointer leads into the table and a later add may drop the entry.
  return *s;
}

support::Result<PreparedDownload> open_for_transfer(platform::FileIdentitySource& fs, const records::Grant& grant,
                                                    const DownloadSource& source, std::string transfer_id,
                                                    std::shared_ptr<void> permit) {
  VX_TRY_ASSIGN(auto found, mobile_search::resolve_download_file(grant, source.file_id));
  // The grant must still lead to the path and root seen at search time; this is settled before any
  // handle is opened.
  if (found.path != source.path || found.root != source.root) return support::err("DOWNLOAD_FILE_CHANGED");
  VX_TRY_ASSIGN(auto o, open_pair(fs, found.path, found.root, platform::FileIdentitySource::OpenFor::Reading));
  VX_TRY_ASSIGN(auto id, check_opened_file(fs, *o.file, *o.directory));
  if (!same_file_identity(id, source.identity)) return support::err("DOWNLOAD_FILE_CHANGED");
  // Checked again because same_file_identity ignores size: a file that has grown since the search
  // gets this far.
  if (id.size > kMaxDownloadBytes) return support::err("DOWNLOAD_TOO_LARGE");
  const auto slash = found.path.rfind('/');
  const std::string last = slash == std::string::npos ? found.path : found.path.substr(slash + 1);
  if (last.empty() || !support::text::is_valid_utf8(last)) return support::err("DOWNLOAD_FILENAME_INVALID");
  PreparedDownload p;
  p.display_filename = sanitize_filename(last);
  // Taken from the cleaned name, so the type fits the name the phone is shown.
  p.content_type = mobile_download::content_type_for_extension(p.display_filename);
  p.size = id.size;
  p.identity = std::move(id);
  p.source = source;
  p.transfer_id = std::move(transfer_id);
  p.permit = std::move(permit);
  p.file = std::move(o.file);
  p.directory = std::move(o.directory);
  // A plain pointer: the identity source must outlive the prepared download, since reading and the
  // final check go through it.
  p.fs = &fs;
  return p;
}

support::Result<std::string> read_chunk(PreparedDownload& p) {
  std::string buffer(kChunkBytes, '\0');
  VX_TRY_ASSIGN(auto n, p.fs->read(*p.file, buffer.data(), buffer.size()));
  buffer.resize(n);
  return buffer;
}

support::Status verify_after_transfer(const records::Grant& grant, PreparedDownload& p) {
  VX_TRY_ASSIGN(auto found, mobile_search::resolve_download_file(grant, p.source.file_id));
  if (found.path != p.source.path || found.root != p.source.root) return support::err("DOWNLOAD_FILE_CHANGED");
  VX_TRY_ASSIGN(auto now, check_opened_file(*p.fs, *p.file, *p.directory));
  // Measured against what open_for_transfer saw, with the identity's own equality instead of
  // same_file_identity.
  if (!(now == p.identity)) return support::err("DOWNLOAD_FILE_CHANGED");
  // The held directory handle stays valid even if another folder now stands at the root path, so
  // that path is opened once more.
  VX_TRY_ASSIGN(auto fresh_dir, p.fs->open_directory(found.root));
  auto through_fresh = check_opened_file(*p.fs, *p.file, *fresh_dir);
  // A failed check through the new folder also ends here; its own error text is not passed on.
  if (!through_fresh || !(*through_fresh == p.identity)) return support::err("DOWNLOAD_OUTSIDE_SCOPE");
  return {};
}

// Works byte by byte, and bytes from 0x80 up pass through, so multibyte letters survive. For
// example, "a:b?.txt.." becomes "a_b_.txt", and "..." becomes "download".
std::string sanitize_filename(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';
      // Skips the second byte of the pair, so one control character gives one underscore and no
      // stray continuation byte is left.
      ++i;
      continue;
    }
    const bool reserved = c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
                          c == '?' || c == '|' || c == '\\';
    out += reserved ? '_' : static_cast<char>(c);
  }
  std::string_view t = support::text::trim(out);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return t.empty() ? "download" : std::string(t);
}

}  // namespace tessaro_lib::mobile_download
