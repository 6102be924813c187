# The columnar writer keeps its per-column state in the indexing arena.
target_link_libraries(lumbra_columns PUBLIC lumbra_arena)
