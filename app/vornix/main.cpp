// The program: process entry with the full set-up callback (database and the background services).
#include <malloc.h>

#include "app/vornix/frontend_assets.h"
#include "lib/app.h"
#include "setup.h"

int main(int argc, char** argv) {
  // Scan and index threads allocate and free in bursts. By default glibc hands every freed heap
  // top back to the kernel at once (madvise), and on a machine with many processors the TLB
  // shootdowns that follow cost more than a rescan's own work; keep a bounded slack instead.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  return tessaro_lib::program_main(argc, argv, tessaro_lib::setup::run_setup_from_shell,
                                  &vornix_frontend_assets());
}
