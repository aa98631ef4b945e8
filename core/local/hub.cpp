/*
 * Builds two values for code that deals with the model hub: an error for a failed request and the
 * JSON entry of a file.
 */
#include "core/local/local.hpp"

#include <fmt/format.h>

namespace qlm::local {

Error hub_unreachable_error(Error http_error)
{
    return Error::format(
        http_error.kind(), "the model library could not be reached ({})", http_error.full_text());
}

json::Value hub_file_entry(std::string_view hub_base, std::string_view repo, HubFile const& file)
{
    auto const slash = file.path.rfind('/');
    // Cutting the view keeps name pointing into file.path; substr on the string itself would leave
    // it on a destroyed temporary.
    std::string_view const name = slash == std::string::npos ? std::string_view(file.path)
                                                             : std::string_view(file.path).substr(slash + 1);
    return json::Object {
        {"file", std::string(name)},
        {"size_bytes", file.size_bytes},
        {"url", fmt::format("{}{}/resolve/main/{}", hub_base, repo, file.path)},
    };
}

} // namespace qlm::local
