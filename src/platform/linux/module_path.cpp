/*
 * Finds which loaded module holds an address and returns that module's file path.
 */
#include "platform/module_path.h"

#include <dlfcn.h>

namespace tessaro_lib::platform {

support::Result<std::filesystem::path> module_file_path(const void* address) {
  Dl_info info{};
  if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname)
    return support::err("module path: no loaded module holds this address");
  std::error_code ec;
  auto p = std::filesystem::canonical(info.dli_fname, ec);
  // The loader's own name serves when it cannot be canonicalised, for instance after the file was
  // removed.
  return ec ? std::filesystem::path(info.dli_fname) : p;
}

}  // namespace tessaro_lib::platform
