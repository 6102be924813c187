/*
 * Turns an errno value into a download failure code, with unlisted values falling to the I/O code.
 */
#include "platform/file_identity.h"

#include <cerrno>

namespace tessaro_lib::platform {

std::string file_error_code(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return std::string(file_code::kMissing);
    case EACCES:
    case EPERM: return std::string(file_code::kAccessDenied);
    case EBUSY:
    case ETXTBSY:
    // On Linux this equals EAGAIN, so a separate EAGAIN case would not compile.
    case EWOULDBLOCK: return std::string(file_code::kBusy);
    case ELOOP: return std::string(file_code::kNotFile);
    case EXDEV: return std::string(file_code::kOutsideScope);
    default: return std::string(file_code::kIoFailed);
  }
}

}  // namespace tessaro_lib::platform
