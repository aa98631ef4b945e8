# The first text frame of a reply through the node against the same fake model service asked
# directly, and at once against the least a node must do before it (first_frame_floor: the person's
# message committed in SQLite while the model is asked, and both loopback hops).
find_package(SQLite3 REQUIRED)
add_executable(first_frame_floor first_frame_floor.cpp)
target_link_libraries(first_frame_floor PRIVATE qlm_warnings SQLite::SQLite3)
target_include_directories(first_frame_floor PRIVATE ${PROJECT_SOURCE_DIR})
qlm_bench(chat_first_frame SOURCES chat_first_frame_bench.cpp LIBS qlm_http qlm_json qlm_process qlm_fakes)
target_compile_definitions(bench_chat_first_frame PRIVATE QLM_PROGRAM="$<TARGET_FILE:quillmere>"
  QLM_FIRST_FRAME_FLOOR="$<TARGET_FILE:first_frame_floor>")
add_dependencies(bench_chat_first_frame quillmere first_frame_floor)
