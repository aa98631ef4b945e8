# ccache speeds up cold CI builds when its cache survives; precompiled headers need the sloppiness
# settings or every PCH user would miss the cache.
find_program(QLM_CCACHE ccache)
if(QLM_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${QLM_CCACHE})
endif()
