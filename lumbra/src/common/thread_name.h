#pragma once

#include <pthread.h>

#include <string>

namespace lumbra {

// Names the calling thread (Linux keeps the first 15 bytes).
inline void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace lumbra
