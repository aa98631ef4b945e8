#include "core/sync/sync.hpp"

#include <map>
#include <set>

namespace qlm::sync {

namespace {

template <typename T, typename Key>
std::map<std::string_view, T const*> index_by(std::vector<T> const& list, Key key)
{
    std::map<std::string_view, T const*> index;
    for (auto const& item : list)
        index[key(item)] = &item;
    return index;
}

std::set<std::string_view> tombstone_ids(std::vector<records::TombstonePair> const& tombstones)
{
    std::set<std::string_view> ids;
    for (auto const& [id, ts] : tombstones)
        ids.insert(id);
    return ids;
}

} // namespace

Requests compare_manifests(records::Manifest const& local, records::Manifest const& peer)
{
    Requests out;
    out.pull.from = local.node;
    out.push.from = local.node;
    auto const path_of = [](records::FileEntry const& entry) -> std::string_view { return entry.path; };
    auto const id_of = [](records::SessionDigest const& digest) -> std::string_view { return digest.id; };
    auto const local_files = index_by(local.files, path_of);
    auto const peer_files = index_by(peer.files, path_of);
    for (auto const& [path, theirs] : peer_files) {
        auto const found = local_files.find(path);
        if (found == local_files.end()) {
            out.pull.files.emplace_back(path);
            continue;
        }
        auto const* ours = found->second;
        if (ours->hash == theirs->hash)
            continue;
        if (records::is_memory_file(path)) {
            out.pull.files.emplace_back(path);
            out.push.files.emplace_back(path);
        } else if (theirs->mtime_ms > ours->mtime_ms) {
            out.pull.files.emplace_back(path);
        } else if (ours->mtime_ms > theirs->mtime_ms) {
            out.push.files.emplace_back(path);
        }
    }
    for (auto const& [path, ours] : local_files) {
        if (!peer_files.contains(path))
            out.push.files.emplace_back(path);
    }

    auto const deleted_here = tombstone_ids(local.tombstones);
    auto const deleted_there = tombstone_ids(peer.tombstones);
    auto const local_chats = index_by(local.sessions, id_of);
    auto const peer_chats = index_by(peer.sessions, id_of);
    for (auto const& [id, theirs] : peer_chats) {
        if (deleted_here.contains(id))
            continue;
        auto const found = local_chats.find(id);
        if (found == local_chats.end()) {
            out.pull.sessions.emplace_back(id);
            out.pull.messages_for.emplace_back(id);
            continue;
        }
        auto const* ours = found->second;
        if (theirs->updated_at > ours->updated_at)
            out.pull.sessions.emplace_back(id);
        else if (ours->updated_at > theirs->updated_at)
            out.push.sessions.emplace_back(id);
        if (ours->msg_count != theirs->msg_count || ours->last_msg != theirs->last_msg) {
            out.pull.messages_for.emplace_back(id);
            out.push.messages_for.emplace_back(id);
        }
    }
    for (auto const& [id, ours] : local_chats) {
        if (peer_chats.contains(id) || deleted_there.contains(id))
            continue;
        out.push.sessions.emplace_back(id);
        out.push.messages_for.emplace_back(id);
    }
    return out;
}

} // namespace qlm::sync
