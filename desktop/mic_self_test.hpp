#pragma once

#include "core/base/result.hpp"
#include "desktop/page.hpp"

#include <chrono>
#include <string_view>

// A diagnostic of the microphone path: the page in the main window asks for the microphone and
// reports to the node, as GET /api/selftest?mic=allowed or with the browser's error name and
// message.
namespace qlm::desktop {

inline constexpr std::string_view MIC_SELF_TEST_SCRIPT
    = "navigator.mediaDevices.getUserMedia({audio:true}).then(s=>{s.getTracks().forEach(t=>t.stop());"
      "fetch('/api/selftest?mic=allowed')},e=>fetch('/api/selftest?mic='+encodeURIComponent(e.name+': '+"
      "e.message)))";

inline constexpr std::chrono::seconds MIC_SELF_TEST_DELAY {8};

// QLM_SELFTEST_MIC asks for the test only when it is exactly "1".
bool mic_self_test_wanted(char const* variable_value);

// Waits `delay` on the calling thread, then runs the test's script; a script that cannot be handed
// to the page is ignored.
void mic_self_test(RunScript const& run_script, std::chrono::milliseconds delay = MIC_SELF_TEST_DELAY);

// Runs mic_self_test on a detached thread of its own; fails with "failed to spawn thread".
Result<> start_mic_self_test(RunScript run_script);

} // namespace qlm::desktop
