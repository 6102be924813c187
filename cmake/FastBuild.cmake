# Link with mold when it is there: linking the test binaries is a large share of a clean build.
find_program(VX_MOLD ld.mold)
if(VX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
