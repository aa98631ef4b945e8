# The page loads its script libraries and fonts from vendor/ and fonts/ beside it, which tools/setup
# copies from node_modules and git does not keep. A build without them would serve a page that
# cannot work, so every such file that the page's own files name must be there before it is built
# in; the glob of the embed step runs this again whenever a file of the folder appears or goes.
#
# Run alone, `cmake -DQLM_PAGE_ROOT=folder -P cmake/web_files.cmake` checks that folder.
function(qlm_check_page_files root)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${root}/*.html ${root}/*.css ${root}/*.js)
  set(missing "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH place ${root} ${source})
    if(place MATCHES "^(vendor|fonts)/")
      continue()
    endif()
    file(READ ${source} text)
    string(REGEX MATCHALL "(vendor|fonts)/[A-Za-z0-9._-]+\\.(js|woff2)" named "${text}")
    foreach(name IN LISTS named)
      if(NOT EXISTS ${root}/${name})
        list(APPEND missing ${name})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(SORT missing)
    list(JOIN missing ", " names)
    message(FATAL_ERROR "The page's script libraries and fonts are not in ${root} (missing: ${names}). "
      "Run tools/setup, which installs and copies them there, then build again.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED QLM_PAGE_ROOT)
  qlm_check_page_files(${QLM_PAGE_ROOT})
endif()
