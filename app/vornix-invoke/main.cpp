// vornix-invoke [--root DIR] NAME ['{json args}']
// Calls one command of the running instance through its bridge and prints the JSON answer (or
// the rejection on standard error). Exit code: 0 answered, 1 rejected, 2 no instance / usage.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/bridge.h"
#include "platform/executable.h"

using namespace tessaro_lib;

int main(int argc, char** argv) {
  std::vector<std::string> rest;
  std::filesystem::path root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a.rfind("--root=", 0) == 0) root = a.substr(7);
    else rest.push_back(a);
  }
  if (rest.empty() || rest.size() > 2) {
    std::fprintf(stderr, "usage: vornix-invoke [--root DIR] NAME ['{json args}']\n");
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
  const std::string body = rest.size() == 2 ? rest[1] : "{}";
  auto reply = platform::bridge::post(*info, "/invoke/" + platform::bridge::encode_path_segment(rest[0]), body);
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
