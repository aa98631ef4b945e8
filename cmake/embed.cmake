# Files built into the program: every file under a folder becomes one record of a generated C++
# table that is compiled into a target.
#
#   qlm_embed_files(qlm_server_http
#     ROOT ${PROJECT_SOURCE_DIR}/web FROM web/
#     INCLUDE server/http/web_assets.hpp NAMESPACE qlm::server::http::detail
#     TYPE WebAsset TABLE WEB_ASSETS)
#
# The generator runs again whenever a file under ROOT changes, appears or goes.
function(qlm_embed_files target)
  cmake_parse_arguments(ARG "" "ROOT;FROM;INCLUDE;NAMESPACE;TYPE;TABLE" "" ${ARGN})
  if(NOT TARGET qlm_embed_files_tool)
    add_executable(qlm_embed_files_tool ${PROJECT_SOURCE_DIR}/tools/embed/embed_files.cpp)
    target_link_libraries(qlm_embed_files_tool PRIVATE qlm_warnings)
  endif()
  file(GLOB_RECURSE names CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${ARG_ROOT} ${ARG_ROOT}/*)
  list(SORT names)
  set(inputs "")
  foreach(name IN LISTS names)
    list(APPEND inputs ${ARG_ROOT}/${name})
  endforeach()
  string(MAKE_C_IDENTIFIER "${ARG_TABLE}" stem)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND qlm_embed_files_tool --output ${output} --include ${ARG_INCLUDE} --namespace ${ARG_NAMESPACE}
            --type ${ARG_TYPE} --table ${ARG_TABLE} --root ${ARG_ROOT} --from ${ARG_FROM} ${names}
    DEPENDS qlm_embed_files_tool ${inputs}
    COMMENT "Embedding the files of ${ARG_FROM}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  # An object of its own: the files' bytes then lie apart from the constants of the sources a unity
  # batch would put beside them, which the optimised program lays out among what a start reads, and
  # a changed file recompiles only its table.
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
