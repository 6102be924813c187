// A file identity source for tests: folders and files held in memory, and scripted failures of
// an open, an identity read or a read by relative path.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_identity.h"

namespace tessaro_lib::platform::fake {

class FakeFileIdentitySource final : public FileIdentitySource {
 public:
  struct File {
    std::string content;
    std::uint64_t inode = 0;
    bool regular = true;
    std::uint64_t links = 1;
    std::int64_t modified_ns = 0;
    // The final path when it is not the folder's and the relative path (a file reached otherwise).
    std::optional<std::string> final_path;
  };

  void add_directory(const std::string& path, std::uint64_t inode);
  void put(const std::string& directory, const std::string& relative, File file);
  void remove(const std::string& directory, const std::string& relative);
  // The next open (or identity read, or read) of that relative path fails with `code`.
  void fail_open(const std::string& relative, std::string code);
  void fail_identify(const std::string& relative, std::string code);
  void fail_read(const std::string& relative, std::string code);

  support::Result<std::unique_ptr<Node>> open_directory(const std::string& path) override;
  support::Result<std::unique_ptr<Node>> open_below(Node& directory, const std::string& relative, OpenFor mode) override;
  support::Result<OpenedIdentity> identify(Node& file, Node& directory) override;
  support::Result<std::size_t> read(Node& file, char* buffer, std::size_t capacity) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> directories_;
  std::map<std::pair<std::string, std::string>, File> files_;
  std::map<std::string, std::string> open_failures_, identify_failures_, read_failures_;
};

}  // namespace tessaro_lib::platform::fake
