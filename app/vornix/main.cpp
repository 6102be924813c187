// The program: process entry with the full set-up callback (database and the background services).
#include <string_view>

#include "app/vornix/frontend_assets.h"
#include "lib/app.h"
#include "setup.h"
#include "updater/handover.h"

// The program runs on jemalloc. glibc gives every thread that allocates an arena of its own, whose
// freed top it keeps resident (tens of megabytes across the indexing threads once indexing goes
// idle), while returning every freed top at once costs TLB shootdowns that outweigh a rescan's own
// work. jemalloc's background thread hands pages freed and unused for a second back to the system
// instead, out of the way of the threads that allocate; purged pages go straight back (no lazily
// freed pages that still count as resident). The pages the arenas keep for reuse set the peak: a
// 200,000-file scan and indexing held 90-145 MB of them with eight arenas and five seconds (peak
// RSS 290-320 MB); four arenas and one second peaked at 220-230 MB at the same scan, task and
// rescan times. Fewer arenas held less again but slowed the scan or the rescan.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:4";
}

int main(int argc, char** argv) {
  // Started by an update from the kept old program: watch the new one come up.
  if (argc > 1 && std::string_view(argv[1]) == "--update-supervise") return tessaro_lib::updater::supervise_update(argc, argv);
  return tessaro_lib::program_main(argc, argv, tessaro_lib::setup::run_setup_from_shell,
                                  &vornix_frontend_assets());
}
