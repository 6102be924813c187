# Extra targets of this part (fuzzers) live in its subfolders.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz/area.cmake)
