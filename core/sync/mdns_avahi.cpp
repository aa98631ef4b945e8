/*
 * Implements MdnsSource with an Avahi server embedded in the process, driven by Avahi's simple
 * poll. Callbacks run inside the Avahi calls and don't return results to the caller; they update
 * m_found and queue events, which next hands out one at a time. A service seen by the browser gets
 * a resolver for its host, port and TXT data, then a record browser for the host's IPv4 addresses,
 * and only then is it reported. Everything except wake belongs on the one thread that calls start,
 * announce, browse and next, so only the poll pointer and the wake flag are shared.
 */
#include "core/sync/sync.hpp"

#include "core/log/log.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

namespace qlm::sync {

namespace {

// Avahi's names for the service: type and domain apart.
constexpr char AVAHI_TYPE[] = "_qlm-node._tcp";
constexpr char AVAHI_DOMAIN[] = "local";

// Avahi's levels count upwards from error to debug, so this test sends errors and warnings to the
// debug log too, and only Avahi's debug lines to trace.
void avahi_to_log(AvahiLogLevel level, char const* text)
{
    // Avahi's own lines (startup, joined groups, another stack seen) are for debugging only.
    if (level <= AVAHI_LOG_INFO)
        log::debug(LOG_TARGET, "mDNS responder: {}", text);
    else
        log::trace(LOG_TARGET, "mDNS responder: {}", text);
}

// A signal to the process (a child ended) is no failure of the loop: the wait just ends early.
int poll_through_signals(pollfd* fds, unsigned count, int timeout, void*)
{
    int const ready = ::poll(fds, count, timeout);
    return ready < 0 && errno == EINTR ? 0 : ready;
}

// Splits at the first '=': "name=a=b" gives the key "name" and the value "a=b". "name=" has an
// empty value while a bare "name" has none, and mdns_display_name relies on telling no value
// apart. The size comes from Avahi because an entry may hold zero bytes. A null list gives no
// properties.
std::vector<TxtProperty> txt_properties(AvahiStringList* list)
{
    std::vector<TxtProperty> out;
    for (auto* item = list; item; item = avahi_string_list_get_next(item)) {
        std::string_view const entry(reinterpret_cast<char const*>(avahi_string_list_get_text(item)),
            avahi_string_list_get_size(item));
        auto const equals = entry.find('=');
        if (equals == std::string_view::npos)
            out.push_back({std::string(entry), std::nullopt});
        else
            out.push_back({std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1))});
    }
    return out;
}

class AvahiMdns final : public MdnsSource {
public:
    AvahiMdns() = default;
    AvahiMdns(AvahiMdns const&) = delete;
    AvahiMdns& operator=(AvahiMdns const&) = delete;
    // Also cleans up after a start that failed halfway. A second shutdown does no harm because
    // each pointer is null once its object is freed.
    ~AvahiMdns() override { shutdown(); }

    Result<> start(std::string const& host_label) override
    {
        if (char const* setting = std::getenv("QLM_MDNS"); setting && std::string_view(setting) == "off")
            return fail("switched off by QLM_MDNS");
        avahi_set_log_function(avahi_to_log);
        {
            std::lock_guard lock(m_poll_mutex);
            m_poll = avahi_simple_poll_new();
        }
        if (!m_poll)
            return fail(avahi_strerror(AVAHI_ERR_NO_MEMORY));
        avahi_simple_poll_set_func(m_poll, poll_through_signals, nullptr);
        AvahiServerConfig config;
        avahi_server_config_init(&config);
        // The config must own copies made with Avahi's allocator, because avahi_server_config_free
        // releases them. The server keeps its own copy of the config, so this one can go right
        // after the call.
        config.host_name = avahi_strdup(host_label.c_str());
        config.domain_name = avahi_strdup(AVAHI_DOMAIN);
        config.use_ipv4 = 1;
        config.use_ipv6 = 1;
        // A running avahi-daemon keeps port 5353 as well; each answers for its own names.
        config.disallow_other_stacks = 0;
        config.publish_addresses = 1;
        // Nothing that could clash with the names the computer itself announces.
        config.publish_hinfo = 0;
        config.publish_workstation = 0;
        config.publish_domain = 0;
        config.enable_reflector = 0;
        config.enable_wide_area = 0;
        int error = 0;
        m_server = avahi_server_new(avahi_simple_poll_get(m_poll), &config, &AvahiMdns::on_server, this, &error);
        avahi_server_config_free(&config);
        if (!m_server)
            return fail(avahi_strerror(error));
        return {};
    }

    Result<> announce(MdnsAnnouncement const& announcement) override
    {
        if (!avahi_is_valid_service_name(announcement.instance.c_str()))
            return fail(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_NAME));
        // Kept for as long as the object lives: add_group needs it again whenever the server comes
        // back to the running state, such as after a change of host name.
        m_wanted = announcement;
        // Before the host name is settled the group waits for the server to run.
        if (avahi_server_get_state(m_server) == AVAHI_SERVER_RUNNING)
            return add_group();
        return {};
    }

    Result<> browse() override
    {
        // With no interface or protocol given, Avahi reports a service once for each pair it is
        // seen on. Found::seen keeps count of them.
        m_browser = avahi_s_service_browser_new(m_server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_TYPE,
            AVAHI_DOMAIN, AvahiLookupFlags(0), &AvahiMdns::on_browse, this);
        if (!m_browser)
            return fail(avahi_strerror(avahi_server_errno(m_server)));
        return {};
    }

    Wait next(std::chrono::milliseconds limit, MdnsEvent& event) override
    {
        // One deadline covers all rounds of the loop, since a round may handle network traffic
        // that yields no event. The steady clock keeps a change of the system time from stretching
        // or cutting the wait.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Queued events go out before the closed state is looked at, so what was learned
            // before a failure still reaches the caller.
            if (!m_events.empty()) {
                event = std::move(m_events.front());
                m_events.pop_front();
                return Wait::event;
            }
            if (m_closed || !m_poll)
                return Wait::closed;
            // Reading the flag also clears it, so a wake ends one wait. A wake that comes between
            // two calls isn't lost: the flag stays set until next finds no event queued.
            if (m_woken.exchange(false))
                return Wait::none;
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Wait::none;
            // The cast to milliseconds rounds down, and the added 1 makes up for it: with 4999.7
            // ms left the poll waits up to 5000, not 4999 followed by another short round. A
            // result other than 0 means the loop failed or was told to quit.
            if (avahi_simple_poll_iterate(m_poll, static_cast<int>(left.count()) + 1) != 0)
                m_closed = true;
        }
    }

    void wake() override
    {
        // The flag is set before the poll is woken. The other way round, next could wake, find the
        // flag still false and go back to sleep.
        m_woken = true;
        // Keeps shutdown from freeing the poll between the test and the wakeup. Before start and
        // after shutdown there is no poll, and then only the flag is set.
        std::lock_guard lock(m_poll_mutex);
        if (m_poll)
            avahi_simple_poll_wakeup(m_poll);
    }

    void shutdown() override
    {
        // The order matters: lookups, browser and group belong to the server, and the server uses
        // the poll, so each is freed before what it depends on.
        for (auto& [name, found] : m_found)
            drop_lookups(found);
        m_found.clear();
        if (m_browser)
            avahi_s_service_browser_free(m_browser);
        m_browser = nullptr;
        if (m_group)
            avahi_s_entry_group_free(m_group);
        m_group = nullptr;
        // Freeing the server says goodbye for its records.
        if (m_server)
            avahi_server_free(m_server);
        m_server = nullptr;
        std::lock_guard lock(m_poll_mutex);
        if (m_poll)
            avahi_simple_poll_free(m_poll);
        m_poll = nullptr;
    }

private:
    // A service seen on the network, on each interface and protocol it was seen on.
    struct Found {
        // The service counts as gone only when the last pair is removed, so losing Wi-Fi while the
        // cable still sees it withdraws nothing.
        std::set<std::pair<AvahiIfIndex, AvahiProtocol>> seen;
        // Stays open after the first answer so that a later change of host, port or TXT data calls
        // on_resolve again. Null after a failure, which lets the next sighting start a new one.
        AvahiSServiceResolver* resolver = nullptr;
        AvahiSRecordBrowser* records = nullptr;
        bool resolved = false;
        // True from the start of an address lookup until its first address, its end or its
        // failure. Meanwhile on_resolve reports nothing, so that no event goes out with the
        // addresses still missing.
        bool waiting = false;
        std::string host;
        std::uint16_t port = 0;
        std::vector<TxtProperty> txt;
        // An address heard again on another interface is already in the set and causes no new
        // event.
        std::set<std::string> addresses;
    };

    static std::string full_name(std::string const& instance)
    {
        // Adds the dot and type that mdns_instance_id takes off again.
        return instance + "." + std::string(MDNS_SERVICE_TYPE);
    }

    static void drop_lookups(Found& found)
    {
        if (found.resolver)
            avahi_s_service_resolver_free(found.resolver);
        found.resolver = nullptr;
        if (found.records)
            avahi_s_record_browser_free(found.records);
        found.records = nullptr;
    }

    void failed_registration(int code)
    {
        // The callbacks can't return an error to run_mdns, so the failure goes through the same
        // queue as the other events.
        MdnsEvent event;
        event.kind = MdnsEvent::Kind::register_failed;
        event.error = avahi_strerror(code);
        m_events.push_back(std::move(event));
    }

    Result<> add_group()
    {
        // Both announce and on_server come here, in either order: the server may be running before
        // there is anything to announce.
        if (!m_wanted)
            return {};
        if (!m_group)
            m_group = avahi_s_entry_group_new(m_server, &AvahiMdns::on_group, this);
        if (!m_group)
            return fail(avahi_strerror(avahi_server_errno(m_server)));
        // A group that already holds the service is left alone, so a repeated call doesn't add it
        // twice. After a reset the group is empty and gets filled again.
        if (!avahi_s_entry_group_is_empty(m_group))
            return {};
        auto const property = "name=" + m_wanted->name;
        AvahiStringList* txt = avahi_string_list_new(property.c_str(), nullptr);
        // The null domain and host stand for the server's own, so the service follows the host
        // name the server holds at this time. Avahi doesn't take over the TXT list, which is why
        // it is freed below whatever the result.
        int result = avahi_server_add_service_strlst(m_server, m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
            AvahiPublishFlags(0), m_wanted->instance.c_str(), AVAHI_TYPE, nullptr, nullptr, m_wanted->port, txt);
        avahi_string_list_free(txt);
        if (result >= 0)
            result = avahi_s_entry_group_commit(m_group);
        if (result < 0) {
            // Leaves the group empty, so that the next call tries again instead of taking a
            // half-filled group for a finished one.
            avahi_s_entry_group_reset(m_group);
            return fail(avahi_strerror(result));
        }
        return {};
    }

    void resolved(std::string const& instance, Found const& found)
    {
        MdnsEvent event;
        event.kind = MdnsEvent::Kind::resolved;
        event.full_name = full_name(instance);
        event.addresses.assign(found.addresses.begin(), found.addresses.end());
        event.port = found.port;
        event.txt = found.txt;
        m_events.push_back(std::move(event));
    }

    static void on_server(AvahiServer* server, AvahiServerState state, void* data)
    {
        auto& self = *static_cast<AvahiMdns*>(data);
        // Avahi can call this before avahi_server_new has returned and m_server is assigned, and
        // add_group needs the pointer.
        self.m_server = server;
        switch (state) {
        case AVAHI_SERVER_RUNNING:
            log::debug(LOG_TARGET, "mDNS responder running as {}", avahi_server_get_host_name_fqdn(server));
            if (auto added = self.add_group(); !added)
                self.failed_registration(avahi_server_errno(server));
            break;
        case AVAHI_SERVER_COLLISION: {
            // Another computer holds the host name: take the next free one, as Avahi counts.
            char* other = avahi_alternative_host_name(avahi_server_get_host_name(server));
            // The service records point to the host name that was lost, so they are withdrawn
            // first. The server registers the new name and reports running again, and add_group
            // then fills the group anew.
            if (self.m_group)
                avahi_s_entry_group_reset(self.m_group);
            if (other) {
                avahi_server_set_host_name(server, other);
                avahi_free(other);
            }
            break;
        }
        case AVAHI_SERVER_REGISTERING:
            if (self.m_group)
                avahi_s_entry_group_reset(self.m_group);
            break;
        case AVAHI_SERVER_FAILURE:
            // The callback only marks the end; next returns closed once the queue is empty.
            self.m_closed = true;
            break;
        case AVAHI_SERVER_INVALID:
            break;
        }
    }

    static void on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* data)
    {
        auto& self = *static_cast<AvahiMdns*>(data);
        // A clash over the instance name is reported but no other name is tried: the instance is
        // the node id, by which other nodes know this one.
        if (state == AVAHI_ENTRY_GROUP_COLLISION)
            self.failed_registration(AVAHI_ERR_COLLISION);
        else if (state == AVAHI_ENTRY_GROUP_FAILURE)
            self.failed_registration(avahi_server_errno(self.m_server));
    }

    static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
        AvahiBrowserEvent event, char const* name, char const* type, char const* domain, AvahiLookupResultFlags,
        void* data)
    {
        auto& self = *static_cast<AvahiMdns*>(data);
        if (event == AVAHI_BROWSER_FAILURE) {
            self.m_closed = true;
            return;
        }
        // Events about the browsing as a whole, such as the end of the first round of answers,
        // carry no service name.
        if (!name)
            return;
        if (event == AVAHI_BROWSER_NEW) {
            // Creates the entry at the first sighting. A service seen on one interface over both
            // IPv4 and IPv6 comes here twice and leaves two pairs but a single resolver.
            auto& found = self.m_found[name];
            found.seen.insert({interface, protocol});
            // Addresses come from the host's A records, all of them, rather than the one a
            // resolution picks.
            if (!found.resolver) {
                found.resolver = avahi_s_service_resolver_new(self.m_server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                    name, type, domain, AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, &AvahiMdns::on_resolve, data);
            }
        } else if (event == AVAHI_BROWSER_REMOVE) {
            auto const it = self.m_found.find(name);
            if (it == self.m_found.end())
                return;
            // Removing one of two pairs only shrinks the set. Removing the second frees the
            // lookups, drops the entry and queues the withdrawal, even for a service that was
            // never resolved.
            it->second.seen.erase({interface, protocol});
            if (!it->second.seen.empty())
                return;
            drop_lookups(it->second);
            self.m_found.erase(it);
            MdnsEvent gone;
            gone.kind = MdnsEvent::Kind::withdrawn;
            gone.full_name = full_name(name);
            self.m_events.push_back(std::move(gone));
        }
    }

    static void on_resolve(AvahiSServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
        char const* name, char const*, char const*, char const* host, AvahiAddress const*, std::uint16_t port,
        AvahiStringList* txt, AvahiLookupResultFlags, void* data)
    {
        auto& self = *static_cast<AvahiMdns*>(data);
        // The callback carries the whole object and not the entry, so the entry is looked up by
        // name. It may be gone already.
        auto const it = name ? self.m_found.find(name) : self.m_found.end();
        if (it == self.m_found.end())
            return;
        auto& found = it->second;
        if (event != AVAHI_RESOLVER_FOUND || !host) {
            // Not answered in time: it is seen again once it is announced anew.
            if (found.resolver == resolver) {
                avahi_s_service_resolver_free(resolver);
                found.resolver = nullptr;
            }
            return;
        }
        auto properties = txt_properties(txt);
        // True for the first answer as well, when no address lookup exists yet. The comparison
        // goes by DNS rules, so a host name that differs only in upper and lower case hasn't
        // moved.
        bool const moved = !found.records || !avahi_domain_equal(found.host.c_str(), host);
        // The same answer can arrive over several interfaces; a repeat that changes nothing must
        // not queue another event.
        if (found.resolved && !moved && found.port == port && found.txt == properties)
            return;
        found.resolved = true;
        found.port = port;
        found.txt = std::move(properties);
        if (moved) {
            // The old host's lookup ends before its addresses are cleared, so none of them can
            // slip into the new host's list.
            if (found.records)
                avahi_s_record_browser_free(found.records);
            found.records = nullptr;
            found.addresses.clear();
            found.host = host;
            AvahiKey* key = avahi_key_new(host, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A);
            if (key) {
                found.records = avahi_s_record_browser_new(self.m_server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, key,
                    AVAHI_LOOKUP_USE_MULTICAST, &AvahiMdns::on_record, data);
                // Gives up only this function's reference; the record browser holds its own.
                avahi_key_unref(key);
            }
            // Told once the host's addresses are in, or known to be none.
            found.waiting = found.records != nullptr;
        }
        // A new port or TXT text on the same host is told at once with the addresses already
        // known. If the address lookup could not be started, the service is told with none. While
        // one is pending, on_record tells it instead.
        if (!found.waiting)
            self.resolved(it->first, found);
    }

    static void on_record(AvahiSRecordBrowser* browser, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
        AvahiRecord* record, AvahiLookupResultFlags, void* data)
    {
        auto& self = *static_cast<AvahiMdns*>(data);
        // Each entry has its own record browser, so the pointer identifies the service, even when
        // two services share a host.
        auto const it = std::ranges::find_if(self.m_found, [&](auto const& entry) { return entry.second.records == browser; });
        if (it == self.m_found.end())
            return;
        auto& found = it->second;
        bool changed = false;
        if ((event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE) && record
            && record->key->type == AVAHI_DNS_TYPE_A) {
            char text[INET_ADDRSTRLEN] = {};
            in_addr address {};
            // Avahi keeps the address in network byte order, as in_addr expects, so no conversion
            // is needed.
            address.s_addr = record->data.a.address.address;
            if (!inet_ntop(AF_INET, &address, text, sizeof text))
                return;
            // Only a real change of the set counts. For a host with two addresses the first queues
            // an event with one address and the second an event with both; hearing either again
            // queues nothing.
            changed = event == AVAHI_BROWSER_NEW ? found.addresses.insert(text).second : found.addresses.erase(text) > 0;
        } else if (event == AVAHI_BROWSER_ALL_FOR_NOW || event == AVAHI_BROWSER_FAILURE) {
            // Ends the wait with whatever is known, perhaps an empty list. If the service has
            // already been told, this is no news and queues nothing.
            changed = found.waiting;
        }
        if (!changed)
            return;
        found.waiting = false;
        self.resolved(it->first, found);
    }

    // Set and freed on the responder's thread, woken from others.
    std::mutex m_poll_mutex;
    // Changed only on the responder's thread and only under the mutex, so that thread may read it
    // without the lock, while wake must take it.
    AvahiSimplePoll* m_poll = nullptr;
    std::atomic<bool> m_woken = false;
    AvahiServer* m_server = nullptr;
    AvahiSEntryGroup* m_group = nullptr;
    AvahiSServiceBrowser* m_browser = nullptr;
    std::optional<MdnsAnnouncement> m_wanted;
    std::map<std::string, Found> m_found;
    std::deque<MdnsEvent> m_events;
    // Never set back: once the server, the browser or the poll has failed, this object yields only
    // the events still queued.
    bool m_closed = false;
};

} // namespace

std::unique_ptr<MdnsSource> avahi_source()
{
    return std::make_unique<AvahiMdns>();
}

} // namespace qlm::sync
