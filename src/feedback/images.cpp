/*
 * Stages feedback pictures on disk and later hands them back as open descriptors. A staging checks
 * the bytes, writes the picture and its JSON record into a dot-named directory, then renames that
 * directory to the artifact id, so both files appear in one step. Loading takes no lock; it checks
 * the record against the id, the clock and the file's size, and answers one code for whatever
 * fails. Staging, release and the clean-up run under one process-wide lock.
 */
#include "feedback/images.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/runtime_paths.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/feedback_export.h"
#include "image_format/image_format.h"
#include "support/durable_file.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/text.h"

namespace tessaro_lib::feedback {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "tessaro_lib::feedback";

// Not recursive, which is why sweep_expired_images leaves the locking to its callers: a staging
// already holds it.
std::mutex& staging_lock() {
  static std::mutex mu;
  return mu;
}

fs::path images_root(const fs::path& runtime_root) { return runtime_root / "feedback-images"; }

struct Kind {
  const char* ext;
  const char* mime;
};
std::optional<Kind> accepted_kind(std::string_view body) {
  using image_format::ImageFormat;
  // Bytes that sniff cannot name are folded into Svg, which has no case here, so unknown data and
  // real SVG both end in nullopt.
  switch (image_format::sniff(body).value_or(ImageFormat::Svg)) {
    case ImageFormat::Jpeg: return Kind{"jpg", "image/jpeg"};
    case ImageFormat::Png: return Kind{"png", "image/png"};
    case ImageFormat::Webp: return Kind{"webp", "image/webp"};
    case ImageFormat::Bmp: return Kind{"bmp", "image/bmp"};
    default: return std::nullopt;
  }
}

std::string random_artifact_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a feedback artifact id");
  return support::hash::to_hex(b, sizeof b);
}

std::string os_error() { return std::strerror(errno); }

// An unreadable file and a malformed record both give an error: the sweep then deletes the
// directory, and a load answers unavailable.
support::Result<PreparedFeedbackImage> read_record(const fs::path& file) {
  auto text = diagnostics::read_file_prefix(file, 65536);
  if (!text) return support::err(os_error());
  return PreparedFeedbackImage_from_json(*text);
}

}  // namespace

std::string PreparedFeedbackImage_to_json(const PreparedFeedbackImage& r) {
  nlohmann::ordered_json j;
  j["artifactId"] = r.artifact_id;
  j["safeName"] = r.safe_name;
  j["mimeType"] = r.mime_type;
  j["byteSize"] = r.byte_size;
  j["expiresAt"] = r.expires_at;
  return j.dump();
}

support::Result<PreparedFeedbackImage> PreparedFeedbackImage_from_json(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return support::err("invalid feedback image record");
  PreparedFeedbackImage r;
  // A missing key or a value of the wrong type throws here and becomes an ordinary error; extra
  // keys are ignored.
  try {
    r.artifact_id = j.at("artifactId").get<std::string>();
    r.safe_name = j.at("safeName").get<std::string>();
    r.mime_type = j.at("mimeType").get<std::string>();
    r.byte_size = j.at("byteSize").get<std::uint64_t>();
    r.expires_at = j.at("expiresAt").get<std::uint64_t>();
  } catch (const json::exception& e) {
    return support::err(e.what());
  }
  return r;
}

std::string attempt_id(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (support::text::ascii_lower(name) != "x-vornix-diag-id") continue;
    std::string kept;
    for (unsigned char c : value) {
      // A refused character spoils the whole value, even past the 64 kept ones, since the loop
      // runs to the end. A tab is passed over instead, like the slash in "ab/c", which gives
      // "abc".
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return "unknown";
      if (kept.size() < 64 && (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == ':' || c == '_'))
        kept += static_cast<char>(c);
    }
    return kept.empty() ? "unknown" : kept;
  }
  return "unknown";
}

// The id becomes a directory name under the root, so release and load call this before they build
// the path.
support::Status check_artifact_id(std::string_view id, const char* unavailable) {
  if (!diagnostics::feedback_export::validate_artifact_id(id).ok()) return support::err(unavailable);
  return {};
}

// A root that does not exist yet counts as swept. The first entry that cannot be deleted ends the
// sweep with an error.
support::Status sweep_expired_images(const fs::path& root, std::uint64_t now) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return {};
  fs::directory_iterator it(root, ec);
  if (ec) return support::err("read feedback image root: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::err("read feedback image entry: " + ec.message());
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    // Under the lock no staging is in progress, so a dot name is taken as left over from one that
    // did not finish.
    bool remove = name.rfind('.', 0) == 0;
    if (!remove) {
      auto rec = read_record(p / "metadata.json");
      // The second of expiry already counts as expired, as in load_prepared_image_in: with
      // expires_at 1000, a sweep at 999 keeps the picture and one at 1000 deletes it.
      remove = !rec.ok() || rec->expires_at <= now;
    }
    if (!remove) continue;
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) return support::err("cleanup feedback image: " + rm.message());
  }
  return {};
}

support::Status clean_expired_images_in(const fs::path& runtime_root) {
  std::lock_guard lk(staging_lock());
  return sweep_expired_images(images_root(runtime_root), diagnostics::unix_time_secs());
}
support::Status clean_expired_images() { return clean_expired_images_in(config::app_root_dir()); }

support::Result<PreparedFeedbackImage> prepare_image_in(const fs::path& runtime_root, bool raw_body, std::string_view body,
                                                        const std::map<std::string, std::string>& headers,
                                                        std::uint64_t now) {
  const std::string attempt = attempt_id(headers);
  VX_INFO(kTarget, "[FEEDBACK_IMAGE] COMMAND_ENTER attempt_id={}", attempt);
  if (!raw_body) {
    VX_WARN(kTarget, "[FEEDBACK_IMAGE] IPC_BODY_TYPE attempt_id={} type=json", attempt);
    return support::err("FEEDBACK_IMAGE_IPC_BODY_TYPE");
  }
  VX_INFO(kTarget, "[FEEDBACK_IMAGE] IPC_BODY_RAW attempt_id={} bytes={}", attempt, body.size());
  if (body.empty() || body.size() > kMaxImageBytes) {
    VX_WARN(kTarget, "[FEEDBACK_IMAGE] PAYLOAD_INVALID attempt_id={} bytes={}", attempt, body.size());
    return support::err("FEEDBACK_IMAGE_PAYLOAD_INVALID");
  }
  const auto kind = accepted_kind(body);
  if (!kind) {
    VX_WARN(kTarget, "[FEEDBACK_IMAGE] SIGNATURE attempt_id={} bytes={}", attempt, body.size());
    return support::err("FEEDBACK_IMAGE_SIGNATURE");
  }
  const std::string id = random_artifact_id();
  // One stage name serves the log line and the returned code: STAGE_WRITE becomes
  // FEEDBACK_IMAGE_STAGE_WRITE. The system's error text goes to the log alone.
  auto fail = [&](const char* stage, const std::string& error) {
    VX_ERROR(kTarget, "[FEEDBACK_IMAGE] {} attempt_id={} error={}", stage, attempt, error);
    return support::err(std::string("FEEDBACK_IMAGE_") + stage);
  };

  std::lock_guard lk(staging_lock());
  const fs::path root = images_root(runtime_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("STAGE_PREPARE", ec.message());
  fs::permissions(root, fs::perms::owner_all, ec);
  // A failed sweep is logged and does not stop the new picture.
  if (auto swept = sweep_expired_images(root, now); !swept.ok())
    VX_WARN(kTarget, "[FEEDBACK_IMAGE] STAGE_PREPARE_CLEANUP attempt_id={} error={}", attempt, swept.error());
  // Lying inside the root keeps the later rename within one file system, and the leading dot lets
  // a sweep recognise the directory should the process die halfway.
  const fs::path tmp = root / ("." + id + ".tmp");
  if (::mkdir(tmp.c_str(), 0700) != 0) return fail("STAGE_CREATE", os_error());
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
  };
  // Near the top of the range the expiry stays at the maximum, as a wrapped sum would be long
  // past. Otherwise it is a plain addition: now 1000 gives 87400.
  PreparedFeedbackImage r{id, fmt::format("image-{}.{}", id, kind->ext), kind->mime, body.size(),
                          now > std::numeric_limits<std::uint64_t>::max() - kImageLifetimeSecs
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now + kImageLifetimeSecs};
  support::Status written = support::durable::write_file(tmp / "image", body);
  if (written.ok()) written = support::durable::write_file(tmp / "metadata.json", PreparedFeedbackImage_to_json(r));
  if (!written.ok()) {
    discard();
    return fail("STAGE_WRITE", written.error());
  }
  // The publishing step: a reader finds either no directory of this id or one with both files
  // written.
  if (::rename(tmp.c_str(), (root / id).c_str()) != 0) {
    // Saved first because the deletion in discard may overwrite errno.
    const std::string e = os_error();
    discard();
    return fail("STAGE_PUBLISH", e);
  }
  VX_INFO(kTarget, "[FEEDBACK_IMAGE] STAGE_PUBLISH_OK attempt_id={} bytes={} format={}", attempt, body.size(), kind->ext);
  return r;
}

support::Result<PreparedFeedbackImage> prepare_image(bool raw_body, std::string_view body,
                                                     const std::map<std::string, std::string>& headers) {
  return prepare_image_in(config::app_root_dir(), raw_body, body, headers, diagnostics::unix_time_secs());
}

support::Status release_image_in(const fs::path& runtime_root, std::string_view id) {
  VX_TRY(check_artifact_id(id));
  std::lock_guard lk(staging_lock());
  const fs::path dir = images_root(runtime_root) / std::string(id);
  std::error_code ec;
  // Releasing a picture that is already gone, by an earlier release or a sweep, succeeds.
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  fs::remove_all(dir, ec);
  if (ec) return support::err("release feedback image: " + ec.message());
  return {};
}
support::Status release_image(std::string_view id) { return release_image_in(config::app_root_dir(), id); }

// A release may delete the files meanwhile; a descriptor opened before that stays readable.
support::Result<OpenedFeedbackImage> load_prepared_image_in(const fs::path& runtime_root, std::string_view id,
                                                            std::uint64_t now) {
  const auto unavailable = [] { return support::err(kImageUnavailable); };
  if (!check_artifact_id(id).ok()) return unavailable();
  const fs::path dir = images_root(runtime_root) / std::string(id);
  auto rec = read_record(dir / "metadata.json");
  if (!rec.ok() || rec->artifact_id != id || now >= rec->expires_at) return unavailable();
  const int fd = diagnostics::open_regular_no_follow(dir / "image");
  if (fd < 0) return unavailable();
  // From here the handle owns the descriptor, so the early return below closes it too.
  auto handle = diagnostics::shared_fd(fd);
  struct stat st {};
  // The size comes from the open descriptor, so it belongs to the very file handed out. A record
  // of 2048 bytes beside a file of 2047 is unavailable.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes ||
      static_cast<std::uint64_t>(st.st_size) != rec->byte_size)
    return unavailable();
  return OpenedFeedbackImage{*rec, handle};
}

support::Result<OpenedFeedbackImage> load_prepared_images(std::string_view id) {
  return load_prepared_image_in(config::app_root_dir(), id, diagnostics::unix_time_secs());
}

}  // namespace tessaro_lib::feedback
