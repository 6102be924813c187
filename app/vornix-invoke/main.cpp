// vornix-invoke [--root DIR] [--window LABEL] NAME [JSON | - | @FILE]
// vornix-invoke --list
// vornix-invoke [--root DIR] --url
// Calls one command of the running instance through its bridge and prints the JSON answer (or
// the rejection on standard error). The arguments object comes from the command line, from
// standard input ("-") or from a file ("@FILE"). Exit code: 0 answered, 1 rejected, 2 no
// instance / usage.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/bindings.h"
#include "commands/listing.h"
#include "platform/bridge.h"
#include "platform/executable.h"

using namespace tessaro_lib;

namespace {

constexpr const char* kUsage =
    "usage: vornix-invoke [--root DIR] [--window LABEL] NAME [JSON | - | @FILE]\n"
    "       vornix-invoke --list\n"
    "       vornix-invoke [--root DIR] --url\n"
    "Calls the command NAME of the running instance with the arguments object JSON ({} when\n"
    "none), read from standard input for \"-\" or from FILE for \"@FILE\", and prints the answer.\n"
    "--url prints a fresh address of the front end (a new single-use launch code).\n"
    "--list prints every command: mode, whether this build has its body, arguments and types.\n"
    "--root DIR names the instance's runtime root (default: this program's directory).\n"
    "--window LABEL calls as the window LABEL (default: as no window).\n"
    "Exit code: 0 answered, 1 rejected, 2 no instance or bad usage.\n";

// A process that has ended but is not yet reaped by its parent counts as gone.
bool running(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rest;
  std::filesystem::path root;
  bool list = false, url = false;
  std::optional<std::string> window;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a.rfind("--root=", 0) == 0) root = a.substr(7);
    else if (a == "--window" && i + 1 < argc) window = argv[++i];
    else if (a.rfind("--window=", 0) == 0) window = a.substr(9);
    else if (a == "--list") list = true;
    else if (a == "--url") url = true;
    else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else rest.push_back(a);
  }
  if (list) {
    if (!rest.empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (auto bound = commands::bind_all(); !bound.ok()) {
      std::fprintf(stderr, "vornix-invoke: %s\n", bound.error().c_str());
      return 2;
    }
    std::fputs(commands::command_listing().c_str(), stdout);
    return 0;
  }
  if (url ? !rest.empty() : (rest.empty() || rest.size() > 2)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto body = rest.size() == 2 ? platform::bridge::read_arguments(rest[1]) : support::Result<std::string>("{}");
  if (!body) {
    std::fprintf(stderr, "vornix-invoke: %s\n", body.error().c_str());
    return 2;
  }
  if (root.empty()) {
    auto exe = platform::current_exe();
    if (!exe) {
      std::fprintf(stderr, "vornix-invoke: cannot find its own directory: %s\n", exe.error().c_str());
      return 2;
    }
    root = exe->parent_path();
  }
  auto info = platform::bridge::read_info(root);
  if (!info) {
    std::fprintf(stderr, "vornix-invoke: %s\n", info.error().c_str());
    return 2;
  }
  if (url) {
    auto address = platform::bridge::launch_url(*info);
    if (!address) {
      std::fprintf(stderr, "vornix-invoke: %s\n", address.error().c_str());
      return 2;
    }
    std::printf("%s\n", address->c_str());
    return 0;
  }
  // Commands such as a scan of a large folder answer when their work is done: wait up to an hour.
  auto reply = platform::bridge::post(*info, "/invoke/" + platform::bridge::encode_path_segment(rest[0]), *body,
                                      "application/json", 3600, window);
  if (!reply && rest[0] == "force_quit_app") {
    // The instance ends without answering: its going away is the answer. Wait for the process
    // (and with it its bridge address and lock) to be gone.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running(info->pid) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running(info->pid)) {
      std::fprintf(stderr, "vornix-invoke: the instance (pid %ld) is still running\n", info->pid);
      return 2;
    }
    std::printf("\"quitting\"\n");
    return 0;
  }
  if (!reply) {
    std::fprintf(stderr, "vornix-invoke: %s\n", reply.error().c_str());
    return 2;
  }
  if (reply->status == 200) {
    std::printf("%s\n", reply->body.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n", reply->body.c_str());
  return 1;
}
