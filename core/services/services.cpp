/*
 * Turns service files and single entries into JSON text and back through the codec, using the
 * field tables declared with the records.
 */
#include "core/services/services.hpp"

#include "core/codec/codec.hpp"

namespace qlm::services {

Result<File> file_from_json(std::string_view text)
{
    return codec::from_json<File>(text);
}

std::string file_to_pretty_json(File const& file)
{
    return codec::to_pretty_json(file);
}

std::string entry_to_pretty_json(Entry const& entry)
{
    return codec::to_pretty_json(entry);
}

} // namespace qlm::services
