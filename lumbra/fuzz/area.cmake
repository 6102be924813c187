# libFuzzer targets of the engine's readers of untrusted bytes (clang only):
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
#         -DVORNIX_FUZZ=ON -DVORNIX_SANITIZE=address -DVORNIX_TESTS=OFF
#   cmake --build build-fuzz --target fuzz_footer fuzz_composite fuzz_doc_store fuzz_meta fuzz_vint
if(VORNIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VORNIX_FUZZ needs clang++")
  endif()
  # Only the storage layer is compiled in, so the targets do not depend on the other engine parts
  # (the base part is linked, not compiled a second time).
  file(GLOB VX_FUZZ_STORAGE_SRCS CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_LIST_DIR}/../src/common/*.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/directory/*.cpp
       ${CMAKE_CURRENT_LIST_DIR}/../src/schema/*.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/core/*.cpp
       ${CMAKE_CURRENT_LIST_DIR}/../src/store/*.cpp)
  add_library(lumbra_fuzz_storage STATIC ${VX_FUZZ_STORAGE_SRCS})
  target_include_directories(lumbra_fuzz_storage PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(lumbra_fuzz_storage PUBLIC lumbra_base dep::lz4 Threads::Threads)
  # vint: the batched vint readers that postings decode with, against one value at a time.
  foreach(name footer composite doc_store meta vint)
    add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${name}.cpp)
    target_link_libraries(fuzz_${name} PRIVATE lumbra_fuzz_storage)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endif()
