// The database of a bench's own runtime root, opened as the program opens it (without the pool's
// background sweeper) and installed as the process's pool.
#pragma once

#include <cstdio>
#include <filesystem>

#include "database/database.h"

inline bool start_bench_database(const std::filesystem::path& root) {
  namespace database = tessaro_lib::database;
  database::install_locations(database::RuntimeLocations::under(root, root / "webview"));
  database::InitOptions o;
  o.locations = database::current_locations();
  o.pool.background_sweeper = false;
  auto pool = database::init_database(o);
  if (!pool.ok()) {
    std::fprintf(stderr, "database: %s\n", pool.error().c_str());
    return false;
  }
  database::install_pool(*pool);
  return true;
}
