// The phone download's file checks: what a search result keeps of a file, the session's
// references to it (300 s, at most 1000), and the preparation that opens the file again and makes
// sure it is still that file, still inside the granted folder, and not too large.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "records/mobile_access.h"
#include "records/phone.h"
#include "support/clock.h"
#include "support/result.h"

namespace tessaro_lib::mobile_download {

using FileIdentity = platform::OpenedIdentity;
inline constexpr std::uint64_t kMaxDownloadBytes = records::kMobileDownloadMaxBytes;
inline constexpr std::size_t kChunkBytes = 16'384;

struct DownloadSource {
  std::string path;
  std::string root;
  FileIdentity identity;
  std::int64_t file_id = 0;
  bool operator==(const DownloadSource&) const = default;
};

// Same file and folder (device and inode of both) at the same final paths; size and times are not
// compared.
bool same_file_identity(const FileIdentity& a, const FileIdentity& b);

// Regular files only, below the folder's final path, with a single name (another link to it may
// lie outside the grant).
support::Result<FileIdentity> check_opened_file(platform::FileIdentitySource& fs, platform::FileIdentitySource::Node& file,
                                               platform::FileIdentitySource::Node& directory);
// Opens both for attributes only and checks them.
support::Result<DownloadSource> identify_file(platform::FileIdentitySource& fs, std::int64_t file_id,
                                              const std::string& path, const std::string& root);
// The search-time check: identify_file, then the size limit.
support::Result<DownloadSource> check_size(platform::FileIdentitySource& fs, std::int64_t file_id,
                                           const std::string& path, const std::string& root);

// Entries of one session by key, oldest first: adding drops the expired ones and the oldest past
// 1000; a key is compared byte for byte and may be used again until it expires.
template <class T>
class RefTable {
 public:
  static constexpr std::size_t kMaxEntries = 1000;
  static constexpr auto kLifetime = std::chrono::seconds(300);

  void add(std::string key, T value, support::Clock::Instant now) {
    std::erase_if(entries_, [&](const Entry& e) { return e.expiry <= now; });
    while (entries_.size() >= kMaxEntries) entries_.pop_front();
    entries_.push_back({std::move(key), now + kLifetime, std::move(value)});
  }
  const T* find(std::string_view key, support::Clock::Instant now) const {
    for (const auto& e : entries_)
      if (e.key == key && e.expiry > now) return &e.value;
    return nullptr;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    support::Clock::Instant expiry;
    T value;
  };
  std::deque<Entry> entries_;
};

using DownloadRefs = RefTable<DownloadSource>;
// A new random reference for the source.
std::string register_download_ref(DownloadRefs& refs, support::Clock::Instant now, DownloadSource source);
// "DOWNLOAD_REF_EXPIRED" for any text that is not a live reference.
support::Result<DownloadSource> resolve_download_ref(const DownloadRefs& refs, std::string_view ref,
                                                     support::Clock::Instant now);

// One transfer's open file and folder, checked again; closed when dropped (the permit with them).
struct PreparedDownload {
  FileIdentity identity;
  DownloadSource source;
  std::string transfer_id;
  std::string display_filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::shared_ptr<void> permit;
  std::unique_ptr<platform::FileIdentitySource::Node> file;
  std::unique_ptr<platform::FileIdentitySource::Node> directory;
  platform::FileIdentitySource* fs = nullptr;

  records::DownloadOffer offer() const { return {transfer_id, display_filename, size, content_type}; }
};

support::Result<PreparedDownload> open_for_transfer(platform::FileIdentitySource& fs, const records::Grant& grant,
                                                    const DownloadSource& source, std::string transfer_id,
                                                    std::shared_ptr<void> permit);
// At most 16384 bytes from the open file; empty at the end.
support::Result<std::string> read_chunk(PreparedDownload& prepared);
// After the last chunk: still in the grant at the same paths, still the same file through the
// open handles, and through the folder opened anew.
support::Status verify_after_transfer(const records::Grant& grant, PreparedDownload& prepared);

// The last "/" component with control characters, '"', '*', ':', '<', '>', '?', '|' and '\\'
// replaced by "_", trimmed, trailing dots removed; "download" when nothing is left.
std::string sanitize_filename(std::string_view name);

}  // namespace tessaro_lib::mobile_download
