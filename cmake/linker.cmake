# mold, where it is installed, links the test programs (each holding most of the modules with their
# debug information) several times faster than the system's default linker.
find_program(QLM_MOLD mold)
if(QLM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
