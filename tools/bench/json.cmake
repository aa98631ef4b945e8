# The JSON engine against nlohmann-json, RapidJSON and simdjson: reading and writing time, and the
# memory a read takes.
find_package(nlohmann_json REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(simdjson REQUIRED)
qlm_bench(json SOURCES json_bench.cpp LIBS qlm_json nlohmann_json::nlohmann_json simdjson::simdjson)
