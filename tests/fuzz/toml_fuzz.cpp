// Feeds settings files to the TOML layer: nothing may crash or abort, every error is valid UTF-8
// (it is sent as JSON), a document that reads nests within the bound (so that a shape the bound
// misses is found long before it is deep enough to run the stack out), it is written in the house
// layout as one that reads again to the same values, and each settings record read from it is
// written as a file that reads back to the same text.
#include "core/base/text.hpp"
#include "core/config/agent_spec.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secrets.hpp"
#include "core/toml/toml.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using namespace qlm;

// Equal values, a table's keys in any order: the layout puts plain keys before tables.
bool same(toml::Value const& a, toml::Value const& b)
{
    if (a.kind() != b.kind())
        return false;
    if (a.is_array())
        return std::equal(
            a.elements().begin(), a.elements().end(), b.elements().begin(), b.elements().end(), same);
    if (!a.is_table())
        return a == b;
    if (a.entries().size() != b.entries().size())
        return false;
    return std::all_of(a.entries().begin(), a.entries().end(), [&](toml::Entry const& entry) {
        auto const* other = b.find(entry.key);
        return other && same(entry.value, *other);
    });
}

// How deep the tree goes, the root being 0; counted without recursion.
std::size_t depth_of(toml::Value const& root)
{
    std::size_t deepest = 0;
    std::vector<std::pair<toml::Value const*, std::size_t>> open {{&root, 0}};
    while (!open.empty()) {
        auto const [value, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        for (auto const& element : value->elements())
            open.emplace_back(&element, depth + 1);
        for (auto const& entry : value->entries())
            open.emplace_back(&entry.value, depth + 1);
    }
    return deepest;
}

void check_error(Error const& error)
{
    fuzz::check(!error.message().empty(), "an error says something");
    fuzz::check(text::is_valid_utf8(error.message()), "an error is valid UTF-8");
}

template <typename T, typename Read, typename Write>
void check_record(toml::Value const& root, std::string_view input, Read read, Write write)
{
    toml::Decoded<T> decoded = read(root);
    if (!decoded) {
        check_error(decoded.error().to_error(input));
        return;
    }
    std::string const text = write(*decoded);
    auto again = toml::parse(text);
    fuzz::check(again.has_value(), "a written record parses");
    auto decoded_again = read(*again);
    fuzz::check(decoded_again.has_value(), "a written record reads");
    fuzz::check(write(*decoded_again) == text, "a written record reads back to the same text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const input = fuzz::text_of(data, size);

    if (auto secrets = config::secrets_from_toml(input); secrets) {
        auto again = config::secrets_from_toml(config::secrets_to_toml(*secrets));
        fuzz::check(again && *again == *secrets, "written secrets read back the same");
    } else {
        check_error(secrets.error());
    }

    auto root = toml::parse(input);
    if (!root) {
        fuzz::check(root.error().is(ErrorKind::Parse), "a document that does not parse is a parse error");
        check_error(root.error());
        return 0;
    }

    // A key part or an array is one level of the bound; a table header's part can also stand for an
    // array of tables and its element, so the tree may be up to twice as deep.
    fuzz::check(depth_of(*root) <= 2 * toml::MAX_NESTING, "a document that reads nests within the bound");

    std::string const written = toml::write_document(*root);
    auto reread = toml::parse(written);
    fuzz::check(reread.has_value(), "a written document parses");
    fuzz::check(same(*root, *reread), "a written document holds the values read");
    fuzz::check(toml::write_document(*reread) == written, "a written document is written the same again");

    check_record<config::AgentSpec>(*root, input, agents::agent_spec_from_toml, agents::agent_spec_to_toml);
    check_record<config::ProjectSpec>(
        *root, input, projects::project_spec_from_toml, projects::project_spec_to_toml);
    check_record<config::AppConfig>(
        *root, input, config::app_config_from_toml, [](config::AppConfig const& app) {
            auto text = config::app_config_to_toml(app);
            fuzz::check(text.has_value(), "settings read from TOML are written as TOML");
            return *text;
        });
    return 0;
}
