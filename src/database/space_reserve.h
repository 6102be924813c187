// Room held on the database's disk for the one write that must still succeed when the disk has
// filled: the record of the failure. Without it a scan stopped by a full disk could stay
// "running" until space returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "support/result.h"

namespace tessaro_lib::database {

// The reserve's file beside a database (repair and reset leave it alone).
std::filesystem::path reserve_file_beside(const std::filesystem::path& database);

class SpaceReserve {
 public:
  SpaceReserve(std::filesystem::path file, std::uint64_t bytes) : file_(std::move(file)), bytes_(bytes) {}
  // Makes the file when it is missing, short or sparse: true when the room is held, false when
  // the disk has none (the file then stays missing).
  support::Result<bool> refill();
  // Gives the room back; true when the file held some.
  bool release();
  // Whether the reserve's disk has `bytes` free besides the reserve itself.
  support::Result<bool> room_beyond(std::uint64_t bytes) const;

 private:
  std::filesystem::path file_;
  std::uint64_t bytes_;
  std::mutex mu_;
};

}  // namespace tessaro_lib::database
