/*
 * Runs the discovery loop that announces this node over mDNS and keeps the engine's list of
 * discovered nodes current. browse_mdns copies the node's identity out of the config, creates the
 * source and hands it to run_mdns, which starts, announces, browses and then turns events into
 * calls on MdnsSteps. Those steps write to the engine's discovered map under its own mutex. The
 * one Running record links the loop to stop_mdns, which may run on another thread: it sets the
 * stop flag, wakes the source and waits for its end. The small functions before the loop turn
 * names, addresses and TXT data into the forms that the map and the log use.
 */
#include "core/sync/sync.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/config/node_settings.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/state.hpp"
#include "core/log/log.hpp"
#include "core/util/text_pieces.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qlm::sync {

namespace {

// The longest DNS label, and the longest string of a TXT record.
constexpr std::size_t DNS_LABEL_LIMIT = 63;
constexpr std::size_t TXT_STRING_LIMIT = 255;

// ["a", "b"]: the texts in double quotes.
std::string quoted_list(std::vector<std::string> const& texts)
{
    std::string out = "[";
    for (std::size_t n = 0; n < texts.size(); ++n) {
        if (n > 0)
            out += ", ";
        out += '"' + texts[n] + '"';
    }
    return out + "]";
}

// Any computer on the network names itself: its name must not start a log line of its own or
// steer a terminal.
std::string one_log_line(std::string_view name)
{
    static constexpr encoding::Escape LINE_BREAKS[] = {{'\n', "\\n"}, {'\r', "\\r"}, {'\x1b', "\\u{1b}"}};
    return encoding::escape_characters(name, LINE_BREAKS);
}

// The responder of this process while one runs, so that the node's stop reaches it.
struct Running {
    // Guards source and stopping. The source is also destroyed under it, so stop_mdns can't wake
    // one that is already freed.
    std::mutex mutex;
    std::condition_variable ended;
    MdnsSource* source = nullptr;
    // Nothing here sets it back to false: after a stop, a later browse_mdns returns before it
    // starts a responder.
    bool stopping = false;
};

Running& running()
{
    static Running one;
    return one;
}

bool same_key(std::string_view a, std::string_view b)
{
    // Folds ASCII letters only, whatever the locale, so "Name" and "NAME" both match "name" and
    // other bytes must be equal.
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

std::string mdns_host_label(std::string_view id)
{
    return "qlm-" + util::first_chars(id, 12);
}

Result<MdnsAnnouncement> mdns_announcement(std::string_view id, std::string_view name, std::uint16_t port)
{
    if (id.empty() || id.size() > DNS_LABEL_LIMIT)
        return failf(ErrorKind::InvalidInput, "the node id {:?} is no service instance name", id);
    // Sizes are in bytes, and "name=" takes 5 of the 255: a name of 250 bytes passes, one of 251
    // is refused.
    if (std::string_view("name=").size() + name.size() > TXT_STRING_LIMIT)
        return fail("the node's name is longer than a TXT string holds", ErrorKind::InvalidInput);
    return MdnsAnnouncement {.instance = std::string(id), .port = port, .name = std::string(name)};
}

std::string mdns_instance_id(std::string_view full_name)
{
    // The type goes first, then the dot that joined it to the instance: "abc." followed by the
    // service type becomes "abc.", then "abc". Both loops also take off repeated endings.
    while (full_name.ends_with(MDNS_SERVICE_TYPE))
        full_name.remove_suffix(MDNS_SERVICE_TYPE.size());
    while (full_name.ends_with('.'))
        full_name.remove_suffix(1);
    return std::string(full_name);
}

std::vector<std::string> mdns_addresses(std::span<std::string const> addresses, std::uint16_t port)
{
    std::vector<std::string> out;
    for (auto const& address : addresses) {
        in_addr v4 {};
        // inet_pton takes dotted IPv4 only, so IPv6 texts are skipped here. The shift leaves the
        // first of the four numbers, and 127 is loopback, which would lead another node back to
        // itself.
        if (::inet_pton(AF_INET, address.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) == 127)
            continue;
        out.push_back(fmt::format("{}:{}", address, port));
    }
    // Sorted as text, so the list doesn't depend on the order of the input. A last number of 10
    // comes before 9, since '1' sorts before '9'.
    std::ranges::sort(out);
    return out;
}

std::string mdns_display_name(std::span<TxtProperty const> txt, std::string_view instance_id)
{
    // The first matching key decides. Without one the instance id stands in for the name, but a
    // key with no value or with invalid UTF-8 gives an empty name, not the id.
    auto const found = std::ranges::find_if(txt, [](TxtProperty const& p) { return same_key(p.key, "name"); });
    if (found == txt.end())
        return std::string(instance_id);
    if (!found->value || !text::is_valid_utf8(*found->value))
        return {};
    return *found->value;
}

void run_mdns(MdnsSource& source, std::string const& host_label, Result<MdnsAnnouncement> const& announcement,
    std::string const& own_id, MdnsSteps const& steps)
{
    // A source that can't start or browse ends the run. A failed announcement is only logged: this
    // node then stays unseen but still finds others. The early returns leave the cleanup to the
    // owner of the source.
    if (auto started = source.start(host_label); !started) {
        log::warn(LOG_TARGET, "mDNS unavailable: {}", started.error().message());
        return;
    }
    if (!announcement) {
        log::warn(LOG_TARGET, "mDNS service info: {}", announcement.error().message());
    } else if (auto registered = source.announce(*announcement); !registered) {
        log::warn(LOG_TARGET, "mDNS register: {}", registered.error().message());
    }
    if (auto browsing = source.browse(); !browsing) {
        log::warn(LOG_TARGET, "mDNS browse: {}", browsing.error().message());
        return;
    }
    using namespace std::chrono_literals;
    for (;;) {
        // Asked before each wait, and a wait lasts about 5 seconds at most, so a retired engine is
        // noticed within that time even on a silent network. A wake ends the wait sooner.
        if (steps.retired()) {
            source.shutdown();
            return;
        }
        MdnsEvent event;
        auto const waited = source.next(5s, event);
        if (waited == MdnsSource::Wait::closed)
            return;
        if (waited == MdnsSource::Wait::none)
            continue;
        switch (event.kind) {
        case MdnsEvent::Kind::resolved: {
            auto const id = mdns_instance_id(event.full_name);
            // Browsing also reports the service this node announced itself; without this check the
            // node would list itself as a peer.
            if (id == own_id)
                break;
            auto list = mdns_addresses(event.addresses, event.port);
            log::info(LOG_TARGET, "mDNS: node {} at {}", one_log_line(mdns_display_name(event.txt, id)),
                quoted_list(list));
            // Hands over the whole list, which replaces the earlier one for this id. It may be
            // empty when no usable address is known.
            steps.found(id, std::move(list));
            break;
        }
        case MdnsEvent::Kind::withdrawn:
            steps.withdrawn(mdns_instance_id(event.full_name));
            break;
        case MdnsEvent::Kind::register_failed:
            // A registration can still fail after announce has returned without an error, so the
            // failure arrives as an event. Browsing goes on.
            log::warn(LOG_TARGET, "mDNS register: {}", event.error);
            break;
        case MdnsEvent::Kind::other:
            break;
        }
    }
}

void browse_mdns(std::shared_ptr<engine::Engine> const& engine)
{
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(2s);
    // After an account switch the old Engine's responder says goodbye before the new one probes
    // the same names; two at once would take each other for a conflict.
    static std::mutex one_responder;
    std::lock_guard responding(one_responder);
    std::string id;
    std::string name;
    {
        auto const config = engine->config.read();
        id = config->node.id;
        name = config->node.name;
    }
    auto const announcement = mdns_announcement(id, name, listen_port(*engine));
    auto& state = *engine->sync_state;
    auto source = avahi_source();
    auto& run = running();
    {
        // The flag is tested and the source made known under one lock. A stop therefore either
        // comes first and is seen here, or comes later and finds a source to wake.
        std::lock_guard lock(run.mutex);
        if (run.stopping)
            return;
        run.source = source.get();
    }
    run_mdns(*source, mdns_host_label(id), announcement, id,
        MdnsSteps {
            .retired =
                [&engine, &run] {
                    // Held only for this check and not during the wait for events; otherwise
                    // stop_mdns could not get in to set the flag.
                    std::lock_guard lock(run.mutex);
                    return run.stopping || engine::is_retired(*engine);
                },
            .found =
                [&state](std::string const& instance, std::vector<std::string> addresses) {
                    std::lock_guard lock(state.discovered_mutex);
                    state.discovered[instance] = std::move(addresses);
                },
            .withdrawn =
                [&state](std::string const& instance) {
                    std::lock_guard lock(state.discovered_mutex);
                    if (auto const found = state.discovered.find(instance); found != state.discovered.end())
                        state.discovered.erase(found);
                },
        });
    {
        // Its end says the goodbyes, before a stop that waits for it goes on.
        std::lock_guard lock(run.mutex);
        source.reset();
        run.source = nullptr;
    }
    run.ended.notify_all();
}

// Returns at once when no source is running. Otherwise it waits until browse_mdns has destroyed
// the source, but no longer than the limit, so on return the responder may still be busy with its
// end.
void stop_mdns(std::chrono::milliseconds limit)
{
    auto& run = running();
    std::unique_lock lock(run.mutex);
    run.stopping = true;
    if (run.source)
        run.source->wake();
    run.ended.wait_for(lock, limit, [&run] { return run.source == nullptr; });
}

} // namespace qlm::sync
