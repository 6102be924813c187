// The program: process entry with the full set-up callback (database and the background services).
#include "lib/app.h"
#include "setup.h"

int main(int argc, char** argv) {
  return tessaro_lib::program_main(argc, argv, tessaro_lib::setup::run_setup_from_shell);
}
