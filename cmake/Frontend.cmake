# The browser front end: built with Vite from frontend/ into the build tree, then compressed into
# the program by vornix-embed. Only the program links the table, so the C++ libraries and test
# binaries never wait for the front end. It rebuilds only when its sources change.
set(VX_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(VX_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
set(VX_FRONTEND_GEN ${CMAKE_BINARY_DIR}/frontend-gen)
set(VX_FRONTEND_STAMP ${VX_FRONTEND_DIST}.stamp)

file(GLOB_RECURSE VX_FRONTEND_SOURCES CONFIGURE_DEPENDS ${VX_FRONTEND_DIR}/src/* ${VX_FRONTEND_DIR}/public/*)
list(APPEND VX_FRONTEND_SOURCES ${VX_FRONTEND_DIR}/index.html ${VX_FRONTEND_DIR}/package.json
  ${VX_FRONTEND_DIR}/package-lock.json ${VX_FRONTEND_DIR}/vite.config.ts ${VX_FRONTEND_DIR}/tsconfig.json)

if(EXISTS ${VX_FRONTEND_DIR}/node_modules/.bin/vite)
  add_custom_command(OUTPUT ${VX_FRONTEND_STAMP}
    COMMAND ${VX_FRONTEND_DIR}/node_modules/.bin/vue-tsc --noEmit -p ${VX_FRONTEND_DIR}/tsconfig.json
    COMMAND ${VX_FRONTEND_DIR}/node_modules/.bin/vite build --logLevel warn --emptyOutDir --outDir ${VX_FRONTEND_DIST}
    COMMAND ${CMAKE_COMMAND} -E touch ${VX_FRONTEND_STAMP}
    WORKING_DIRECTORY ${VX_FRONTEND_DIR}
    DEPENDS ${VX_FRONTEND_SOURCES}
    COMMENT "Building the front end")
else()
  message(WARNING "frontend/node_modules is missing (scripts/install-deps.sh installs it): "
                  "the program is built without a front end")
  add_custom_command(OUTPUT ${VX_FRONTEND_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VX_FRONTEND_DIST}
    COMMAND ${CMAKE_COMMAND} -E touch ${VX_FRONTEND_STAMP})
endif()

add_custom_command(OUTPUT ${VX_FRONTEND_GEN}/frontend_assets.cpp ${VX_FRONTEND_GEN}/frontend_assets.S
  COMMAND vornix-embed ${VX_FRONTEND_DIST} ${VX_FRONTEND_GEN}
  DEPENDS ${VX_FRONTEND_STAMP} vornix-embed
  COMMENT "Embedding the front end")
enable_language(ASM)
add_library(vornix_frontend_assets STATIC ${VX_FRONTEND_GEN}/frontend_assets.cpp ${VX_FRONTEND_GEN}/frontend_assets.S)
target_link_libraries(vornix_frontend_assets PRIVATE tessaro_lib)
add_custom_target(frontend DEPENDS ${VX_FRONTEND_STAMP})

# The front end's plain logic and its message catalogue, in node without a browser.
if(VORNIX_TESTS AND EXISTS ${VX_FRONTEND_DIR}/node_modules/typescript)
  find_program(VX_NODE node REQUIRED)
  add_test(NAME frontend_logic COMMAND ${VX_NODE} --test ${VX_FRONTEND_DIR}/tests/logic.mjs)
endif()

# The browser test of the whole program (Debian's chromium through playwright-core). The browser
# tests take one lock: each drives a program and a browser, and two at once starve each other on a
# small machine.
if(VORNIX_TESTS AND EXISTS ${VX_FRONTEND_DIR}/node_modules/playwright-core)
  find_program(VX_NODE node REQUIRED)
  add_test(NAME frontend_e2e
    COMMAND ${VX_NODE} ${VX_FRONTEND_DIR}/tests/e2e.mjs $<TARGET_FILE_DIR:vornix> ${CMAKE_BINARY_DIR}/e2e-screens)
  set_tests_properties(frontend_e2e PROPERTIES TIMEOUT 300 RESOURCE_LOCK browser)
  # The account, feedback, phone, workspace, widget and behaviour screens, against the https fake.
  add_test(NAME frontend_e2e_screens
    COMMAND ${VX_NODE} ${VX_FRONTEND_DIR}/tests/e2e-screens.mjs $<TARGET_FILE_DIR:vornix> ${CMAKE_BINARY_DIR}/e2e-screens-part2)
  set_tests_properties(frontend_e2e_screens PROPERTIES TIMEOUT 300 RESOURCE_LOCK browser)
  # The update prompt: the update test profile downloads a signed release from a local fake and
  # the page installs it.
  add_test(NAME frontend_e2e_update
    COMMAND ${VX_NODE} ${VX_FRONTEND_DIR}/tests/e2e-update.mjs $<TARGET_FILE_DIR:vornix> ${CMAKE_BINARY_DIR}/e2e-screens-update)
  set_tests_properties(frontend_e2e_update PROPERTIES TIMEOUT 300 RESOURCE_LOCK browser)
endif()
