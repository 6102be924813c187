# cmake -DWORK=<scratch dir> -DCHECK=<CheckEngineIncludes.cmake> -P CheckEngineIncludesTest.cmake
# Runs the engine include check on small trees: it must pass on an engine that includes only
# its own and system headers, and fail on each way of reaching the application.
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/src/support/result.h" "#pragma once\n")
file(WRITE "${WORK}/app/tool.h" "#pragma once\n")
file(WRITE "${WORK}/lumbra/base/a.h" "#pragma once\n")
file(WRITE "${WORK}/lumbra/tests/test_util.h" "#pragma once\n")

function(run_check body expect_fail)
  file(WRITE "${WORK}/lumbra/tests/x.cpp" "${body}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DENGINE_DIR=${WORK}/lumbra -DREPO_DIR=${WORK} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_fail AND rc EQUAL 0)
    message(FATAL_ERROR "include check passed on:\n${body}")
  elseif(NOT expect_fail AND NOT rc EQUAL 0)
    message(FATAL_ERROR "include check failed on:\n${body}\n${err}")
  endif()
  if(expect_fail AND NOT err MATCHES "lumbra/tests/x.cpp")
    message(FATAL_ERROR "include check does not name the file:\n${err}")
  endif()
endfunction()

run_check("#include \"lumbra/base/a.h\"\n#include \"test_util.h\"\n#include <vector>\n#include <zstd.h>\n" FALSE)
run_check("#include \"src/support/result.h\"\n" TRUE)
run_check("#include \"support/result.h\"\n" TRUE)
run_check("#include <support/result.h>\n" TRUE)
run_check("  #  include \"../../app/tool.h\"\n" TRUE)
run_check("#include \"lumbra/../src/support/result.h\"\n" TRUE)
file(REMOVE_RECURSE "${WORK}")
