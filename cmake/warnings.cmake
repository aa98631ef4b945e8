# Warnings every target gets. The build must stay clean under them.
set(QLM_WARNING_FLAGS
  -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
# In a batch every file but the first is an included one, where GCC warns of each member whose
# type lives in the file's anonymous namespace; in a file of its own that is no warning at all.
if(QLM_UNITY)
  list(APPEND QLM_WARNING_FLAGS -Wno-subobject-linkage)
endif()
if(QLM_WERROR)
  list(APPEND QLM_WARNING_FLAGS -Werror)
endif()
add_library(qlm_warnings INTERFACE)
target_compile_options(qlm_warnings INTERFACE ${QLM_WARNING_FLAGS})

# Tests look into values right after asserting on them; at -O2 the optimiser cannot see the
# assertion and warns about every such look.
set(QLM_TEST_WARNING_FLAGS ${QLM_WARNING_FLAGS})
list(REMOVE_ITEM QLM_TEST_WARNING_FLAGS -Wnull-dereference)
add_library(qlm_test_warnings INTERFACE)
target_compile_options(qlm_test_warnings INTERFACE ${QLM_TEST_WARNING_FLAGS})
