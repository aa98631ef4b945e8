#include "core/config/accounts.hpp"

#include "core/base/text.hpp"
#include "core/codec/codec.hpp"
#include "core/config/log_target.hpp"
#include "core/config/staged_restore.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"

namespace qlm::config {

namespace {

constexpr std::size_t ACCOUNT_FOLDER_FOR_MAX = 48;

std::filesystem::path accounts_folder(std::filesystem::path const& data_root)
{
    return data_root / "accounts";
}

// The texts of the elements of a JSON array that is known to be well-formed, or none when the
// text is no array.
std::optional<std::vector<std::string_view>> array_elements(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t at = 0;
    while (at < text.size() && is_space(text[at]))
        ++at;
    if (at == text.size() || text[at] != '[')
        return std::nullopt;
    ++at;
    std::vector<std::string_view> elements;
    int depth = 0;
    bool in_string = false;
    std::size_t start = std::string_view::npos;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (in_string) {
            if (c == '\\')
                ++at;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (is_space(c))
            continue;
        if (depth == 0 && (c == ',' || c == ']')) {
            if (start != std::string_view::npos) {
                auto end = at;
                while (end > start && is_space(text[end - 1]))
                    --end;
                elements.push_back(text.substr(start, end - start));
                start = std::string_view::npos;
            }
            if (c == ']')
                break;
            continue;
        }
        if (start == std::string_view::npos)
            start = at;
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            --depth;
    }
    return elements;
}

} // namespace

Result<AccountEntry> account_entry_from_json(std::string_view text)
{
    return codec::from_json<AccountEntry>(text);
}

Result<std::vector<AccountEntry>> account_list_from_json(std::string_view text)
{
    return codec::from_json<std::vector<AccountEntry>>(text);
}

std::string account_list_to_json(std::vector<AccountEntry> const& entries)
{
    return codec::to_pretty_json(entries);
}

std::filesystem::path account_index_path(std::filesystem::path const& data_root)
{
    return accounts_folder(data_root) / "index.json";
}

std::vector<AccountEntry> read_account_index(DataPaths const& paths)
{
    auto path = account_index_path(paths.data_root);
    auto text = fs::read_file(path);
    if (!text) {
        if (!text.error().is(ErrorKind::NotFound))
            log::warn(LOG_TARGET, "{}", text.error());
        return {};
    }
    auto list = account_list_from_json(*text);
    if (list)
        return *std::move(list);

    // One bad entry must not lose the others: read the elements one by one.
    auto elements = json::parse(*text) ? array_elements(*text) : std::nullopt;
    if (!elements) {
        log::warn(LOG_TARGET, "{} holds no list of accounts: {}", path.string(), list.error());
        return {};
    }
    std::vector<AccountEntry> entries;
    for (std::size_t index = 0; index < elements->size(); ++index) {
        auto entry = account_entry_from_json((*elements)[index]);
        if (entry)
            entries.push_back(*std::move(entry));
        else
            log::warn(LOG_TARGET, "{}: skipping entry {}: {}", path.string(), index, entry.error());
    }
    return entries;
}

void write_account_index(std::filesystem::path const& data_root, std::vector<AccountEntry> const& entries)
{
    auto written = fs::create_folders(accounts_folder(data_root));
    if (written)
        written = fs::replace_file(account_index_path(data_root), account_list_to_json(entries));
    if (!written)
        log::warn(LOG_TARGET, "writing the account list: {}", written.error());
}

void write_account_index(DataPaths const& paths, std::vector<AccountEntry> const& entries)
{
    write_account_index(paths.data_root, entries);
}

Result<> set_current_account(DataPaths const& paths, std::string_view folder)
{
    QLM_TRY(fs::create_folders(accounts_folder(paths.data_root)));
    return fs::replace_file(accounts_folder(paths.data_root) / "current", folder);
}

Result<DataPaths> make_account_folder(DataPaths const& paths, std::string_view folder)
{
    if (!is_valid_account_folder_name(folder))
        return fail("bad account folder name", ErrorKind::InvalidInput);
    DataPaths opened {accounts_folder(paths.data_root) / folder, paths.data_root};
    // A restore of that folder that an ended process left half-way, before anything is made in it.
    QLM_TRY(settle_restore(opened));
    QLM_TRY(fs::create_folders(opened.account_dir / "agents"));
    return opened;
}

std::vector<std::string> list_account_folders(DataPaths const& paths)
{
    std::vector<std::string> names;
    std::error_code code;
    std::filesystem::directory_iterator it(accounts_folder(paths.data_root), code);
    for (; !code && it != std::filesystem::directory_iterator(); it.increment(code)) {
        std::error_code kind_code;
        if (std::filesystem::is_directory(it->path(), kind_code))
            names.push_back(text::to_valid_utf8(it->path().filename().native()));
    }
    return names;
}

std::string account_folder_for(std::string_view account_id)
{
    std::string folder;
    for (char c : account_id) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
        if (!kept)
            continue;
        folder += c;
        if (folder.size() == ACCOUNT_FOLDER_FOR_MAX)
            break;
    }
    return folder.empty() ? std::string("account") : folder;
}

std::optional<std::string> read_node_id(DataPaths const& paths)
{
    auto text = fs::read_file(paths.data_root / NODE_ID_FILE_NAME);
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    auto id = text::trim(*text);
    if (id.empty())
        return std::nullopt;
    return std::string(id);
}

Result<> write_node_id(DataPaths const& paths, std::string_view id)
{
    return fs::replace_file(paths.data_root / NODE_ID_FILE_NAME, id);
}

} // namespace qlm::config
