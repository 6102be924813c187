// Timed steps of the updater for bench/update_bench.py (one run each, seconds on stdout):
//   bench_updater download URL PORT SHA256 SIZE DIR   the package over https into DIR, verified
//   bench_updater verify FILE                         size and SHA-256 of a file
//   bench_updater install PACKAGE PROGRAM_DIR         unpack and swap into PROGRAM_DIR
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/installer.h"
#include "updater/download.h"

using namespace tessaro_lib;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string what = argv[1];
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = false;
  if (what == "download" && argc == 7) {
    updater::ReleaseSettings s;
    s.release_host = "code.vornix.test";
    s.connect_port = std::atoi(argv[3]);
    auto clients = updater::build_update_clients(platform::make_linux_http_client(), s);
    updater::DownloadPlan plan;
    plan.expected_sha256 = argv[4];
    plan.expected_size = std::stoull(argv[5]);
    plan.temp_dir = argv[6];
    plan.part_path = plan.temp_dir / "pkg.part";
    plan.installer_path = plan.temp_dir / "pkg";
    auto r = updater::download_from_source(clients, nullptr, plan, updater::UpdateSource::ReleaseHost, argv[2], 0);
    ok = r.kind == updater::AttemptOutcome::Kind::Ready;
    if (!ok) std::fprintf(stderr, "%s\n", r.text.c_str());
  } else if (what == "verify") {
    ok = updater::file_size_and_sha256(argv[2]).has_value();
  } else if (what == "install" && argc == 4) {
    const fs::path prog = argv[3];
    auto inst = platform::make_linux_installer(prog, prog / "temp_update");
    auto r = inst->install(argv[2], "2.0.0", "1.0.0");
    ok = r && inst->finish();
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f\n", secs);
  return ok ? 0 : 1;
}
