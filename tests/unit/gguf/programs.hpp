#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

// Runs the outside programs the differential tests compare with: node with the pinned npm
// packages, and Debian's python3 with python3-jinja2. A program that is missing or fails makes
// the test fail, never skip.
namespace qlm::gguf::testing {

inline std::filesystem::path source_dir()
{
    return QLM_SOURCE_DIR;
}

// Runs `command` in the source folder with `input` on its standard input; gives its standard
// output, or the empty text (with `ok` false) when it exits with a failure.
inline std::string run(std::string const& command, std::string const& input, bool& ok)
{
    auto scratch = std::filesystem::temp_directory_path()
        / ("qlm-gguf-input-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    {
        std::ofstream(scratch, std::ios::binary) << input;
    }
    std::string full = "cd '" + source_dir().string() + "' && " + command + " < '" + scratch.string() + "'";
    FILE* pipe = ::popen(full.c_str(), "r");
    std::string out;
    if (pipe) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ok = ::pclose(pipe) == 0;
    } else
        ok = false;
    std::filesystem::remove(scratch);
    return out;
}

struct Entry {
    std::string model;
    std::string source;
};

// The GGUF chat templates of real models that @huggingface/ollama-utils maps.
inline std::vector<Entry> real_templates()
{
    bool ok = false;
    auto text = run("node tests/unit/gguf/ollama_templates.mjs", "", ok);
    EXPECT_TRUE(ok) << "node could not list the templates of @huggingface/ollama-utils";
    auto list = json::parse(text);
    EXPECT_TRUE(list.has_value());
    std::vector<Entry> out;
    if (!list || !list->as_array())
        return out;
    for (auto const& e : *list->as_array())
        out.push_back({std::string(e["model"].as_string().value_or("")),
            std::string(e["gguf"].as_string().value_or(""))});
    return out;
}

} // namespace qlm::gguf::testing
