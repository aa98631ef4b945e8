/*
 * Keeps the process-wide list of tool descriptors behind one mutex and finds them by group and
 * tool word or by full name. The list is filled from own_tools on first use, and register_tool
 * adds an entry or replaces one. Descriptors are handed out as shared pointers to const, so a
 * caller can keep using one after it has been replaced.
 */
#include "core/builtins/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace qlm::builtins {

namespace {

// Written at the node's start (and by tests), read by every turn.
struct Registry {
    Registry()
    {
        for (auto& descriptor : own_tools())
            tools.push_back(std::make_shared<ToolDescriptor const>(std::move(descriptor)));
    }

    std::mutex mutex;
    std::vector<SharedDescriptor> tools;
};

Registry& registry()
{
    // Built once on the first call, even with several threads. own_tools runs during that, so it
    // must not call back into the registry.
    static Registry kept;
    return kept;
}

} // namespace

std::string ToolDescriptor::name() const
{
    return fmt::format("builtin__{}__{}", group, tool);
}

void register_tool(ToolDescriptor descriptor)
{
    auto shared = std::make_shared<ToolDescriptor const>(std::move(descriptor));
    auto& kept = registry();
    std::lock_guard lock(kept.mutex);
    auto same = std::ranges::find_if(kept.tools, [&](SharedDescriptor const& tool) {
        return tool->group == shared->group && tool->tool == shared->tool;
    });
    if (same != kept.tools.end())
        *same = std::move(shared);
    else
        kept.tools.push_back(std::move(shared));
}

std::vector<SharedDescriptor> registered_tools()
{
    auto& kept = registry();
    std::lock_guard lock(kept.mutex);
    // A copy made under the lock, so the caller can walk it while others register tools.
    return kept.tools;
}

void restore_tools(std::vector<SharedDescriptor> tools)
{
    auto& kept = registry();
    std::lock_guard lock(kept.mutex);
    kept.tools = std::move(tools);
}

SharedDescriptor find_tool(std::string_view group, std::string_view tool)
{
    auto& kept = registry();
    std::lock_guard lock(kept.mutex);
    for (auto const& descriptor : kept.tools)
        if (descriptor->group == group && descriptor->tool == tool)
            return descriptor;
    return nullptr;
}

std::optional<ToolWords> name_words(std::string_view name)
{
    if (!name.starts_with(NAME_PREFIX))
        return std::nullopt;
    auto rest = name.substr(NAME_PREFIX.size());
    auto cut = rest.find("__");
    if (cut == std::string_view::npos)
        return std::nullopt;
    // "builtin__files__read__all" leaves "files__read__all", cut at 5 into "files" and
    // "read__all"; a group word therefore must not hold "__". Both are views into `name`, which
    // must outlive them.
    return ToolWords {rest.substr(0, cut), rest.substr(cut + 2)};
}

SharedDescriptor find_tool(std::string_view name)
{
    auto words = name_words(name);
    return words ? find_tool(words->group, words->tool) : nullptr;
}

} // namespace qlm::builtins
