# The columnar writer keeps its per-column state in the indexing arena.
target_link_libraries(lumbra_columns PUBLIC lumbra_arena)
# Extra targets of this part (fuzzers) live in its subfolders.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz/area.cmake)
