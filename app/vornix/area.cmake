# The program, with the front end compiled in.
add_executable(vornix ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vornix PRIVATE tessaro_lib vornix_frontend_assets)

# On jemalloc (main.cpp sets it up); address and thread sanitizer builds keep the sanitizer's own.
if(NOT VORNIX_SANITIZE MATCHES "^(address|thread)$")
  target_link_libraries(vornix PRIVATE dep::jemalloc)
endif()

if(VORNIX_TESTS AND NOT VORNIX_SANITIZE MATCHES "^(address|thread)$")
  # The allocator settings of main.cpp reach jemalloc in the built program (a misspelt one aborts,
  # one the allocator never sees leaves its default; a build on glibc's allocator prints nothing).
  add_test(NAME program_allocator COMMAND bash -c [[
out=$(MALLOC_CONF=abort_conf:true,stats_print:true,stats_print_opts:mdablxe "$1" --version 2>&1) || { echo "$out"; exit 1; }
for want in "opt.background_thread: true" "opt.dirty_decay_ms: 1000" "opt.muzzy_decay_ms: 0" "opt.narenas: 4"; do
  grep -qF "$want" <<<"$out" || { echo "missing \"$want\" in:"; echo "$out"; exit 1; }
done]] _ $<TARGET_FILE:vornix>)
endif()
