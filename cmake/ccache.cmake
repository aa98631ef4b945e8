# ccache speeds up builds when its cache survives. The base folder makes paths relative, so a fresh
# clone in another folder (as CI makes) hits what an earlier build left; precompiled headers need
# the sloppiness settings or every user of one would miss the cache.
find_program(QLM_CCACHE ccache)
if(QLM_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      ${QLM_CCACHE})
endif()
