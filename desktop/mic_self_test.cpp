/*
 * Decides from a variable's text whether the microphone self-test is wanted, and runs it on a
 * detached thread that sleeps before handing the page its script.
 */
#include "desktop/mic_self_test.hpp"

#include "core/threads/spawn.hpp"

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace qlm::desktop {

bool mic_self_test_wanted(char const* variable_value)
{
    // The null test comes first because a string_view cannot be built from a null pointer; "true"
    // or "01" leaves the test off.
    return variable_value != nullptr && std::string_view(variable_value) == "1";
}

void mic_self_test(RunScript const& run_script, std::chrono::milliseconds delay)
{
    std::this_thread::sleep_for(delay);
    // The self test reports through the page itself; the script's own answer carries nothing.
    (void)run_script(std::string(MIC_SELF_TEST_SCRIPT));
}

Result<> start_mic_self_test(RunScript run_script)
{
    // The lambda owns the moved callable, as the detached thread goes on after this call returns.
    auto started = spawn_detached(
        "mic-self-test", [run_script = std::move(run_script)] { mic_self_test(run_script); });
    if (!started)
        return fail(std::move(started).error().context("failed to spawn thread"));
    return {};
}

} // namespace qlm::desktop
