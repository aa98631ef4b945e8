#pragma once

// A host's link to a hub network that holds every frame for a while in each direction. netem is not
// in every kernel, so VDE's wirefilter sits between the host's hub end and the network's bridge.
// host ── hub end ── own bridge ── tap A ── vde_switch ── wirefilter ── tap B ── network's bridge
// Both programs are ours and are killed when the object goes, whatever the test did.

#include "core/process/process.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/wait_until.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qlm::test_support {

class DelayedLink {
public:
    // Moves the host's link to `network` behind a filter holding each frame `each_way`; or the
    // reason it cannot (root, and the programs of Debian's vde2, are needed).
    static std::expected<std::unique_ptr<DelayedLink>, std::string> make(
        NetnsHub const& hub, int host, int network, std::chrono::milliseconds each_way)
    {
        std::unique_ptr<DelayedLink> link(new DelayedLink());
        if (auto failed = link->set_up(hub, host, network, each_way); !failed.empty())
            return std::unexpected(failed);
        return link;
    }

    DelayedLink(DelayedLink const&) = delete;
    DelayedLink& operator=(DelayedLink const&) = delete;
    ~DelayedLink()
    {
        // The filter first, while the switch it is plugged into still runs; then their sockets.
        m_filter.reset();
        m_switch.reset();
        if (!m_dir.empty()) {
            std::error_code code;
            std::filesystem::remove_all(m_dir, code);
        }
    }

private:
    DelayedLink() = default;

    // A program in the hub's namespace, its stdin held open: both programs end at end of input.
    static Result<Process> start_in(std::string const& netns, std::vector<std::string> command)
    {
        ProcessOptions options;
        options.program = "ip";
        options.args = {"netns", "exec", netns};
        options.args.insert(options.args.end(), command.begin(), command.end());
        options.stdin_mode = Stdio::Pipe;
        options.stdout_mode = Stdio::Null;
        options.stderr_mode = Stdio::Null;
        return Process::create(std::move(options));
    }

    std::string set_up(NetnsHub const& hub, int host, int network, std::chrono::milliseconds each_way)
    {
        auto const& ns = hub.hub_name();
        auto const end = NetnsHub::hub_device(host, network);
        auto const own = end + "d";
        auto const tap_a = end + "a";
        auto const tap_b = end + "b";
        std::vector<std::vector<std::string>> steps = {
            {"-n", ns, "link", "add", own, "type", "bridge"},
            {"-n", ns, "tuntap", "add", tap_a, "mode", "tap"},
            {"-n", ns, "tuntap", "add", tap_b, "mode", "tap"},
            {"-n", ns, "link", "set", end, "master", own},
            {"-n", ns, "link", "set", tap_a, "master", own},
            {"-n", ns, "link", "set", tap_b, "master", NetnsHub::bridge(network)},
        };
        for (auto const& device : {own, tap_a, tap_b})
            steps.push_back({"-n", ns, "link", "set", device, "up"});
        for (auto& step : steps) {
            if (auto failed = run_ip(std::move(step)); !failed.empty())
                return failed;
        }
        // Under /tmp, whatever TMPDIR is: the switch's socket paths must stay short.
        std::string pattern = "/tmp/qlm-vde-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return "mkdtemp failed";
        m_dir = pattern;
        auto const sock = (m_dir / "switch").string();
        auto made = start_in(ns, {"vde_switch", "--hub", "--tap", tap_a, "--sock", sock});
        if (!made)
            return "vde_switch: " + made.error().full_text();
        m_switch.emplace(std::move(*made));
        // The filter plugs into the switch's control socket, so that must be there first.
        std::error_code code;
        bool const listening = wait_until([&] {
            return std::filesystem::exists(std::filesystem::path(sock) / "ctl", code)
                || m_switch->try_wait().value_or(std::nullopt).has_value();
        });
        if (!listening || !std::filesystem::exists(std::filesystem::path(sock) / "ctl", code))
            return "vde_switch did not make its socket (is vde2 installed?)";
        // Not through dpipe, which damages frames.
        made = start_in(
            ns, {"wirefilter", "-v", sock + ":tap://" + tap_b, "-d", std::to_string(each_way.count())});
        if (!made)
            return "wirefilter: " + made.error().full_text();
        m_filter.emplace(std::move(*made));
        return {};
    }

    std::filesystem::path m_dir;
    std::optional<Process> m_switch;
    std::optional<Process> m_filter;
};

// The shortest of a few TCP connects from the host to `address`:`port`, each one round trip of
// the link; nullopt when one fails.
inline std::optional<std::chrono::microseconds> connect_round_trip(
    NetnsHub const& hub, int host, std::string const& address, std::uint16_t port)
{
    std::optional<std::chrono::microseconds> shortest;
    for (int n = 0; n < 3; ++n) {
        auto const began = std::chrono::steady_clock::now();
        int const fd = hub.connect_from(host, address, port, std::chrono::seconds(20));
        auto const took
            = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
        if (fd < 0)
            return std::nullopt;
        ::close(fd);
        if (!shortest || took < *shortest)
            shortest = took;
    }
    return shortest;
}

} // namespace qlm::test_support
