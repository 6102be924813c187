// The folders proposed for the first scan: the Desktop, the folders its newest shortcuts lead to,
// the folders of recent work, and, when that is still short, the top-level folders richest in
// recent documents. On Linux the Desktop is the XDG desktop folder and its shortcuts are symlinks
// and Type=Link .desktop files that lead to folders; the system volume ("C:") is the root file
// system outside the home folder, whose top-level folders, with those of each other mounted data
// file system, play the other volumes. Symlinks are never descended.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "database/database.h"
#include "exclusion/exclusion_cache.h"
#include "ext_registry.h"
#include "onboarding/onboarding.h"
#include "platform/known_folders.h"
#include "platform/volumes.h"
#include "recent/db.h"
#include "support/file_time.h"

namespace tessaro_lib::onboarding {

namespace fs = std::filesystem;
namespace pu = utils::path_utils;

namespace {

// The kind is left undetermined, so callers can ask about a path before they have looked at what
// it is.
bool admitted(const std::string& path) { return pu::check_exclusion(path, pu::PathKind::Undetermined).allowed; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Component-wise: `inner` is `outer` or lies below it.
bool within(const std::string& inner, const std::string& outer) {
  // Comparing components instead of characters keeps /data/work2 out of /data/work: the last
  // components differ, although one string begins with the other.
  const fs::path a = fs::path(inner).lexically_normal(), b = fs::path(outer).lexically_normal();
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
    if (ib->empty()) continue;  // a trailing separator
    if (ia == a.end() || *ia != *ib) return false;
  }
  return true;
}

// With follow false a link reports its own time, not its target's. A failed call gives -1, which
// the shortcut collection uses to drop the entry.
std::int64_t mtime_of(const fs::path& p, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return rc == 0 ? support::file_time_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) : -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present and valid before std::stoi sees them, so it cannot throw.
    // "My%20Docs" becomes "My Docs", while "50%" and "%zz" are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The data file systems other than the root one: the other "volumes".
std::vector<std::string> data_mounts() {
  // This is an allow list: a mount whose file system type is not named here, such as tmpfs or
  // proc, is left out.
  static const std::vector<std::string> kData = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs",
                                                 "ntfs3", "fuseblk", "zfs", "f2fs", "nfs", "nfs4", "cifs", "smb3"};
  std::ifstream in("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> out;
  for (const auto& m : platform::parse_mountinfo(text)) {
    if (m.mount_point == "/" || std::find(kData.begin(), kData.end(), m.fs_type) == kData.end()) continue;
    if (within(m.mount_point, "/boot") || within(m.mount_point, "/proc") || within(m.mount_point, "/sys") ||
        within(m.mount_point, "/dev") || within(m.mount_point, "/run") || within(m.mount_point, "/snap"))
      continue;
    // Mounts stacked on one point appear several times in mountinfo. Keeping the point once stops
    // its folders from being listed and scored twice.
    if (std::find(out.begin(), out.end(), m.mount_point) == out.end()) out.push_back(m.mount_point);
  }
  return out;
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  // An unset or relative HOME gives an empty string, and the collection then works without a home
  // volume.
  return h && *h == '/' ? fs::path(h).lexically_normal().string() : std::string();
}

struct Places {
  std::string home;
  std::optional<std::string> desktop;
  std::vector<std::string> volumes;  // the home folder first, then each data mount
};

}  // namespace

// A lower number is the stronger source. The same ranking settles conflicts in add_candidate and
// orders the final list, so changing a number affects both. An unknown source ranks behind the
// four known ones.
int source_priority(std::string_view source) {
  if (source == "desktop") return 0;
  if (source == "desktop_shortcut") return 1;
  if (source == "recent_activity") return 2;
  if (source == "content_scan") return 3;
  return 4;
}

// The first entry related to the candidate decides the outcome and ends the loop, so the order of
// the list matters. Only a candidate unrelated to each entry is appended.
bool add_candidate(std::vector<RecommendedDirectory>& list, RecommendedDirectory c) {
  const int pn = source_priority(c.source);
  for (auto& e : list) {
    const int pe = source_priority(e.source);
    bool take = false;
    if (e.path == c.path) {
      take = pn < pe || (pn == pe && c.score > e.score);
    } else if (within(e.path, c.path)) {
      // The candidate is the wider folder here. Within one source a tie goes to it, hence >= where
      // the equal-path case needs a strictly better score.
      take = pn < pe || (pn == pe && c.score >= e.score);
    } else if (within(c.path, e.path)) {
      // The candidate lies inside an existing entry, so its score does not count. A
      // desktop_shortcut (1) replaces a recent_activity parent (2), but a second recent_activity
      // folder below that parent is dropped.
      take = pn < pe;
    } else {
      continue;
    }
    if (take) e = std::move(c);
    return take;
  }
  list.push_back(std::move(c));
  return true;
}

// A listed name anywhere in the path rules it out, whatever its case: /home/u/Downloads/x is
// unsuitable. Whole components are compared, so /home/u/downloads-old passes this part. New names
// must be added in lower case, since only the path is lowered.
bool is_unsuitable_directory(const std::string& path) {
  static const std::vector<std::string> kNever = {"steam",   "games",        "public",       "library",
                                                  "downloads", "steamlibrary", "applications", "baidunetdiskdownload"};
  for (const auto& part : fs::path(path))
    if (std::find(kNever.begin(), kNever.end(), lower(part.string())) != kNever.end()) return true;
  return !admitted(path);
}

std::optional<std::string> resolve_shortcut_target(const std::string& shortcut) {
  std::error_code ec;
  const fs::path p(shortcut);
  // symlink_status looks at the link itself, so a link whose target is gone still takes this
  // branch. Existence is left to the caller to test.
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    fs::path t = fs::read_symlink(p, ec);
    if (ec || t.empty()) return std::nullopt;
    // A relative target counts from the folder holding the link: "../work" in /home/u/Desktop
    // becomes /home/u/work. Only one link is read, not a chain.
    if (t.is_relative()) t = p.parent_path() / t;
    return t.lexically_normal().string();
  }
  if (lower(p.extension().string()) != ".desktop") return std::nullopt;
  std::ifstream in(p);
  std::string line, url;
  bool link = false, in_entry = false;
  while (std::getline(in, line)) {
    // Any group header switches the flag, so Type and URL lines in other groups of the file are
    // ignored.
    if (!line.empty() && line.front() == '[') in_entry = line == "[Desktop Entry]";
    else if (in_entry && line == "Type=Link") link = true;
    else if (in_entry && line.rfind("URL=", 0) == 0) url = line.substr(4);
  }
  if (!link || url.rfind("file://", 0) != 0) return std::nullopt;
  const std::string target = percent_decode(url.substr(7));
  if (target.empty() || target.front() != '/') return std::nullopt;
  return fs::path(target).lexically_normal().string();
}

std::optional<std::string> activity_directory_in(const std::string& file, const std::optional<std::string>& desktop,
                                                 const std::vector<std::string>& volumes) {
  // The Desktop is tested before the volumes, so a file at any depth below it counts for the
  // Desktop itself and not for a subfolder.
  if (desktop && within(file, *desktop)) return *desktop;
  // The deepest volume (home folder or data mount) that holds the file.
  const std::string* best = nullptr;
  // All volumes that hold the file are its ancestors, so the longest path is the deepest one. With
  // /home/u and /home/u/disk, the file /home/u/disk/a/b.txt belongs to the second.
  for (const auto& v : volumes)
    if (within(file, v) && (!best || v.size() > best->size())) best = &v;
  if (!best) return std::nullopt;  // the system outside the home folder: no directory
  const fs::path rel = fs::path(file).lexically_normal().lexically_relative(*best);
  auto it = rel.begin();
  // The answer is the top folder of the volume: /home/u/work/2024/x.docx gives /home/u/work. A
  // file directly in /home/u has no such folder and gives nothing.
  if (it == rel.end() || std::next(it) == rel.end()) return std::nullopt;  // the file is the first component
  const std::string dir = (fs::path(*best) / *it).string();
  if (is_unsuitable_directory(dir)) return std::nullopt;
  return dir;
}

// Rates a folder by the documents among its newest files, then adds the scores of its newest
// subfolders, down to two levels below the start. An unreadable folder scores 0.
std::uint64_t content_score(const std::string& dir, int depth) {
  // This ends the recursion and also keeps depth within the three weights below.
  if (depth > 2) return 0;
  static constexpr std::uint64_t kWeight[] = {10, 8, 4};
  struct Entry {
    std::string path;
    std::int64_t mtime;
  };
  std::vector<Entry> dirs, files;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    if (!admitted(path)) continue;
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (e2 || fs::is_symlink(st)) continue;  // links are never followed
    // Files past the sixtieth are ignored, but folders are still collected, and the loop stops
    // early only when both limits are reached. The file sample therefore follows directory order,
    // not age.
    if (fs::is_directory(st)) dirs.push_back({path, mtime_of(it->path(), false)});
    else if (files.size() < 60) files.push_back({path, mtime_of(it->path(), false)});
    if (dirs.size() >= 30 && files.size() >= 60) break;
  }
  auto newest_first = [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; };
  std::stable_sort(files.begin(), files.end(), newest_first);
  std::uint64_t documents = 0;
  // Only the 20 newest sampled files are examined, and counting stops at five documents.
  for (std::size_t i = 0; i < files.size() && i < 20 && documents < 5; ++i) {
    std::string ext = lower(fs::path(files[i].path).extension().string());
    // The dot is removed because the lookup and the comparisons below use bare extensions.
    if (!ext.empty()) ext.erase(0, 1);
    const auto tag = ext.empty() ? std::nullopt : ext_registry::lookup_entry(ext);
    if (ext == "md" || ext == "markdown" ||
        (tag && (*tag == "ft_pdf" || *tag == "ft_excel_sheet" || *tag == "ft_word_doc" || *tag == "ft_ppt_pres")))
      ++documents;
  }
  std::uint64_t score = kWeight[depth] * documents;
  // Five documents settle the matter without looking deeper: 10*5+60 = 110 at the start, 8*5+20 =
  // 60 one level down, 4*5 = 20 at the last. With three documents at the start, the score is 30
  // plus what the subfolders add.
  if (documents >= 5) return score + (depth == 0 ? 60 : depth == 1 ? 20 : 0);
  std::stable_sort(dirs.begin(), dirs.end(), newest_first);
  // Limiting the descent to the five newest subfolders bounds the work at each level.
  for (std::size_t i = 0; i < dirs.size() && i < 5; ++i) score += content_score(dirs[i].path, depth + 1);
  return score;
}

std::vector<std::string> volume_top_directories_of(const std::vector<std::string>& volumes) {
  std::vector<std::string> out;
  for (const auto& v : volumes) {
    std::error_code ec;
    fs::directory_iterator it(v, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    // Counts accepted folders only, so unsuitable entries do not use up a volume's ten places.
    int taken = 0;
    for (; it != fs::directory_iterator() && taken < 10; it.increment(ec)) {
      if (ec) break;
      const std::string path = it->path().string();
      std::error_code e2;
      // symlink_status makes a link to a folder fail the directory test, so linked folders are not
      // taken.
      if (is_unsuitable_directory(path) || !fs::is_directory(it->symlink_status(e2))) continue;
      out.push_back(path);
      ++taken;
    }
  }
  return out;
}

support::Result<std::vector<RecommendedDirectory>> compute_recommended_directories() {
  Places at;
  at.home = home_dir();
  if (auto d = platform::known_folder(platform::KnownFolder::Desktop)) {
    std::error_code ec;
    if (fs::is_directory(*d, ec)) at.desktop = d->lexically_normal().string();
  }
  if (!at.home.empty()) at.volumes.push_back(at.home);
  // A home folder that is its own mount is already in the list and must not enter twice.
  for (auto& m : data_mounts())
    if (m != at.home) at.volumes.push_back(std::move(m));

  std::vector<RecommendedDirectory> list;
  // 1. The Desktop.
  if (at.desktop) add_candidate(list, {*at.desktop, "desktop", "desktop_reason", 0, true});
  // 2. Its newest shortcuts to folders.
  bool shortcut_offered = false;
  if (at.desktop) {
    std::vector<std::pair<std::int64_t, std::string>> links;
    std::error_code ec;
    for (fs::directory_iterator it(*at.desktop, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      const bool link = fs::is_symlink(it->symlink_status(e2)) || lower(it->path().extension().string()) == ".desktop";
      const auto mtime = mtime_of(it->path(), false);
      if (link && mtime >= 0) links.emplace_back(mtime, it->path().string());
    }
    std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    int added = 0;
    for (const auto& [mtime, link] : links) {
      const auto target = resolve_shortcut_target(link);
      std::error_code e3;
      // The target may be missing, a plain file or an excluded folder, none of which the resolver
      // rules out for a shortcut.
      if (!target || is_unsuitable_directory(*target) || !fs::is_directory(*target, e3)) continue;
      // Two components or fewer is a volume root or a top folder of the system: never proposed.
      const fs::path target_path(*target);
      // The root counts as a component: /srv has two and is refused, /srv/data has three and
      // passes.
      if (std::distance(target_path.begin(), target_path.end()) < 3 || !admitted(*target)) continue;
      // Set before the candidate is added, so even a target the list drops, such as one inside the
      // Desktop, keeps recent work from being preselected.
      shortcut_offered = true;
      // The first kept shortcut scores 100 and is preselected, the second scores 99 and is not.
      // The counter rises only after a candidate was kept, so dropped ones do not count toward the
      // two.
      if (add_candidate(list, {*target, "desktop_shortcut", "desktop_shortcut_reason", 100.0 - added, added == 0}) &&
          ++added == 2)
        break;
    }
  }
  // 3. The folders of recent work.
  if (auto conn = database::get_connection()) {
    if (auto recent = recent::db::list_recent_files(conn->get(), 100)) {
      std::map<std::string, std::vector<double>> by_dir;
      for (const auto& f : *recent)
        if (auto dir = activity_directory_in(f.file_path, at.desktop, at.volumes)) by_dir[*dir].push_back(f.decay_score);
      std::vector<std::pair<double, std::string>> ranked;
      for (auto& [dir, scores] : by_dir) {
        // Sorting through reverse iterators puts the highest scores first, so the cut to eight
        // keeps the best.
        std::sort(scores.rbegin(), scores.rend());
        const std::size_t m = std::min<std::size_t>(scores.size(), 8);
        // Each counted file is worth 10 plus its decay score: 0.9, 0.5 and 0.1 give 30 + 1.5 =
        // 31.5. Files beyond the eighth add nothing.
        double s = 10.0 * static_cast<double>(m);
        for (std::size_t i = 0; i < m; ++i) s += scores[i];
        ranked.emplace_back(s, dir);
      }
      std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      int added = 0;
      for (const auto& [score, dir] : ranked) {
        const bool selected = !shortcut_offered && added == 0;
        if (add_candidate(list, {dir, "recent_activity", "behavioral_reason", score, selected}) && ++added == 2) break;
      }
    }
  }
  // 4. The top-level folders richest in recent documents, while the list is short.
  if (list.size() < 5) {
    std::size_t count = list.size();
    auto known = [&](const std::string& p) {
      return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.path == p; });
    };
    std::vector<std::pair<std::uint64_t, std::string>> scored;
    for (const auto& dir : volume_top_directories_of(at.volumes)) {
      // Folders already listed are skipped before the costly scan of their contents.
      if (known(dir)) continue;
      if (const auto s = content_score(dir, 0); s > 0) scored.emplace_back(s, dir);
    }
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      // Equal scores are ordered by path, descending, so the result does not depend on directory
      // order.
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    for (const auto& [score, scored_dir] : scored) {
      const std::string& dir = scored_dir;  // clang 14 cannot capture a structured binding
      // A folder inside any listed entry is skipped here, while add_candidate would consult only
      // the first related one.
      if (std::any_of(list.begin(), list.end(), [&](const auto& e) { return within(dir, e.path); })) continue;
      if (!add_candidate(list, {dir, "content_scan", "scan_reason", static_cast<double>(score), false})) continue;
      // The test follows the addition and uses the count from before it. Starting at 1, additions
      // raise it to 2, 3 and 4, and the fourth ends the loop with five proposals.
      if (count > 3) break;
      ++count;
    }
  }
  // Replacements can leave an entry of one source in another's place, so the order is established
  // only here.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const int pa = source_priority(a.source), pb = source_priority(b.source);
    return pa != pb ? pa < pb : a.score > b.score;
  });
  return list;
}

}  // namespace tessaro_lib::onboarding
