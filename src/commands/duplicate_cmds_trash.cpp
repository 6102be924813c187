// Files to the Trash one at a time, replacement shortcuts, and settling the moved files' rows.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "commands/duplicate_cmds.h"
#include "db_ops/files.h"
#include "platform/trash.h"
#include "support/clock.h"
#include "support/log.h"

namespace tessaro_lib::commands::duplicate_cmds {

namespace {

constexpr const char* kTarget = "tessaro_lib::commands::duplicate_cmds";

// Why a file cannot be replaced by a link to `target`, or nothing. Asked before the file leaves: a
// target that is gone may have been the last other copy, and a link to the file itself or to a
// path read against this process's folder would point nowhere once the file is in the Trash.
std::optional<std::string> link_target_fault(const std::string& path, const std::string& target) {
  if (target.empty() || target.front() != '/') return "prepare link from target " + target + ": not an absolute path";
  struct stat t {}, p {};
  if (::stat(target.c_str(), &t) != 0)
    return "prepare link from target " + target + ": " + std::strerror(errno);
  if (::stat(path.c_str(), &p) == 0 && p.st_dev == t.st_dev && p.st_ino == t.st_ino)
    return "prepare link from target " + target + ": it is the file to be replaced";
  return std::nullopt;
}

}  // namespace

MoveOutcome move_entries_to_trash(platform::Trash& trash, const std::vector<DeletionEntry>& entries, bool shortcuts) {
  MoveOutcome out;
  for (const auto& e : entries) {
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0) {
      VX_WARN(kTarget, "[APP] 文件不存在: {}", e.path);
      ++out.failed;
      continue;
    }
    if (shortcuts && e.target_path)
      if (auto fault = link_target_fault(e.path, *e.target_path)) {
        VX_ERROR(kTarget, "[APP] Failed to create replacement shortcut: {}; the file is kept: {}", *fault, e.path);
        ++out.failed;
        continue;
      }
    if (auto moved = trash.move_to_trash(e.path); !moved.ok()) {
      VX_ERROR(kTarget, "[APP] Failed to move to trash: {} - {}", e.path, moved.error());
      ++out.failed;
      continue;
    }
    VX_INFO(kTarget, "[APP] Moved to trash: {}", e.path);
    if (shortcuts && e.target_path) {
      if (auto link = create_shell_link(e.path, *e.target_path); link.ok()) {
        VX_INFO(kTarget, "[APP] Created replacement shortcut -> {}", e.path);
        ++out.shortcut_created;
      } else {
        VX_ERROR(kTarget, "[APP] Failed to create replacement shortcut: {}", link.error());
      }
    }
    out.moved.push_back(e);
    ++out.deleted;
  }
  return out;
}

// On Linux the shortcut is a symbolic link in the deleted file's place: file managers and programs
// follow it by the old name, where a Windows .lnk beside it would be a file nothing here opens.
Status create_shell_link(const std::string& deleted_path, const std::string& target_path) {
  struct stat st {};
  if (::stat(target_path.c_str(), &st) != 0)
    return support::err("prepare link from target " + target_path + ": " + std::strerror(errno));
  if (::symlink(target_path.c_str(), deleted_path.c_str()) != 0)
    return support::err("create link " + deleted_path + ": " + std::strerror(errno));
  return {};
}

Result<bool> settle_deleted_entry(sql::Connection& conn, const DeletionEntry& e, std::int64_t now) {
  VX_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn, sql::TxBehavior::Immediate));
  VX_TRY_ASSIGN(bool changed, db_ops::mark_file_deleted(conn, e.file_id, e.dir_id.value_or(0), "physical_missing",
                                                        "system", now, e.status, e.state_version));
  VX_TRY(tx.commit());
  return changed;
}

std::vector<DeletionEntry> settle_deleted_entries(sql::Connection& conn, const std::vector<DeletionEntry>& moved,
                                                  SettleLog log) {
  const std::int64_t now = support::Clock::real()->unix_time_secs();
  const char* tag = log == SettleLog::Duplicates ? "[DUPLICATES]" : "[APP]";
  std::vector<DeletionEntry> settled;
  for (const auto& e : moved) {
    auto r = settle_deleted_entry(conn, e, now);
    if (r.ok() && *r) {
      settled.push_back(e);
      continue;
    }
    if (log == SettleLog::Silent) continue;
    VX_WARN(kTarget, "{} DB delete failed for {}: {}", tag, e.file_id,
            r.ok() ? std::string("file state changed before settlement") : r.error());
  }
  return settled;
}

}  // namespace tessaro_lib::commands::duplicate_cmds
