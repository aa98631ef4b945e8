# One static library per module folder under core/ (and server/): every .cpp of the folder, the
# repository root on the include path, the house warnings and the shared precompiled header.
#
#   qlm_module(base LIBS fmt::fmt CURL::libcurl)
#   qlm_module(store DEPS base LIBS SQLite::SQLite3)
#
# creates the target qlm_<name>. DEPS are other modules (linked publicly), LIBS outside libraries.
set(QLM_PCH_HEADERS
  <string> <string_view> <vector> <map> <memory> <optional> <expected> <functional>
  <chrono> <mutex> <filesystem> <utility> <fmt/format.h>)

function(qlm_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(target qlm_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE qlm_warnings ${ARG_PRIVATE_LIBS})
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${target} PUBLIC qlm_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  qlm_use_pch(${target})
endfunction()

# All targets reuse one precompiled header so it is compiled once per build.
function(qlm_use_pch target)
  if(NOT QLM_PCH)
    return()
  endif()
  if(NOT TARGET qlm_pch)
    file(WRITE ${PROJECT_BINARY_DIR}/qlm_pch.cpp "// precompiled header holder\n")
    add_library(qlm_pch STATIC ${PROJECT_BINARY_DIR}/qlm_pch.cpp)
    target_link_libraries(qlm_pch PRIVATE qlm_warnings fmt::fmt)
    target_precompile_headers(qlm_pch PRIVATE ${QLM_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM qlm_pch)
endfunction()

# Unit tests of a module: every tests/unit/<name>/*_test.cpp in one GoogleTest binary, each test
# registered with CTest on its own so ctest -j runs them in parallel. Tests whose suite or own name
# begins with "Slow" get the label slow instead of unit.
function(qlm_unit_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/unit/${name}/*.cpp")
  set(target unit_${name})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE qlm_test_warnings qlm_${name} ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  qlm_use_pch(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_FILTER "-Slow*:*.Slow*"
    PROPERTIES LABELS unit TIMEOUT 120)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_FILTER "Slow*:*.Slow*"
    PROPERTIES LABELS slow TIMEOUT 300)
endfunction()
