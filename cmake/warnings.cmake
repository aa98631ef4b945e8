# Warnings every target gets. The build must stay clean under them.
add_library(qlm_warnings INTERFACE)
target_compile_options(qlm_warnings INTERFACE
  -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
if(QLM_WERROR)
  target_compile_options(qlm_warnings INTERFACE -Werror)
endif()
