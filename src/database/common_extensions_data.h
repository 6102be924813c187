#pragma once

#include <vector>

namespace tessaro_lib::database {

struct CommonExtension {
  const char* ext;
  const char* description;
};

// The 592 shipped rows of common_extensions, in ascending order of ext.
const std::vector<CommonExtension>& common_extension_rows();

}  // namespace tessaro_lib::database
