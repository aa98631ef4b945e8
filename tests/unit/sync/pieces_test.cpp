// A chat carried a piece of messages at a time: each answer within its budget, each next request
// from where the answer ended, a new round from what the asker holds.

#include "core/engine/engine.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qlm::sync {
namespace {

using test_support::put;

constexpr char CHAT[] = "c";

// Two engines stand for the two computers, `there` sending and `here` asking. `carry` plays the
// exchange between them in memory, through the same bundle text that would travel, so the tests
// can count requests and messages and can change or lose something between two pieces.
class PiecesTest : public testing::Test {
protected:
    engine::SharedEngine make(std::string const& id)
    {
        config::DataPaths paths {m_dir.path() / id / "accounts" / "a", m_dir.path() / id};
        put(paths.account_dir / "config.toml", "[node]\nid = \"" + id + "\"\nname = \"N\"\n");
        auto made = engine::create(paths);
        EXPECT_TRUE(made) << made.error().full_text();
        // Both sides start with the same chat row, so the tests deal with messages alone.
        auto const row = records::SessionRow {
            CHAT, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "n"};
        EXPECT_TRUE(made && store::apply_sync_batch((*made)->store, std::span(&row, 1), {}, {}));
        return made ? *made : nullptr;
    }

    // Messages of one size, n from `from`, a second apart.
    static std::vector<records::MessageRow> messages(int count, int from = 0)
    {
        std::vector<records::MessageRow> rows;
        for (int n = from; n < from + count; ++n) {
            char stamp[32];
            // Fixed widths keep the order of the texts the same as the order of the numbers and
            // make the JSON of each message equally long. Number 600, for example, gets 00:10:00.
            std::snprintf(stamp, sizeof stamp, "2026-01-01T%02d:%02d:%02dZ", n / 3600, n / 60 % 60, n % 60);
            char id[16];
            std::snprintf(id, sizeof id, "m%05d", n);
            rows.push_back({id, CHAT, "user", "text", std::nullopt, "text", std::nullopt, stamp, "n"});
        }
        return rows;
    }
    // The tests multiply this to get a budget that fits a given number of messages. It has to stay
    // close to what `build_bundle_text` counts for one message; if the two drift apart, the
    // expected numbers of requests no longer hold.
    static std::uint64_t estimate_of_one()
    {
        std::string text;
        records::message_row_to_json(text, messages(1).front());
        return text.size() + 16;
    }
    static void add(engine::Engine const& engine, std::vector<records::MessageRow> const& rows)
    {
        // A failed ASSERT leaves just this helper, and the calling test runs on.
        ASSERT_TRUE(store::apply_sync_batch(engine.store, {}, rows, {}));
    }
    static std::vector<records::MessageRow> held(engine::Engine const& engine)
    {
        return QLM_MUST(store::export_messages(engine.store, std::vector<std::string> {CHAT}));
    }

    struct Carried {
        int requests = 0;
        std::size_t moved = 0; // messages the answers held, taken in or lost
    };
    // Pulls the chat from `there` into `here` as an exchange does, `between` run after each piece
    // that was taken in; the answer to request `lost` never arrives, and the next round asks anew.
    static Carried carry(engine::Engine const& there, engine::Engine& here, std::uint64_t budget,
        std::function<void(int)> const& between = {}, int lost = 0)
    {
        Carried carried;
        records::PullRequest request;
        request.budget = budget;
        // The first request is built from what `here` holds: the newest message it has and a
        // digest of its messages.
        request.pieces = {QLM_MUST(piece_to_ask(here.store, CHAT))};
        // The cap turns an exchange that makes no progress into a failed count instead of a test
        // that hangs.
        while (!request.pieces.empty() && carried.requests < 100) {
            auto const built = QLM_MUST(build_bundle_text(there, request));
            auto const whole = QLM_MUST(records::bundle_from_json(built.text));
            // Counted before the check for a lost answer, so messages that never arrive are
            // included and a resent one counts twice.
            carried.moved += whole.messages.size();
            // Requests are numbered from 1, so the default `lost` of 0 matches none of them.
            if (++carried.requests == lost) {
                // The lost answer was not taken in, so the store still ends where the piece before
                // it ended, and asking anew from the store repeats just the lost part.
                request.pieces = {QLM_MUST(piece_to_ask(here.store, CHAT))};
                continue;
            }
            EXPECT_TRUE(apply_bundle_text(here, QLM_MUST(read_bundle_text(built.text))));
            if (between)
                between(carried.requests);
            // Within a round the next request follows the end that the answer states, not the
            // store. An empty list means the chat is complete and ends the loop.
            request.pieces = pieces_left(std::move(request.pieces), whole.pieces);
        }
        return carried;
    }

    test_support::TempDir m_dir;
};

TEST_F(PiecesTest, AChatArrivesWholeAndOncePieceByPiece)
{
    auto const one = estimate_of_one();
    struct Case {
        char const* name;
        int count; // messages there
        int here_first; // of them already here
        std::uint64_t per_piece; // messages a budget fits
        int requests;
        std::size_t moved;
    };
    // With 4 messages to a piece, 8 take two requests and not three: the answer that carries the
    // last message also says that nothing is left. 9 go as 4 + 4 + 1, and 600 at 250 as 250 + 250
    // + 100. An empty or fully held chat still costs one request, since the asker cannot know
    // beforehand.
    Case const cases[] = {
        {"an empty chat", 0, 0, 4, 1, 0},
        {"one piece", 3, 0, 4, 1, 3},
        {"exactly at a piece boundary", 8, 0, 4, 2, 8},
        {"one past a boundary", 9, 0, 4, 3, 9},
        {"more than a store read", 600, 0, 250, 3, 600},
        {"held in part: only what is new", 10, 7, 4, 1, 3},
        {"held whole: nothing", 10, 10, 4, 1, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case, taken from its address in the array, gives each case folders of
        // its own. The loop variable has to stay a reference for this to work.
        auto const there = make(std::string("there-") + std::to_string(&c - cases));
        auto const here = make(std::string("here-") + std::to_string(&c - cases));
        auto const rows = messages(c.count);
        add(*there, rows);
        add(*here, std::vector(rows.begin(), rows.begin() + c.here_first));
        auto const carried = carry(*there, *here, one * c.per_piece);
        EXPECT_EQ(carried.requests, c.requests);
        EXPECT_EQ(carried.moved, c.moved);
        EXPECT_EQ(held(*here), held(*there));
    }
}

TEST_F(PiecesTest, ChangesBetweenPiecesAndALostPieceStillLeaveOneWholeCopy)
{
    auto const one = estimate_of_one();
    struct Case {
        char const* name;
        // Run on the sending side after the piece of that number was taken in.
        std::function<void(engine::Engine const&, int)> between;
        int lost;
        std::size_t moved;
        std::size_t here; // a deletion does not travel
    };
    // Goes past the store straight to the database file, so the change happens behind the engine's
    // back between two pieces.
    auto const raw = [](engine::Engine const& there, char const* sql) {
        test_support::RawDb db(there.paths.account_dir / "koltrane.db");
        ASSERT_TRUE(db.exec(sql));
    };
    // Without changes the pieces are m00000 to 3, 4 to 7, and 8 to 9. Deleting m00003 after the
    // first piece must not lose the place: the next one still starts at m00004. Deleting m00006
    // leaves 4 + 4 + 1 = 9. Losing the second answer gives 4 + 4 lost + 4 again + 2 = 14 moved, of
    // which 10 are kept.
    Case const cases[] = {
        {"the message a piece ended at is deleted",
            [&](engine::Engine const& there, int piece) {
                if (piece == 1)
                    raw(there, "DELETE FROM messages WHERE id='m00003'");
            },
            0, 10, 10},
        {"a message not yet carried is deleted",
            [&](engine::Engine const& there, int piece) {
                if (piece == 1)
                    raw(there, "DELETE FROM messages WHERE id='m00006'");
            },
            0, 9, 9},
        {"a message not yet carried is edited",
            [&](engine::Engine const& there, int piece) {
                if (piece == 1)
                    raw(there, "UPDATE messages SET content='edited' WHERE id='m00008'");
            },
            0, 10, 10},
        {"the second piece is lost: the next round goes on from what arrived", {}, 2, 14, 10},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const there = make(std::string("there-") + std::to_string(&c - cases));
        auto const here = make(std::string("here-") + std::to_string(&c - cases));
        add(*there, messages(10));
        auto const between = [&](int piece) {
            // The last case has no change to make, and calling an empty std::function would throw.
            if (c.between)
                c.between(*there, piece);
        };
        auto const carried = carry(*there, *here, one * 4, between, c.lost);
        EXPECT_EQ(carried.moved, c.moved);
        auto const mine = held(*here);
        EXPECT_EQ(mine.size(), c.here);
        // The check runs one way because `here` may hold a message that was since deleted there.
        // Whole rows are compared, so the edited message has to arrive with its new content.
        for (auto const& row : held(*there))
            EXPECT_NE(std::find(mine.begin(), mine.end(), row), mine.end()) << row.id;
    }
}

TEST_F(PiecesTest, AMessageOlderThanTheAskersNewestStartsThePieceFromTheFirst)
{
    auto const there = make("there");
    auto const here = make("here");
    add(*there, messages(6));
    add(*here, messages(6));
    // There holds one more, older than both newest; here one there lacks: their messages up to
    // here's newest differ, and the answer starts from the first.
    auto older = messages(1, 100).front();
    // Places m00100 between the third and the fourth message by time, although its id sorts last.
    older.created_at = "2026-01-01T00:00:02.5Z";
    add(*there, {older});
    add(*here, messages(1, 7));
    auto const carried = carry(*there, *here, UNLIMITED_BUNDLE);
    // Up to m00007 both sides hold 7 messages, so a count alone would call them equal and move
    // nothing. All 7 from there are sent, and the 6 already here are taken in again without
    // doubling, which leaves 7 + 1 = 8.
    EXPECT_EQ(carried.moved, 7U);
    EXPECT_EQ(held(*here).size(), 8U);
    auto const piece = QLM_MUST(piece_to_ask(here->store, CHAT));
    ASSERT_TRUE(piece.after);
    // The newest is chosen by time: m00100 arrived last and has the higher id, but it is older.
    EXPECT_EQ(piece.after->id, "m00007");
    EXPECT_EQ(piece.held->count, 8U);
}

} // namespace
} // namespace qlm::sync
