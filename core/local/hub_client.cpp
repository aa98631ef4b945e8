/*
 * Asks the model hub for searches, model cards and repository listings, and turns its JSON into
 * entries ready for the caller. Requests go through hub_get, which folds transport failures, error
 * statuses and bad JSON into one Result. A search makes a card for each hit and ranks it. A
 * listing picks the picture part first, then gathers the single files, then joins split files into
 * one entry per complete set. Card lookups run on parallel threads and fall back on the stored
 * card when the hub fails.
 */
#include "core/local/model_hub.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/local/local.hpp"
#include "core/local/machine.hpp"
#include "core/local/models.hpp"
#include "core/local/names.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/hub_search.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <thread>
#include <tuple>

namespace qlm::local {

namespace stdfs = std::filesystem;

namespace {

// Seven days (7 * 86,400 s). An older card stays useful: it is returned when the hub cannot give a
// new one.
constexpr auto CARD_FRESH = std::chrono::seconds(604'800);
constexpr auto CARD_REQUEST_LIMIT = std::chrono::seconds(10);

std::string hub_base()
{
    return runtime::base_address(runtime::Base::Hub);
}

std::string resolve_url(std::string_view repo, std::string_view path)
{
    return fmt::format("{}/{}/resolve/main/{}", hub_base(), repo, path);
}

// GET of a hub address answering JSON.
Result<json::Value> hub_get(std::string url, http::Options options)
{
    // The address is copied into the request because status_error needs it afterwards. Only a
    // request without an answer becomes the unreachable error; a 404 is reported by its status,
    // and a status outside 400 to 599 goes on to the parser.
    auto answer = http::send({.url = url, .options = std::move(options)});
    if (!answer)
        return fail(hub_unreachable_error(std::move(answer.error())));
    if (answer->status >= 400 && answer->status <= 599)
        return fail(http::status_error(answer->status, url));
    return json::parse(answer->body);
}

// The size under "lfs" counts only when "size" is absent or no unsigned number. 0 means that
// neither could be read.
std::uint64_t tree_size(json::Value const& entry)
{
    if (auto size = entry["size"].as_u64())
        return *size;
    return entry["lfs"]["size"].as_u64().value_or(0);
}

// The name becomes part of a hub address, so card_for and hub_repo_files test it before they ask:
// "maker/model" passes, "model" and "a/../b" do not.
bool is_repo_name(std::string_view repo)
{
    return repo.find('/') != std::string_view::npos && repo.find("..") == std::string_view::npos;
}

// "q4/m.gguf" gives "m.gguf". The result is a view into the argument, so the text behind it must
// live as long as the result is used.
std::string_view last_piece(std::string_view path)
{
    auto const slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Either name is enough, so a file whose own name gives no hint still counts through its
// repository.
bool mixture_of(std::string_view repo, std::string_view file)
{
    return is_moe(repo) || is_moe(file);
}

// Gives the stored card while it is fresh, else asks the hub and stores the answer. When the hub
// fails, a stored card of any age is returned: one written eight days ago leads to a request, yet
// still comes back if that request fails. Nothing is returned for a bad name, or when there is
// neither an answer nor a readable stored card.
std::optional<json::Value> card_for(LocalState const& state, std::string const& repo)
{
    if (!is_repo_name(repo))
        return std::nullopt;
    auto const path = cards_dir(state) / fmt::format("{}.json", util::slugify(repo));
    std::optional<json::Value> cached;
    bool fresh = false;
    std::error_code code;
    auto const modified = stdfs::last_write_time(path, code);
    if (!code) {
        auto const age = stdfs::file_time_type::clock::now() - modified;
        // A file time in the future gives a negative age and counts as stale, so the hub is asked
        // instead of trusting that time.
        fresh = age >= stdfs::file_time_type::duration::zero() && age < CARD_FRESH;
        // The text is read even when the card is stale, since it is the fallback for a failed
        // request. A damaged file leaves cached empty, and the hub is asked however new the file
        // is.
        if (auto text = fs::read_file(path))
            if (auto card = json::parse(*text))
                cached = std::move(*card);
    }
    if (fresh && cached)
        return cached;
    auto options = runtime::download_client();
    options.total_timeout = CARD_REQUEST_LIMIT;
    auto answer = hub_get(fmt::format("{}/api/models/{}", hub_base(), repo), options);
    if (!answer)
        return cached;
    auto card = model_card(repo, *answer, machine_info(state.data_root));
    // The card is only cached; one that cannot be written is asked for again next time.
    (void)save_card(state, repo, card);
    return card;
}

} // namespace

std::string hub_query_encode(std::string_view text)
{
    return media::query_encode(text, "~");
}

std::vector<SearchItem> search_entries(LocalState const& state, std::span<json::Value const> hits,
    std::string_view query, records::MachineInfo const& machine)
{
    std::vector<SearchItem> items;
    items.reserve(hits.size());
    for (auto const& hit : hits) {
        auto const id = std::string(hit["id"].as_string().value_or(""));
        // The card must be saved before it is moved into the entry below.
        auto card = model_card(id, hit, machine);
        // The card is only cached; one that cannot be written is asked for again next time.
        (void)save_card(state, id, card);
        auto const downloads = hit["downloads"].as_u64().value_or(0);
        auto rank = search_rank(query, id, downloads);
        json::Value entry = json::Object {
            {"card", std::move(card)},
            {"downloads", hit["downloads"]},
            {"gated", hit["gated"]},
            {"likes", hit["likes"]},
            {"maker", rank.maker},
            {"name", rank.name},
            {"repo", id},
            {"updated", hit["lastModified"]},
        };
        items.push_back({rank.score, downloads, std::move(entry)});
    }
    return items;
}

// Only a failed request or unreadable JSON is an error. JSON that is no array gives an empty list,
// like a search without hits.
Result<json::Value> hub_search(LocalState const& state, std::string_view query)
{
    static std::array<std::string, 9> const EXPAND {"gguf", "downloads", "likes", "lastModified", "gated",
        "tags", "pipeline_tag", "cardData", "siblings"};
    auto const url = fmt::format("{}/api/models?search={}&filter=gguf&sort=downloads&direction=-1&limit=30{}",
        hub_base(), hub_query_encode(query), append_expand_params(EXPAND));
    auto answer = QLM_TRY(hub_get(url, runtime::download_client()));
    std::vector<SearchItem> items;
    if (answer.is_array())
        items = search_entries(state, answer.array(), query, machine_info(state.data_root));
    sort_search_results(items);
    json::Array entries;
    for (auto& item : items)
        entries.push_back(std::move(item.entry));
    return json::Value(std::move(entries));
}

// The result has one slot per name, in the order of repos; a slot stays empty when card_for finds
// nothing. Each name gets its own thread, so the wait is about that of the slowest lookup and not
// their sum.
std::vector<std::optional<json::Value>> hub_model_cards(
    LocalState const& state, std::span<std::string const> repos)
{
    std::vector<std::optional<json::Value>> cards(repos.size());
    {
        // A jthread joins when it is destroyed, so leaving this block waits for every lookup
        // before cards is returned.
        std::vector<std::jthread> lookups;
        lookups.reserve(repos.size());
        // Each thread writes only its own element and the vector is not resized meanwhile, so no
        // lock is needed. The index is captured by value because the loop goes on changing it.
        for (std::size_t i = 0; i < repos.size(); ++i)
            lookups.emplace_back([&, i] { cards[i] = card_for(state, repos[i]); });
    }
    return cards;
}

// Makes the entry of a single-file model at the top of the repository, and nothing for other tree
// entries. Companion files (mmproj, mtp-, imatrix) are no models to choose, and pieces of a split
// model are left to hub_repo_files, which needs the whole set.
std::optional<json::Value> repo_file_entry(
    LocalState const& state, json::Value const& tree_entry, RepoContext const& context)
{
    auto const path_text = tree_entry["path"].as_string();
    if (!path_text || !path_text->ends_with(".gguf") || path_text->find('/') != std::string_view::npos)
        return std::nullopt;
    auto const path = std::string(*path_text);
    auto const lower = text::to_lower(path);
    if (lower.starts_with("mmproj") || lower.starts_with("mtp-")
        || lower.find("imatrix") != std::string::npos)
        return std::nullopt;
    if (parse_shard_suffix(path))
        return std::nullopt;
    auto const size = tree_size(tree_entry);
    bool const mixture = mixture_of(context.repo, path);
    auto const models = models_dir(state);
    return json::Object {
        {"download", hub_file_state(models / fmt::format("{}.part", path))},
        {"file", path},
        {"fit", fit_class(context.machine, size, mixture)},
        {"installed", path_exists(models / path)},
        {"mixture", mixture},
        {"mmproj_url", context.mmproj_url ? json::Value(*context.mmproj_url) : json::Value()},
        {"size_bytes", size},
        {"url", resolve_url(context.repo, path)},
    };
}

std::vector<json::Value> collect_repo_files(
    LocalState const& state, std::span<json::Value const> tree, RepoContext const& context)
{
    std::vector<json::Value> files;
    for (auto const& entry : tree)
        if (auto file = repo_file_entry(state, entry, context))
            files.push_back(std::move(*file));
    return files;
}

// Gives only the top-level files that start with "mmproj", in the hub's order, which decides the
// last fallback of choose_picture_part.
std::vector<std::string> gguf_paths(std::span<json::Value const> tree)
{
    std::vector<std::string> paths;
    for (auto const& entry : tree) {
        auto const path = entry["path"].as_string();
        if (path && path->ends_with(".gguf") && path->find('/') == std::string_view::npos
            && text::to_lower(*path).starts_with("mmproj"))
            paths.emplace_back(*path);
    }
    return paths;
}

// Prefers f16, then bf16, then q8_0, then the first path; nothing for an empty list. Names are
// compared in lower case but returned as spelled, since the result goes into a download address.
std::optional<std::string> choose_picture_part(std::span<std::string const> paths)
{
    auto const first = [&](auto test) -> std::optional<std::string> {
        for (auto const& path : paths)
            if (test(text::to_lower(path)))
                return path;
        return std::nullopt;
    };
    auto const has
        = [](std::string const& text, std::string_view word) { return text.find(word) != std::string::npos; };
    // "bf16" contains "f16" and has to be ruled out here: of "mmproj-BF16.gguf" and
    // "mmproj-F16.gguf" the second is picked, whichever comes first.
    if (auto path = first([&](std::string const& p) { return has(p, "f16") && !has(p, "bf16"); }))
        return path;
    if (auto path = first([&](std::string const& p) { return has(p, "bf16"); }))
        return path;
    if (auto path = first([&](std::string const& p) { return has(p, "q8_0"); }))
        return path;
    if (!paths.empty())
        return paths.front();
    return std::nullopt;
}

Result<std::vector<json::Value>> hub_repo_files(LocalState const& state, std::string_view repo)
{
    if (!is_repo_name(repo))
        return fail(NOT_A_REPOSITORY_NAME, ErrorKind::InvalidInput);
    auto const base = hub_base();
    auto answer = QLM_TRY(hub_get(
        fmt::format("{}/api/models/{}/tree/main?recursive=true", base, repo), runtime::download_client()));
    // An answer that is no array is treated as an empty repository and gives an empty list.
    static json::Array const no_entries;
    auto const& tree = answer.is_array() ? answer.array() : no_entries;

    RepoContext context {std::string(repo), machine_info(state.data_root), std::nullopt};
    // The picture part is settled before any entry is made, because single files and split sets
    // both carry its address.
    if (auto picked = choose_picture_part(gguf_paths(tree)))
        context.mmproj_url = resolve_url(repo, *picked);
    auto files = collect_repo_files(state, tree, context);

    // The key is folder, base name and piece count, so equally named sets in two folders, or a
    // split into 2 and one into 3 pieces, are never mixed.
    std::map<std::tuple<std::string, std::string, std::uint32_t>, std::vector<SplitPart>> sets;
    for (auto const& entry : tree) {
        auto const path = entry["path"].as_string();
        if (!path || !path->ends_with(".gguf"))
            continue;
        auto const slash = path->rfind('/');
        auto const folder = slash == std::string_view::npos ? std::string_view() : path->substr(0, slash);
        auto const name = last_piece(*path);
        if (text::to_lower(name).starts_with("mmproj"))
            continue;
        auto const shard = parse_shard_suffix(name);
        if (!shard)
            continue;
        sets[{std::string(folder), shard->base, shard->count}].push_back(
            {std::string(*path), shard->index, tree_size(entry)});
    }
    auto const models = models_dir(state);
    for (auto& [key, parts] : sets) {
        sort_split_parts(parts);
        auto const count = std::get<2>(key);
        // After sorting, the indexes must run 1, 2, up to count. Pieces 1 and 3 of 3 fail on the
        // number, and 1, 1, 3 fail at the second place, so a set with a gap or a duplicate is left
        // out.
        bool complete = parts.size() == count;
        for (std::size_t i = 0; complete && i < parts.size(); ++i)
            complete = parts[i].index == i + 1;
        if (!complete)
            continue;
        // A complete set goes by the name of its first piece, which also names the .part file
        // looked up below.
        auto const file = std::string(last_piece(parts.front().path));
        // The models folder is searched by bare file name, so sets of the same name from two
        // folders would be indistinguishable there. The map is ordered by folder, so the first
        // folder wins.
        if (std::ranges::any_of(
                files, [&](json::Value const& entry) { return entry["file"].string() == file; }))
            continue;
        std::uint64_t total = 0;
        json::Array part_entries;
        // One missing piece makes the whole set count as not installed.
        bool installed = true;
        for (auto const& part : parts) {
            total += part.size_bytes;
            // hub_file_entry puts no slash between base and repository, so it is added here.
            part_entries.push_back(hub_file_entry(base + "/", repo, {part.path, part.size_bytes}));
            installed = installed && path_exists(models / last_piece(part.path));
        }
        bool const mixture = mixture_of(repo, file);
        // Copied out now, because part_entries is moved into the entry before "url" is filled in.
        auto const url = std::string(part_entries[0]["url"].string());
        files.push_back(json::Object {
            {"download", hub_file_state(models / fmt::format("{}.part", file))},
            {"file", file},
            {"fit", fit_class(context.machine, total, mixture)},
            {"installed", installed},
            {"mixture", mixture},
            {"mmproj_url", context.mmproj_url ? json::Value(*context.mmproj_url) : json::Value()},
            {"parts", std::move(part_entries)},
            {"size_bytes", total},
            {"url", url},
        });
    }
    sort_repo_files(files);
    return files;
}

// The operands are swapped to sort downwards: score and downloads of 3/10, 3/50 and 5/1 become
// 5/1, 3/50, 3/10. Full ties keep the hub's order.
void sort_search_results(std::vector<SearchItem>& items)
{
    std::ranges::stable_sort(items, [](SearchItem const& a, SearchItem const& b) {
        return std::tie(b.score, b.downloads) < std::tie(a.score, a.downloads);
    });
}

// Smallest first; an entry without a readable size counts as 0 and comes to the front.
void sort_repo_files(std::vector<json::Value>& files)
{
    std::ranges::stable_sort(
        files, {}, [](json::Value const& entry) { return entry["size_bytes"].as_u64().value_or(0); });
}

// The completeness test in hub_repo_files relies on the order by index. Path and size only fix the
// order of pieces that share an index.
void sort_split_parts(std::vector<SplitPart>& parts)
{
    std::ranges::stable_sort(parts, [](SplitPart const& a, SplitPart const& b) {
        return std::tie(a.index, a.path, a.size_bytes) < std::tie(b.index, b.path, b.size_bytes);
    });
}

} // namespace qlm::local
