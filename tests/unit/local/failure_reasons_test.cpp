/*
 * Checks how the runner's last words become a message for the user. The first table reduces a log
 * to a short reason; the second sorts such reasons into memory trouble, a bad model file or
 * neither, and compares the full message built from each. The link between the two steps is plain
 * text, so a change in how reasons are worded can change how they are sorted.
 */
#include "core/local/runner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::local {
namespace {

using Lines = std::vector<std::string>;

// As soon as one line is telling, the others are left out, and the first four telling lines are
// kept. With no telling line the last four lines are used, so "one" drops out of the row with
// five.
TEST(FailureReasons, ReasonsFromTheRunnersLines)
{
    struct Case {
        char const* name;
        // A stamp of digits and dots followed by a single level letter is cut off before lines are
        // compared, which is why three differently stamped lines count as one.
        Lines log;
        char const* reason;
    };
    std::vector<Case> const cases {
        {"one telling line", {"loading", "llama_model_load: error loading model: bad tensor", "bye"},
            "llama_model_load: error loading model: bad tensor"},
        {"the same message under three prefixes appears once",
            {"0.01.000.001 E failed to allocate buffer", "0.02.000.001 W failed to allocate buffer",
                "1.5 I failed to allocate buffer"},
            "failed to allocate buffer"},
        {"five telling lines give the first four",
            {"a invalid", "b unsupported", "c error: one", "d not enough", "e key not found"},
            "a invalid | b unsupported | c error: one | d not enough"},
        {"no telling line gives the last four, cleaned",
            {"one", "0.1 I two", "three", "  four  ", "0.2 W five"}, "two | three | four | five"},
        {"fewer than four lines", {"only"}, "only"},
        {"a two-letter level word or a lettered stamp keeps its prefix",
            {"0.1 EE out of memory", "0a.1 E out of memory"}, "0.1 EE out of memory | 0a.1 E out of memory"},
        {"telling phrases in any case", {"x", "Vulkan: OutOfDeviceMemory", "y"}, "Vulkan: OutOfDeviceMemory"},
        {"no lines", {}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runner_failure_reason(c.log), c.reason);
    }
}

// Reasons can match more than one kind, so the order of the checks is part of what the table
// fixes.
TEST(FailureReasons, MemoryAndModelFileProblemsAndTheMessages)
{
    auto const port = std::string("Another program is using the model runner's port (7791) on this computer "
                                  "\u2014 usually a second copy of Quillmere. Close the other copy and try again.");
    // These helpers repeat the fixed wording around a reason; the message about the port takes
    // none.
    auto const memory = [](std::string const& reason) {
        return "m.gguf does not fit in this computer's memory, even on the processor alone with a short "
               "context. Pick a smaller model (Get models marks what fits this computer). Details: "
            + reason;
    };
    auto const unreadable = [](std::string const& reason) {
        return "m.gguf could not be read by the model runner \u2014 the file may be damaged, unfinished, or a "
               "kind of model the runner does not know yet. Details: "
            + reason;
    };
    struct Case {
        std::string reason;
        // False for "out of memory | error loading model": a model file problem takes precedence
        // over memory.
        bool out_of_memory;
        bool model_file;
        // A port that could not be bound comes before both kinds. That row still counts as out of
        // memory, but its message is about the port.
        std::string message;
    };
    std::vector<Case> const cases {
        {"cudaMalloc failed: out of memory", true, false, memory("cudaMalloc failed: out of memory")},
        {"failed to create_context with model", true, false, memory("failed to create_context with model")},
        {"out of memory | error loading model", false, true, unreadable("out of memory | error loading model")},
        {"error loading model: unknown model architecture", false, true,
            unreadable("error loading model: unknown model architecture")},
        {"Invalid Magic number", false, true, unreadable("Invalid Magic number")},
        {"COULDN'T BIND socket | out of memory", true, false, port},
        {"exited: exit code: 1", false, false,
            "The model runner stopped while loading m.gguf. Details: exited: exit code: 1"},
        {NOT_READY_REASON, false, false,
            "The model runner stopped while loading m.gguf. Details: did not become ready within ten minutes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(is_out_of_memory(c.reason), c.out_of_memory);
        EXPECT_EQ(is_model_file_problem(c.reason), c.model_file);
        EXPECT_EQ(runner_stopped_error("m.gguf", c.reason), c.message);
    }
    // A failed setup has its own wording, with the cause placed at the end.
    EXPECT_EQ(runner_setup_error(Error("no network")).message(),
        "Setting up the model runner failed (it downloads once, about 30 MB): no network");
}

} // namespace
} // namespace qlm::local
