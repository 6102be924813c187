/*
 * Converts the updater's records to and from JSON and keeps the accepted manifest state on disk
 * between runs. Each json_record overload describes one record's members, and both json::write and
 * read_object work from such a description. A verified UpdateInfo is narrowed to an
 * AcceptedManifestState by accepted_state_from_update_info. That state is stored by
 * persist_accepted_manifest_state and comes back through load_accepted_manifest_state, which tells
 * a missing file from one that cannot be used. The durable file functions only forward to
 * support::durable.
 */
#include "updater/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/durable_file.h"
#include "support/json.h"
#include "support/text.h"

namespace tessaro_lib::updater {

namespace json = support::json;
namespace fs = std::filesystem;
using support::err;

// The unnamed pointer parameter carries no data; its type alone selects the overload for a record.
// The static spec is built on the first call and lives until the program ends, so the returned
// reference stays valid. The strings are the member names in the JSON text, so renaming one
// changes the format of what is written and read.
const json::RecordSpec<UpdateInfo>& json_record(const UpdateInfo*) {
  static const auto spec = json::record<UpdateInfo>("UpdateInfo")
                               .req("version", &UpdateInfo::version)
                               .opt("minimum_supported_version", &UpdateInfo::minimum_supported_version)
                               .req("notes", &UpdateInfo::notes)
                               .opt("url_win64", &UpdateInfo::url_win64)
                               .opt("hash_win64", &UpdateInfo::hash_win64)
                               .opt("mirror_url_win64", &UpdateInfo::mirror_url_win64)
                               .opt("size_win64", &UpdateInfo::size_win64)
                               .opt("manifest_sha256", &UpdateInfo::manifest_sha256)
                               .opt("key_id", &UpdateInfo::key_id)
                               .opt("url_mac", &UpdateInfo::url_mac)
                               .opt("hash_mac", &UpdateInfo::hash_mac)
                               .opt("url_linux", &UpdateInfo::url_linux)
                               .opt("hash_linux", &UpdateInfo::hash_linux)
                               .build();
  return spec;
}

// All four members are required, so a stored state lacking one does not load;
// load_accepted_manifest_state then reports Unreadable, not a half-filled state.
const json::RecordSpec<AcceptedManifestState>& json_record(const AcceptedManifestState*) {
  static const auto spec = json::record<AcceptedManifestState>("AcceptedManifestState")
                               .req("version", &AcceptedManifestState::version)
                               .req("manifest_sha256", &AcceptedManifestState::manifest_sha256)
                               .req("package_sha256", &AcceptedManifestState::package_sha256)
                               .req("key_id", &AcceptedManifestState::key_id)
                               .build();
  return spec;
}

const json::RecordSpec<UpdateReadyPayload>& json_record(const UpdateReadyPayload*) {
  static const auto spec = json::record<UpdateReadyPayload>("UpdateReadyPayload")
                               .req("version", &UpdateReadyPayload::version)
                               .req("notes", &UpdateReadyPayload::notes)
                               .req("installer_path", &UpdateReadyPayload::installer_path)
                               .build();
  return spec;
}

namespace {

// An object (never the array form), nothing but white space after it.
template <class T>
support::Result<T> read_object(std::string_view text) {
  VX_TRY_ASSIGN(json::Node root, json::parse_node(text));
  json::Ctx ctx(text);
  if (root.kind != json::Node::Kind::Object) return json::invalid_type(ctx, root, "an object");
  // The trailing check uses the end of the parsed root and runs before the typed read, so a second
  // value after the object fails even when the object itself is a good record.
  VX_TRY(json::check_trailing(ctx, root.end));
  return json::read_node<T>(ctx, root);
}

}  // namespace

std::string write_update_info(const UpdateInfo& info) { return json::write(info); }
support::Result<UpdateInfo> read_update_info(std::string_view text) { return read_object<UpdateInfo>(text); }

// Yields a state only when the description can bind a download to its manifest: a manifest hash of
// 64 hex digits in either case, a key id that is not blank, and a package hash of 64 characters.
// An absent hash_win64 gives nullopt. The key id is trimmed only for the blank test and is copied
// as it stands.
std::optional<AcceptedManifestState> accepted_state_from_update_info(const UpdateInfo& info) {
  if (info.manifest_sha256.size() != 64) return std::nullopt;
  // The cast keeps isxdigit defined for bytes above 127 where char is signed.
  for (char c : info.manifest_sha256)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (support::text::trim(info.key_id).empty()) return std::nullopt;
  if (!info.hash_win64 || info.hash_win64->size() != 64) return std::nullopt;
  return AcceptedManifestState{info.version, info.manifest_sha256, *info.hash_win64, info.key_id};
}

std::string write_accepted_manifest_state(const AcceptedManifestState& state) { return json::write(state); }
support::Result<AcceptedManifestState> read_accepted_manifest_state(std::string_view text) {
  return read_object<AcceptedManifestState>(text);
}
std::string write_update_ready_payload(const UpdateReadyPayload& payload) { return json::write(payload); }

LoadedAcceptedState load_accepted_manifest_state(const fs::path& directory) {
  LoadedAcceptedState out;
  const fs::path path = directory / kAcceptedStateFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as Absent. A file that exists but cannot be opened, for example for lack
    // of permission, is Unreadable, so a caller can treat it differently from a first run.
    out.outcome = errno == ENOENT ? LoadedAcceptedState::Outcome::Absent : LoadedAcceptedState::Outcome::Unreadable;
    return out;
  }
  // The state is four short texts; anything far larger is not one.
  constexpr std::size_t kCap = 64 * 1024;
  std::string text;
  char buf[4096];
  bool failed = false;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; it is neither an error nor the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The cap is tested after each append, so the text can pass 65536 bytes by at most one
    // 4096-byte buffer before reading stops. Exactly 65536 bytes is still accepted.
    if (text.size() > kCap) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  // I/O errors, oversized files and JSON that does not parse all end as Unreadable; the particular
  // error text is dropped.
  auto state = failed ? support::Result<AcceptedManifestState>(err("unreadable")) : read_accepted_manifest_state(text);
  if (!state) {
    out.outcome = LoadedAcceptedState::Outcome::Unreadable;
    return out;
  }
  out.outcome = LoadedAcceptedState::Outcome::Stored;
  out.state = std::move(*state);
  return out;
}

support::Status write_file_durably(const fs::path& path, std::string_view bytes) {
  return support::durable::write_file(path, bytes);
}
support::Status replace_file_durably(const fs::path& from, const fs::path& to) {
  return support::durable::replace_file(from, to);
}
support::Status sync_directory(const fs::path& directory) { return support::durable::sync_directory(directory); }

// The part file sits in the same directory as the final one, so the replacement stays within one
// file system. If writing it fails, the function returns before the replacement and the earlier
// state remains. A directory that already exists is not an error.
support::Status persist_accepted_manifest_state(const fs::path& directory, const AcceptedManifestState& state) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return err("cannot create " + directory.string() + ": " + ec.message());
  const fs::path part = directory / (std::string(kAcceptedStateFile) + ".part");
  VX_TRY(write_file_durably(part, write_accepted_manifest_state(state)));
  return replace_file_durably(part, directory / kAcceptedStateFile);
}

}  // namespace tessaro_lib::updater
