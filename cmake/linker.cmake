# mold, where it is installed, links the test programs (each holding most of the modules with their
# debug information) several times faster than the system's default linker.
find_program(QLM_MOLD mold)
if(QLM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
# Optimised builds put each function in a section of its own, so that the program's link can lay
# out the code a start runs side by side (desktop/start_order.txt): the pages read in at start are
# then few instead of scattered over the whole code.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-ffunction-sections)
endif()
