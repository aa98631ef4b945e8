/*
 * Checks that parse_url takes addresses apart as a browser does, refuses malformed ones with
 * InvalidInput and keeps the given text beside the parsed parts. The parsed results then feed
 * same_origin, which compares scheme, host and port. The odd spellings matter because a plain text
 * search would find a different host in them than a browser would.
 */
#include "core/util/web_url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::util {
namespace {

TEST(WebUrl, SchemeHostAndPortAsABrowserReadsThem)
{
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view scheme;
        // An empty host means that the address has none. An empty port means that none was
        // written; the scheme's default is not filled in here.
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
    };
    Case const cases[] = {
        {"node page", "http://127.0.0.1:7788/", "http", "127.0.0.1", 7788},
        {"upper-case scheme and host", "HTTP://LOCALHOST:3000/X", "http", "localhost", 3000},
        {"user info is not the host", "http://127.0.0.1@example.com/", "http", "example.com", std::nullopt},
        {"last @ ends the user info", "https://a@b@127.0.0.1:1/", "https", "127.0.0.1", 1},
        {"backslash ends a special authority", "http://example.com\\@127.0.0.1/", "http", "example.com",
            std::nullopt},
        {"slashes after a special scheme are skipped", "http:\\\\/127.0.0.1/x", "http", "127.0.0.1",
            std::nullopt},
        {"three slashes", "http:///localhost/x", "http", "localhost", std::nullopt},
        {"file with a host", "file://server/share", "file", "server", std::nullopt},
        {"short IPv4 form", "http://127.1/", "http", "127.0.0.1", std::nullopt},
        {"hexadecimal IPv4 form", "http://0x7f.0.0.1/", "http", "127.0.0.1", std::nullopt},
        {"one-number IPv4 form", "http://2130706433/", "http", "127.0.0.1", std::nullopt},
        {"octal IPv4 part", "http://0177.0.0.1/", "http", "127.0.0.1", std::nullopt},
        {"trailing dot of an IPv4 address", "http://127.0.0.1./", "http", "127.0.0.1", std::nullopt},
        {"IPv6 in brackets", "http://[::1]:7788/", "http", "[::1]", 7788},
        {"name that begins like localhost", "https://localhost.example.com/", "https",
            "localhost.example.com", std::nullopt},
        {"empty port", "http://localhost:/", "http", "localhost", std::nullopt},
        {"query right after the host", "http://localhost?x=1", "http", "localhost", std::nullopt},
        {"blanks and line breaks", "  http://loc\nalhost/\t ", "http", "localhost", std::nullopt},
        {"mailto has no host", "mailto:someone@example.com", "mailto", std::nullopt, std::nullopt},
        {"about:blank", "about:blank", "about", std::nullopt, std::nullopt},
        {"data address", "data:text/html,<p>hi</p>", "data", std::nullopt, std::nullopt},
        {"blob address", "blob:http://127.0.0.1:7788/5d1c", "blob", std::nullopt, std::nullopt},
        {"file without a host", "file:///etc/hostname", "file", std::nullopt, std::nullopt},
        {"non-special with an authority", "ftp2://Example.COM:21/a", "ftp2", "example.com", 21},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parse_url(c.text);
        // url is dereferenced below, so a failed parse must leave the test here; the rows after it
        // are then not run.
        ASSERT_TRUE(url) << url.error().full_text();
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
    }
}

TEST(WebUrl, RefusesWhatNoBrowserWouldLoad)
{
    struct Case {
        std::string_view name;
        std::string_view text;
    };
    Case const cases[] = {
        {"empty", ""},
        {"no scheme", "127.0.0.1:7788/"},
        {"scheme starting with a digit", "1http://127.0.0.1/"},
        {"relative path", "/index.html"},
        {"http without a host", "http://"},
        {"http with only a port", "http://:7788/"},
        {"port out of range", "http://127.0.0.1:65536/"},
        {"port with letters", "http://127.0.0.1:77a/"},
        {"IPv4 part over 255", "http://127.0.0.256/"},
        {"too many IPv4 parts", "http://1.2.3.4.5/"},
        {"unclosed IPv6 bracket", "http://[::1/"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parse_url(c.text);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().kind(), ErrorKind::InvalidInput);
    }
}

TEST(WebUrl, TextIsKeptAsGiven)
{
    // Blanks around the address go, but upper case, query and fragment stay in text, even though
    // the parsed host is lower-cased.
    auto url = parse_url("  http://LOCALHOST:3000/A?b#c ");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text, "http://LOCALHOST:3000/A?b#c");
}

TEST(WebUrl, SameOriginComparesTheEffectivePort)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    Case const cases[] = {
        {"http://127.0.0.1:7788/", "http://127.0.0.1:7788/api/x?y", true},
        {"http://127.0.0.1/", "http://127.0.0.1:80/", true},
        {"https://localhost/", "https://localhost:443/", true},
        {"http://127.0.0.1:7788/", "http://127.0.0.1:7791/", false},
        {"http://127.0.0.1:7788/", "http://localhost:7788/", false},
        {"http://127.0.0.1:7788/", "https://127.0.0.1:7788/", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
        // Both results are dereferenced directly, so a new row needs two addresses that parse_url
        // accepts.
        EXPECT_EQ(same_origin(*parse_url(c.a), *parse_url(c.b)), c.same);
    }
}

} // namespace
} // namespace qlm::util
