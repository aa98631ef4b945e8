#pragma once

#include "core/base/result.hpp"
#include "core/process/process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

// A private X display for tests: Debian's Xvfb, on a free display number or on the one given.
namespace qlm::test_support {

class Xvfb {
public:
    // `size` as Xvfb takes it, "1600x1000"; the depth is 24.
    static Result<Xvfb> start(std::string const& size, std::optional<int> number = std::nullopt)
    {
        ProcessOptions options;
        options.program = "Xvfb";
        // -displayfd writes the display's number once it takes clients (and picks a free one when
        // no number is given).
        if (number)
            options.args.push_back(":" + std::to_string(*number));
        options.args.insert(options.args.end(),
            {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", size + "x24"});
        options.stdout_mode = Stdio::Pipe;
        options.stderr_mode = Stdio::Null;
        auto process = QLM_TRY_CONTEXT(Process::create(std::move(options)), "starting Xvfb");
        auto line = QLM_TRY_CONTEXT(
            process.read_line(OutputStream::Stdout, std::chrono::seconds(30)), "Xvfb's display");
        Xvfb xvfb;
        xvfb.m_number = std::stoi(line.text);
        xvfb.m_process.emplace(std::move(process));
        return xvfb;
    }

    // ":N"
    std::string display() const { return ":" + std::to_string(m_number); }
    int number() const { return m_number; }
    int pid() const { return m_process ? m_process->pid() : 0; }

    // Ends the server at once, as a crash would, and waits until it is gone.
    void kill()
    {
        if (!m_process)
            return;
        // A server that has already ended fails both, and is gone all the same.
        (void)m_process->kill();
        (void)m_process->wait();
        m_process.reset();
    }

private:
    Xvfb() = default;

    std::optional<Process> m_process;
    int m_number = 0;
};

} // namespace qlm::test_support
