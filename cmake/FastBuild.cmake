# Link with mold when it is there: linking the test binaries is a large share of a clean build.
find_program(VX_MOLD ld.mold)
if(VX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Most of a compile is spent on the same standard and JSON headers and on the inline code they
# bring: compiling the sources of a library in batches does that work once per batch.
# A batch includes its sources by their path below the repository root, so it reads the same in
# every clone and ccache (with CCACHE_BASEDIR) reuses it there. The fuzz build keeps one object
# per source (its coverage and its cache stay as they are).
option(VORNIX_BATCH_BUILD "Compile the C++ sources of each library in batches (faster clean builds)" ON)
set(VX_BATCH_SIZE 8 CACHE STRING "Sources per batch")
set(VX_BATCH_ON OFF)
if(VORNIX_BATCH_BUILD AND NOT VORNIX_FUZZ)
  set(VX_BATCH_ON ON)
endif()

# Sources that must stay alone, as paths below the repository root: a name they define at file
# scope clashes with one of another source of the same library, or a class of theirs holds a type
# of their anonymous namespace (fine in a source of its own, a warning in an included file).
set(VX_BATCH_ALONE
  lumbra/columns/merge.cpp
  lumbra/src/directory/mmap_directory.cpp
  lumbra/src/index/index_reader.cpp
  lumbra/src/index/indexing_worker.cpp
  lumbra/src/index/segment_updater.cpp
  lumbra/src/indexer/segment_writer.cpp
  src/clustering/pipeline.cpp
  src/commands/duplicate_cmds_duplicates.cpp
  src/commands/duplicate_cmds_trash.cpp
  src/config/runtime_paths.cpp
  src/database/schema.cpp
  src/database/seed_exclusions.cpp
  src/database/seed_extensions.cpp
  src/database/seed_tags.cpp
  src/fts_engine/actor_status.cpp
  src/fts_engine/engine.cpp
  src/miner/engine/mine.cpp
  src/miner/engine/runner.cpp
  src/ocr/paddle/recognize.cpp
  src/platform/linux/recent_sources.cpp
  src/processing_status/publisher.cpp
  src/scanner/file_state_worker.cpp
  src/scanner/indexer/documents.cpp
  src/scanner/indexer/search_terms.cpp
  src/scanner/indexer/snippets.cpp
  src/scanner/parsers/legacy_office.cpp
  src/scanner/parsers/pdf.cpp
  src/scanner/query/highlight.cpp
  src/scanner/watcher/gitignore_watch.cpp
  src/scanner/watcher/intake.cpp
  src/scoped_recovery/retry_jobs.cpp
  src/support/runtime.cpp
)

# vx_batch_sources(OUT TARGET SRC...): OUT becomes the batches of the C++ sources among SRC,
# plus the others (C, and those in VX_BATCH_ALONE) as they are. A source left alone keeps its
# place in the order, so the other batches stay as they were.
function(vx_batch_sources out target)
  if(NOT VX_BATCH_ON)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(rest "")
  set(cxx "")
  foreach(s ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${s})
    if(s MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\./")
      list(APPEND cxx ${rel})
    else()
      list(APPEND rest ${s})
    endif()
  endforeach()
  list(SORT cxx)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.batches)
  set(batches "")
  set(text "")
  set(n 0)
  set(i 0)
  list(LENGTH cxx left)
  foreach(rel ${cxx})
    if(rel IN_LIST VX_BATCH_ALONE)
      list(APPEND rest ${CMAKE_SOURCE_DIR}/${rel})
    else()
      string(APPEND text "#include \"${rel}\"\n")
    endif()
    math(EXPR n "${n} + 1")
    math(EXPR left "${left} - 1")
    if(n EQUAL VX_BATCH_SIZE OR left EQUAL 0)
      if(text)
        file(CONFIGURE OUTPUT ${dir}/${i}.cpp CONTENT "${text}" @ONLY)
        list(APPEND batches ${dir}/${i}.cpp)
      endif()
      math(EXPR i "${i} + 1")
      set(n 0)
      set(text "")
    endif()
  endforeach()
  set(${out} ${batches} ${rest} PARENT_SCOPE)
endfunction()
