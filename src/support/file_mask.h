// The program keeps its own files private by narrowing the process's file-creation mask once at
// start. Programs it starts on the user's behalf (the handler that opens a document) must not
// inherit that: they get the mask the program itself was started with.
#pragma once

#include <sys/types.h>

namespace tessaro_lib::support {

// Sets the mask to 077; the first call remembers the mask in force before it.
void narrow_file_mask();

// The mask the program was started with (the current one when it was never narrowed).
mode_t inherited_file_mask();

}  // namespace tessaro_lib::support
