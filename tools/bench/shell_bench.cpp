// The shell tool's child output, measured through builtins::run_command:
//   shell-output          a command writing 256 MiB, over the same command with its output sent
//                         to /dev/null (time; what reading and dropping the output costs)
//   shell-output-memory   the peak resident memory during that run, over the same program idle
//                         (running a child that prints nothing)
//   shell-sandboxed-true  the shell tool running `true` in its sandbox, over run_command running
//                         the same command plainly (what the sandbox adds to the shortest command)
//   shell-sandboxed-sleep-1s  the same for `sleep 1`

#include "core/builtins/builtins.hpp"
#include "core/json/json.hpp"

#include "tools/bench/bench.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace {

constexpr char COMMAND[] = "head -c 268435456 /dev/zero";

void run(std::string const& command)
{
    auto ran = qlm::builtins::run_command(nullptr, qlm::ProcessOptions::shell(command));
    if (!ran || (ran->find("[truncated]") == std::string::npos && command == COMMAND))
        std::fprintf(
            stderr, "shell bench: %s\n", ran ? "the output was not cut" : ran.error().full_text().c_str());
}

double status_kib(std::string_view field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stod(line.substr(field.size() + 1));
    }
    return 0;
}

// The tool's own way, in its sandbox with a data folder to hide, against the command run plainly.
void sandboxed(std::string const& name, std::string const& command, int runs)
{
    std::string folder = (std::filesystem::temp_directory_path() / "qlm-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "shell bench: no temporary folder\n");
        return;
    }
    qlm::builtins::BuiltinContext context;
    context.data_root = folder;
    qlm::agents::AgentEntry agent;
    qlm::json::Value const input(qlm::json::Object {{"command", command}});
    auto tool = [&] {
        auto ran = qlm::builtins::run_builtin(&context, agent, "shell", "run", input);
        if (!ran || ran->text != "[exit 0]")
            std::fprintf(
                stderr, "shell bench: %s\n", ran ? ran->text.c_str() : ran.error().full_text().c_str());
    };
    tool(); // the sandbox is probed once per process, not in the measured runs
    // Taken in turns, so that a change in the machine's load falls on both alike.
    double ours = 1e300;
    double baseline = 1e300;
    for (int i = 0; i < runs; ++i) {
        ours = std::min(ours, qlm::bench::best_seconds(1, tool));
        baseline = std::min(baseline, qlm::bench::best_seconds(1, [&] { run(command); }));
    }
    qlm::bench::report(name, ours, baseline, "s");
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv)
{
    using qlm::bench::selected;
    if (selected("shell-output-memory", argc, argv)) {
        // Idle: the same program running a child that prints nothing, so that the reader thread
        // and its memory exist in both. The peak starts again from what is resident each time.
        std::ofstream("/proc/self/clear_refs") << "5";
        run("true");
        double const idle = status_kib("VmHWM");
        std::ofstream("/proc/self/clear_refs") << "5";
        run(COMMAND);
        qlm::bench::report("shell-output-memory", status_kib("VmHWM"), idle, "KiB");
    }
    if (selected("shell-output", argc, argv)
        && std::string_view(argc > 1 ? argv[1] : "") != "shell-output-memory") {
        double const ours = qlm::bench::best_seconds(5, [] { run(COMMAND); });
        double const baseline
            = qlm::bench::best_seconds(5, [] { run(std::string(COMMAND) + " > /dev/null"); });
        qlm::bench::report("shell-output", ours, baseline, "s");
    }
    if (selected("shell-sandboxed-true", argc, argv))
        sandboxed("shell-sandboxed-true", "true", 200);
    if (selected("shell-sandboxed-sleep-1s", argc, argv))
        sandboxed("shell-sandboxed-sleep-1s", "sleep 1", 5);
    return 0;
}
