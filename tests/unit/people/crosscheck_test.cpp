// Our keys, codes, wraps and seals against a second copy written on python3-nacl and hashlib.
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/json/json.hpp"
#include "core/people/people.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qlm::people {
namespace {

using test_support::get;
using test_support::put;

// One run's inputs and the other copy's JSON answer. The private key and chat key are kept so that
// a test can open what the other copy made.
struct Copy {
    json::Value answer;
    Key ann {};
    Key chat {};
    std::string ben_public;
};

// Runs the other copy on Ann's key, a wrap and a seal of ours, with the given labels.
Copy run_other_copy(std::string const& options = "")
{
    Copy copy;
    crypto::random_bytes(copy.ann);
    crypto::random_bytes(copy.chat);
    Key ben {};
    // Ben's private key is dropped after this; both sides need only his public key, for the safety
    // code.
    crypto::random_bytes(ben);
    copy.ben_public = public_key_text(ben);
    // The folder has to live until the output is read below, since both files are in it.
    test_support::TempDir dir;
    auto const in = dir.path() / "in.json", out = dir.path() / "out.json";
    put(in,
        json::to_string(json::Object {{"private", encoding::base64_encode(copy.ann)},
            {"other_public", copy.ben_public}, {"wrap", *wrap_chat_key(copy.chat, public_key_text(copy.ann))},
            {"chat_key", encoding::base64_encode(copy.chat)},
            {"sealed",
                seal_with_chat_key(copy.chat, json::Object {{"text", "from us"}, {"model", nullptr}})}}));
    // The paths are quoted for the shell but `options` is not, so that a flag and its value arrive
    // as two arguments.
    auto const command
        = fmt::format("/usr/bin/python3 '{}/tests/unit/people/crosscheck/people_keys.py' {} < '{}' > '{}'",
            QLM_SOURCE_DIR, options, in.string(), out.string());
    // GoogleTest's ASSERT macros need a function returning void, so a failed run is recorded here
    // and the function goes on.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto parsed = json::parse(get(out));
    EXPECT_TRUE(parsed) << get(out);
    // Without a parsed answer the field keeps its default value, and the output is already in the
    // failure message.
    if (parsed)
        copy.answer = *parsed;
    return copy;
}

TEST(CrossCheck, TheOtherCopyAgreesByteForByte)
{
    auto const copy = run_other_copy();
    auto const& answer = copy.answer;
    auto const ann_public = public_key_text(copy.ann);
    EXPECT_EQ(answer["public"].string(), ann_public);
    // The code depends on the order of the two keys, so each order is compared by itself.
    EXPECT_EQ(answer["code_own_first"].string(), *safety_code(ann_public, copy.ben_public));
    EXPECT_EQ(answer["code_other_first"].string(), *safety_code(copy.ben_public, ann_public));
    // This direction opens our wrap and seal in the other copy; the checks from `theirs` on open
    // its wrap and seal with our code. Random ephemeral keys and nonces rule out comparing the
    // wraps and seals themselves.
    EXPECT_EQ(answer["unwrapped"].string(), encoding::base64_encode(copy.chat)) << json::to_string(answer);
    EXPECT_EQ(answer["opened"], (json::Object {{"text", "from us"}, {"model", nullptr}}));
    auto const theirs = unwrap_chat_key(answer["wrap"].string(), copy.ann);
    ASSERT_TRUE(theirs) << theirs.error().full_text();
    EXPECT_EQ(*theirs, copy.chat);
    auto const opened = open_with_chat_key(copy.chat, answer["sealed"].string());
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(*opened, (json::Object {{"text", "from the other copy"}, {"n", 2}}));
}

TEST(CrossCheck, AOneByteChangeOfEitherLabelFails)
{
    // The changed label has the same 18 characters in length as ours, so the codes differ by
    // content and not by size.
    auto const safety = run_other_copy("--safety-label qlm-safety-code-v2");
    auto const ann_public = public_key_text(safety.ann);
    EXPECT_NE(safety.answer["code_own_first"].string(), *safety_code(ann_public, safety.ben_public));
    EXPECT_EQ(safety.answer["unwrapped"].string(), encoding::base64_encode(safety.chat))
        << "only the code changes";

    auto const wrap = run_other_copy("--wrap-label qlm-chat-key-wrAp");
    EXPECT_EQ(
        wrap.answer["code_own_first"].string(), *safety_code(public_key_text(wrap.ann), wrap.ben_public));
    // The changed wrap label breaks both directions: the other copy cannot open our wrap, and we
    // cannot open its wrap. The safety code does not use this label and still agrees.
    EXPECT_TRUE(wrap.answer.find("unwrap_error")) << json::to_string(wrap.answer);
    EXPECT_FALSE(unwrap_chat_key(wrap.answer["wrap"].string(), wrap.ann));
}

} // namespace
} // namespace qlm::people
