// Running a helper program to completion and collecting what it writes, so that work on hostile
// input (a PDF renderer) can crash or hang without taking the program with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaro_lib::platform {

struct ChildOutcome {
  int exit_code = -1;     // when it exited
  int term_signal = 0;    // when a signal ended it
  bool timed_out = false; // killed at the deadline
  bool cancelled = false; // killed because `cancelled` answered true
  bool output_cut = false; // killed because its output passed the limit
  std::string output;     // what it wrote on standard output
};

struct ChildLimits {
  std::chrono::milliseconds timeout{120000};
  std::size_t max_output = 64u << 20;
};

// Starts argv[0] (an absolute path, no shell) with `input` as its standard input (a file it may
// seek in) and its standard error discarded, and waits until it ends. `cancelled` is asked about
// every 100 ms. Failure: the child could not be started.
support::Result<ChildOutcome> run_child(const std::vector<std::string>& argv, std::string_view input,
                                        const ChildLimits& limits,
                                        const std::function<bool()>& cancelled);

}  // namespace tessaro_lib::platform
