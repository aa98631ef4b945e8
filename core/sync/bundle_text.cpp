#include "core/sync/sync.hpp"

#include "core/codec/codec.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_reader.hpp"
#include "core/store/store.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

// A bundle as its text: written straight from the store a chat at a time, and taken in with its
// messages read a batch at a time, so that neither side holds every row of a first sync at once.
namespace qlm::sync {

namespace {

// A bundle without its messages: the reader passes over them, and they are read apart.
struct BundleRest {
    std::optional<records::Hello> from;
    std::vector<records::FileData> files;
    std::vector<records::SessionRow> sessions;
    std::vector<records::TombstonePair> tombstones;
    std::vector<records::PieceEnd> pieces;
};
// clang-format off
QLM_RECORD_NAMED(BundleRest, "Bundle",
    field(&Self::from, "from", defaulted),
    field(&Self::files, "files", defaulted),
    field(&Self::sessions, "sessions", defaulted),
    field(&Self::tombstones, "tombstones", defaulted),
    field(&Self::pieces, "pieces", defaulted));
// clang-format on

constexpr std::string_view MESSAGES = "messages";

// Hands every message of a bundle written as an object, in order, to `take`; false from `take`
// ends the read. Each is read into the row `take` was last handed, which it may swap for one of its
// own: the texts keep their buffers from row to row.
template <typename Take>
Result<> read_messages(std::string_view text, Take&& take)
{
    json::Reader reader(text, json::Utf8::Check);
    auto const read_list = [&] {
        if (!reader.begin_seq("a sequence"))
            return false;
        bool first = true;
        bool ok = true;
        records::MessageRow row;
        for (std::size_t index = 0;; ++index) {
            int const next = reader.next_element(first);
            if (next <= 0) {
                ok = next == 0;
                break;
            }
            if (!codec::Codec<records::MessageRow>::read(reader, row)) {
                reader.path_index(index);
                ok = false;
                break;
            }
            if (!take(row)) {
                ok = false;
                break;
            }
        }
        return reader.end_seq(ok);
    };
    bool ok = reader.begin_map("struct Bundle");
    if (ok) {
        bool first = true;
        bool seen = false;
        for (;;) {
            std::string_view key;
            int const next = reader.next_key(first, key);
            if (next <= 0) {
                ok = next == 0;
                break;
            }
            if (key != MESSAGES) {
                ok = reader.parse_colon() && reader.skip_value();
            } else if (seen) {
                ok = reader.fail_data(json::duplicate_field_message(MESSAGES));
            } else {
                seen = true;
                ok = reader.parse_colon() && read_list();
                if (!ok)
                    reader.path_key(MESSAGES);
            }
            if (!ok)
                break;
        }
        ok = reader.end_map(ok);
    }
    if (!ok)
        return fail(json::to_error(reader.take_error()));
    return {};
}

// Stores the messages a batch at a time; how many were new.
Result<std::uint64_t> store_messages(store::Store const& store, std::span<records::MessageRow const> messages)
{
    std::uint64_t stored = 0;
    for (auto rest = messages; !rest.empty();) {
        auto const batch = rest.first(std::min(rest.size(), APPLY_BATCH_MESSAGES));
        stored += QLM_TRY(store::apply_sync_batch(store, {}, batch, {})).messages;
        rest = rest.subspan(batch.size());
    }
    return stored;
}

std::uint64_t estimate_of(std::string const& text)
{
    return text.size() + 16;
}

// One element of a list being written: the comma before every element but the first.
void next_element(std::string& out, bool& first)
{
    if (!first)
        out += ',';
    first = false;
}

// Messages read from the store at a time while a piece is written.
constexpr std::size_t PIECE_READ = 256;

// The asked pieces while the budget lasts, each from where its check puts it: its messages go on
// `out`, where each ended goes on `ends`, and what waits for a later bundle on `rest`. A chat whose
// row was asked and waits has its messages wait too: a store passes over messages without their chat.
Result<> write_pieces(store::Store const& store, records::PullRequest const& request, BundleBudget& budget,
    bool full, std::string& out, bool& first, records::PullRequest& rest,
    std::vector<records::PieceEnd>& ends)
{
    std::unordered_set<std::string_view> const rows_waiting(rest.sessions.begin(), rest.sessions.end());
    std::string row_text;
    for (auto const& piece : request.pieces) {
        if (full || rows_waiting.contains(piece.id)) {
            rest.pieces.push_back(piece);
            continue;
        }
        auto last = QLM_TRY(piece_start(store, piece));
        bool carried = false;
        for (bool more = true; more && !full;) {
            auto const rows = QLM_TRY(store::messages_after(store, piece.id, last, PIECE_READ));
            more = rows.size() == PIECE_READ;
            for (auto const& row : rows) {
                row_text.clear();
                records::message_row_to_json(row_text, row);
                if (!budget.take(estimate_of(row_text))) {
                    full = true;
                    break;
                }
                next_element(out, first);
                out += row_text;
                last = records::MessagePoint {row.created_at, row.id};
                carried = true;
            }
        }
        if (!full) {
            ends.push_back({piece.id, std::nullopt});
        } else if (carried) {
            ends.push_back({piece.id, last});
            rest.pieces.push_back({.id = piece.id, .after = last, .held = std::nullopt});
        } else {
            rest.pieces.push_back(piece);
        }
    }
    return {};
}

} // namespace

Result<BundleText> build_bundle_text(
    engine::Engine const& engine, records::PullRequest const& request, std::uint64_t limit)
{
    BundleBudget budget {.limit = std::min(limit, request.budget.value_or(limit))};
    BundleText built;
    auto& rest = built.rest;
    auto& out = built.text;
    std::size_t reached = 0;
    auto const files = read_files(request.files, engine.paths.account_dir, budget, &reached);
    rest.files.assign(request.files.begin() + static_cast<std::ptrdiff_t>(reached), request.files.end());
    built.files = files.size();
    out = "{\"from\":";
    auto const from = hello(engine);
    codec::append_json(out, from);
    rest.from = from;
    out += ",\"files\":[";
    bool first = true;
    for (auto const& file : files) {
        next_element(out, first);
        codec::append_json(out, file);
    }
    out += "],\"sessions\":[";
    first = true;
    std::string row_text;
    for (auto const& row : QLM_TRY(store::export_session(engine.store, request.sessions))) {
        if (!rest.sessions.empty()) {
            rest.sessions.push_back(row.id);
            continue;
        }
        row_text.clear();
        records::session_row_to_json(row_text, row);
        if (!budget.take(estimate_of(row_text))) {
            rest.sessions.push_back(row.id);
            continue;
        }
        next_element(out, first);
        out += row_text;
    }
    out += "],\"messages\":[";
    first = true;
    // A chat's messages go whole or wait for a later bundle, and so do the chats after it, which are
    // then not read.
    std::string chat_text;
    for (std::size_t chat = 0; chat < request.messages_for.size(); ++chat) {
        auto const& id = request.messages_for[chat];
        auto const rows = QLM_TRY(store::export_messages(engine.store, std::span(&id, 1)));
        if (rows.empty())
            continue;
        chat_text.clear();
        std::uint64_t estimate = 0;
        bool chat_first = first;
        for (auto const& row : rows) {
            row_text.clear();
            records::message_row_to_json(row_text, row);
            estimate += estimate_of(row_text);
            next_element(chat_text, chat_first);
            chat_text += row_text;
        }
        if (!budget.take(estimate)) {
            rest.messages_for.assign(
                request.messages_for.begin() + static_cast<std::ptrdiff_t>(chat), request.messages_for.end());
            break;
        }
        out += chat_text;
        first = false;
    }
    std::vector<records::PieceEnd> ends;
    QLM_TRY(write_pieces(engine.store, request, budget, !rest.messages_for.empty(), out, first, rest, ends));
    out += "],\"tombstones\":";
    codec::append_json(out, QLM_TRY(store::list_tombstones(engine.store)));
    out += ",\"pieces\":";
    codec::append_json(out, ends);
    out += '}';
    return built;
}

Result<records::Bundle> build_bundle(
    engine::Engine const& engine, records::PullRequest const& request, std::uint64_t limit)
{
    return records::bundle_from_json(QLM_TRY(build_bundle_text(engine, request, limit)).text);
}

Result<ReadBundle> read_bundle_text(std::string_view text)
{
    // The array form, which no copy writes, is read whole.
    auto const opening = text.find_first_not_of(" \t\r\n");
    if (opening != std::string_view::npos && text[opening] == '[') {
        ReadBundle read {QLM_TRY(records::bundle_from_json(text)), {}, {}};
        for (auto const& row : read.head.messages)
            read.message_chats.insert(row.session_id);
        return read;
    }
    auto rest = QLM_TRY(codec::from_json_bytes<BundleRest>(text));
    ReadBundle read;
    QLM_TRY(read_messages(text, [&](records::MessageRow const& row) {
        if (!read.message_chats.contains(row.session_id))
            read.message_chats.insert(row.session_id);
        return true;
    }));
    read.head.from = std::move(rest.from);
    read.head.files = std::move(rest.files);
    read.head.sessions = std::move(rest.sessions);
    read.head.tombstones = std::move(rest.tombstones);
    read.head.pieces = std::move(rest.pieces);
    read.text = text;
    return read;
}

Result<records::ApplyReport> apply_bundle(engine::Engine& engine, records::Bundle const& bundle)
{
    return apply_bundle_parts(engine, bundle.from, bundle.files, bundle.sessions, bundle.tombstones,
        [&](store::Store const& store) { return store_messages(store, bundle.messages); });
}

Result<records::ApplyReport> apply_bundle_text(engine::Engine& engine, ReadBundle bundle)
{
    auto& head = bundle.head;
    return apply_bundle_parts(engine, head.from, std::move(head.files), head.sessions, head.tombstones,
        [&](store::Store const& store) -> Result<std::uint64_t> {
            auto stored = QLM_TRY(store_messages(store, head.messages));
            if (bundle.text.empty())
                return stored;
            // The first `held` rows of `batch` wait to be stored; the others are kept for their buffers.
            std::vector<records::MessageRow> batch;
            std::size_t held = 0;
            std::optional<Error> failed;
            auto const flush = [&] {
                auto more = store_messages(store, std::span(batch).first(held));
                held = 0;
                if (!more) {
                    failed = std::move(more).error();
                    return false;
                }
                stored += *more;
                return true;
            };
            auto read = read_messages(bundle.text, [&](records::MessageRow& row) {
                if (held == batch.size())
                    batch.emplace_back();
                std::swap(batch[held++], row);
                return held < APPLY_BATCH_MESSAGES || flush();
            });
            if (read && held > 0)
                flush();
            if (failed)
                return fail(std::move(*failed));
            QLM_TRY(std::move(read));
            return stored;
        });
}

} // namespace qlm::sync
