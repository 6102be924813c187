# An "area" is a folder whose sources form one static library; its tests are the .cpp files
# of a test folder, built into one GoogleTest binary. Globs keep parallel work from colliding
# in shared CMake lists; CONFIGURE_DEPENDS picks up new files on the next build.

function(vx_area_library target dir)
  cmake_parse_arguments(A "" "" "LINK;EXCLUDE;INCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(ex ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    set(vis PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_link_libraries(${target} ${vis} ${A_LINK})
  # Each caller names its include roots: the engine sees only "lumbra/...", the application
  # also its module paths ("support/...", "database/...").
  target_include_directories(${target} ${vis} ${A_INCLUDE})
  if(srcs)
    vx_unity(${target})
  endif()
endfunction()

# The program looks for its shared libraries (the PDF library, ONNX Runtime) beside itself only:
# give the test and benchmark programs the same neighbours, pointing into bin/.
function(vx_link_runtime_libraries dir)
  file(MAKE_DIRECTORY ${dir})
  foreach(lib libpdfium.so libonnxruntime.so.1)
    file(CREATE_LINK ../bin/${lib} ${dir}/${lib} SYMBOLIC)
  endforeach()
endfunction()

function(vx_area_tests target dir)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${A_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  vx_unity(${target})
  if(NOT VORNIX_TEST_DEBUG_INFO)
    # The link would strip it again: do not generate it (a large share of a test's compile).
    # Test code is mostly calls and checks: full optimisation costs a third of its compile time.
    target_compile_options(${target} PRIVATE -g0 -Og)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Listing the tests at ctest time keeps it out of the build (and off its critical path).
  if(VORNIX_SANITIZE STREQUAL "thread")
    # What lies outside this tree (cmake/tsan.supp says why), beside any TSAN_OPTIONS of the caller.
    set(env ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append: suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${env})
endfunction()

# A libFuzzer target (clang with -DVORNIX_FUZZ=ON): one source, linked with the given libraries.
function(vx_fuzz_target name source)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()
