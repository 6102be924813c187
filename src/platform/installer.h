// Replacing the program's files with a verified package in one step that can be undone. The
// package is a gzip tar of program files relative to the program directory; it is unpacked into
// temp_update/stage-V first and refused whole on any bad entry, before a program file is touched.
// The swap is journaled (temp_update/install-journal.json): each old file is linked into
// temp_update/previous-<running version>/ and the new one renamed over it, so every name exists
// at every instant; a journal left behind is finished or rolled back at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

struct UnpackedPackage {
  std::vector<std::string> files;  // relative names of the regular files, in package order
  std::vector<std::string> dirs;   // relative names of the directories the package names or needs
  std::uint64_t bytes = 0;
};

inline constexpr std::uint64_t kMaxUnpackedPackageBytes = 4ull << 30;

// Reads the package into `stage` (created afresh). Refused, with `stage` removed: a damaged or cut
// gzip or tar, an absolute name, a ".." part, a link, device or other special entry, a name of
// program state, more than `max_bytes` unpacked, or no `vornix` file.
support::Result<UnpackedPackage> unpack_package(const std::filesystem::path& package, const std::filesystem::path& stage,
                                                std::uint64_t max_bytes = kMaxUnpackedPackageBytes);

class Installer {
 public:
  static constexpr const char* kManagedKind = "installer";
  virtual ~Installer() = default;
  // Unpacks `package` (release `version`) and swaps it in; the journal then reads "swapped".
  virtual support::Status install(const std::filesystem::path& package, const std::string& version,
                                  const std::string& running_version) = 0;
  // The new program answers: the journal reads "started".
  virtual support::Status mark_started() = 0;
  // The old files back, the added ones gone, the journal removed.
  virtual support::Status roll_back() = 0;
  // The old copies removed with the journal.
  virtual support::Status finish() = 0;
  // At start: a journal still "swapping"/"swapped" that nobody waits for is rolled back, one
  // "started" is finished. True when a journal was found.
  virtual support::Result<bool> recover() = 0;
  // The journal's state ("swapping", "swapped", "started"), empty when there is none.
  virtual std::string journal_state() = 0;
};

std::shared_ptr<Installer> make_linux_installer(std::filesystem::path program_dir, std::filesystem::path temp_update);

}  // namespace tessaro_lib::platform
