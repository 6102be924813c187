# Link with mold when it is there: linking the test binaries is a large share of a clean build.
find_program(VX_MOLD ld.mold)
if(VX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Line tables are enough for a crash's backtrace and a profile; full debug information costs about
# a fifth of the library's compile time (and most of its object size).
option(VORNIX_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo builds" OFF)
if(NOT VORNIX_FULL_DEBUG_INFO)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()
