#include "desktop/open_external.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::desktop {
namespace {

// Records what reaches the system's handler, from whichever thread hands it over.
class RecordingOpener {
public:
    SystemOpener opener()
    {
        return [this](std::string const& address) -> Result<> {
            std::lock_guard lock(m_mutex);
            m_opened.push_back(address);
            m_changed.notify_all();
            return fail("no program for it");
        };
    }

    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_opened.size() >= count; });
        return m_opened;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_opened;
};

TEST(DesktopOpenExternal, OnlyTheFourSchemesReachTheSystem)
{
    RecordingOpener recording;
    std::string_view const addresses[] = {
        "file:///etc/passwd",
        "ftp://example.com/file",
        "javascript:alert(1)",
        "sms:+15551234567",
        "about:blank",
        "https://example.com/a?b=c#d",
        "http://[::1]:7788/",
        "mailto:someone@example.com",
        "tel:+15551234567",
    };
    for (auto address : addresses)
        open_external(recording.opener(), *parse_url(address));
    // The refused ones are dropped before any thread starts, so four is all there will be; a
    // failing opener only logs.
    auto opened = recording.wait_for(4);
    std::ranges::sort(opened);
    EXPECT_EQ(opened,
        (std::vector<std::string> {"http://[::1]:7788/", "https://example.com/a?b=c#d",
            "mailto:someone@example.com", "tel:+15551234567"}));
}

} // namespace
} // namespace qlm::desktop
