// The engine's Python as the training tests need it: a program copied to runtime/engine/bin/python
// of a test's data root that replays the run that the test chose.
//
// Beside itself it reads run.json:
//   {"lines": [texts for the standard output], "stderr": [texts], "exit": status,
//    "final": true to write the file named after --final, "hold": true to wait after the lines}
// and writes args.json: {"args": [its arguments], "cwd": its working folder, "unbuffered": the
// value of PYTHONUNBUFFERED}. A held run ends when a file named release appears beside it, or when
// it is killed; it then exits with the run's status.

#include "core/json/json.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

void print_all(qlm::json::Value const* lines, std::FILE* stream)
{
    auto const* list = lines ? lines->as_array() : nullptr;
    if (!list)
        return;
    for (auto const& line : *list) {
        auto text = line.as_string();
        if (!text)
            continue;
        std::fwrite(text->data(), 1, text->size(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
}

} // namespace

int main(int argc, char** argv)
{
    namespace json = qlm::json;
    auto const self = std::filesystem::read_symlink("/proc/self/exe").parent_path();

    json::Array args;
    std::string final_path;
    for (int i = 1; i < argc; ++i) {
        args.push_back(std::string(argv[i]));
        if (std::string(argv[i]) == "--final" && i + 1 < argc)
            final_path = argv[i + 1];
    }
    char const* unbuffered = std::getenv("PYTHONUNBUFFERED");
    write_text(self / "args.json",
        json::to_string(json::Object {
            {"args", std::move(args)},
            {"cwd", std::filesystem::current_path().string()},
            {"unbuffered", unbuffered ? json::Value(unbuffered) : json::Value()},
        }));

    auto run = json::parse(read_text(self / "run.json"));
    if (!run || !run->is_object()) {
        std::cerr << "fake engine python: no run.json beside " << self << '\n';
        return 70;
    }
    print_all(run->find("stderr"), stderr);
    if (auto const* final_file = run->find("final");
        final_file && final_file->is_bool() && final_file->bool_value() && !final_path.empty())
        write_text(final_path, "GGUF trained");
    print_all(run->find("lines"), stdout);
    if (auto const* hold = run->find("hold"); hold && hold->is_bool() && hold->bool_value()) {
        // Waiting on the test's release file is this program's whole job while held.
        while (!std::filesystem::exists(self / "release"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto const* status = run->find("exit");
    auto const code = status ? status->as_u64() : std::nullopt;
    return static_cast<int>(code.value_or(0));
}
