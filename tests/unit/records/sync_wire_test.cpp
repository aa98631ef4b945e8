/*
 * Checks the JSON records that nodes exchange when they sync, and the file hashes that go with
 * them. Each record type is wrapped in a Reader that joins its decoder and encoder, so a single
 * table can hold cases for different types and compare plain text. One table covers accepted input
 * with its normalised output, another covers refusals with their messages. The remaining tests pin
 * an error position, the key order of a report value, text lists, and the rule by which memory
 * files hash by their lines and other files by their bytes.
 */
#include "core/records/sync_wire.hpp"

#include "core/json/json.hpp"
#include "tests/unit/records/rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qlm::records {
namespace {

using ::testing::HasSubstr;

// Reads the body as the named record and gives its compact text written back, or the error.
struct Reader {
    char const* record;
    // The signature has no record type in it, which is what lets readers of different types share
    // a table. The result is the rewritten text or the decoder's error.
    std::function<Result<std::string>(std::string_view)> read_and_write;
};

// T is deduced from both function pointers, so a decoder paired with the encoder of another record
// does not compile.
template <typename T>
Reader reader(char const* record, Result<T> (*read)(std::string_view), void (*write)(std::string&, T const&))
{
    // The two pointers are captured by value because the lambda outlives this call. The return
    // type is spelled out so that the lambda can give back an error as well as the string it
    // returns at the end.
    return {record, [read, write](std::string_view bytes) -> Result<std::string> {
                // A failed read has to leave the lambda here with its error, since the refusal
                // cases take the message from this result.
                auto value = QLM_TRY(read(bytes));
                std::string out;
                write(out, value);
                return out;
            }};
}

// These constants are built before the tests run and live until the program ends, so the tables
// can hold references to them.
Reader const HELLO = reader("Hello", hello_from_json, encode_hello);
Reader const FILE_ENTRY = reader("FileEntry", file_entry_from_json, encode_file_entry);
Reader const MANIFEST = reader("Manifest", manifest_from_json, encode_manifest);
Reader const FILE_DATA = reader("FileData", file_data_from_json, encode_file_data);
Reader const BUNDLE = reader("Bundle", bundle_from_json, encode_bundle);
Reader const APPLY_REPORT = reader("ApplyReport", apply_report_from_json, encode_apply_report);
Reader const PULL_REQUEST = reader("PullRequest", pull_request_from_json, encode_pull_request);
Reader const PAIR_CODE = reader("PairCode", pair_code_from_json, encode_pair_code);

// Every member of a bundle may be absent. What is written back still names all six, with null for
// the sender and empty lists for the rest, so several short inputs share this one text.
constexpr char const* EMPTY_BUNDLE
    = R"({"from":null,"files":[],"sessions":[],"messages":[],"tombstones":[],"pieces":[]})";
using test_rows::MESSAGE_ROW;
using test_rows::SESSION_ROW;

// The written text is the normal form: defaults filled in, unknown members dropped, and array
// input turned into objects. Input and output therefore often differ, and the comparison is with a
// separate text and not with the input.
TEST(SyncWireTest, ReadsEachRecordAndWritesItBack)
{
    struct Case {
        char const* name;
        // A reference avoids copying the std::function into the table for each case.
        Reader const& reader;
        std::string input;
        std::string written;
    };
    // Absent trailing members take defaults: an empty ts, false for the manifest's pieces, an
    // empty list and a null budget in a pull request. Numbers are tried at their limits, with
    // 18446744073709551615 as the largest unsigned 64-bit size and 255 as the largest version. A
    // path is carried as plain text, so a successful read says nothing about where it leads.
    Case const cases[] = {
        {"hello without ts", HELLO, R"({"id":"n1","name":"Desk","addresses":[]})",
            R"({"id":"n1","name":"Desk","addresses":[],"ts":""})"},
        {"hello with an unknown member", HELLO,
            R"({"extra":[1,{"a":2}],"ts":"t","addresses":["10.0.0.2:7788","[::1]:7788"],"name":"Desk","id":"n1"})",
            R"({"id":"n1","name":"Desk","addresses":["10.0.0.2:7788","[::1]:7788"],"ts":"t"})"},
        {"hello array of three", HELLO, R"(["n1","Desk",["a:1"]])",
            R"({"id":"n1","name":"Desk","addresses":["a:1"],"ts":""})"},
        {"hello array of four", HELLO, R"(["n1","Desk",[],"t"])",
            R"({"id":"n1","name":"Desk","addresses":[],"ts":"t"})"},
        {"file entry before 1970", FILE_ENTRY,
            R"({"path":"agents/a/x.md","mtime_ms":-5,"size":0,"hash":"h"})",
            R"({"path":"agents/a/x.md","mtime_ms":-5,"size":0,"hash":"h"})"},
        {"file entry largest size", FILE_ENTRY, R"(["p",9223372036854775807,18446744073709551615,"h"])",
            R"({"path":"p","mtime_ms":9223372036854775807,"size":18446744073709551615,"hash":"h"})"},
        {"manifest", MANIFEST,
            R"({"node":["n1","Desk",[]],"files":[{"path":"p","mtime_ms":1,"size":2,"hash":"h"}],)"
            R"("sessions":[{"id":"s1","updated_at":"u","msg_count":0,"last_msg":""}],"tombstones":[["s2","t"]]})",
            R"({"node":{"id":"n1","name":"Desk","addresses":[],"ts":""},)"
            R"("files":[{"path":"p","mtime_ms":1,"size":2,"hash":"h"}],)"
            R"("sessions":[{"id":"s1","updated_at":"u","msg_count":0,"last_msg":""}],"tombstones":[["s2","t"]],"pieces":false})"},
        {"file data of an empty file", FILE_DATA,
            R"({"path":"team-memory.md","mtime_ms":3,"content_b64":""})",
            R"({"path":"team-memory.md","mtime_ms":3,"content_b64":""})"},
        {"file data path kept as data", FILE_DATA, R"(["../../etc/passwd",0,"QQ=="])",
            R"({"path":"../../etc/passwd","mtime_ms":0,"content_b64":"QQ=="})"},
        {"empty object bundle", BUNDLE, "{}", EMPTY_BUNDLE},
        {"empty array bundle", BUNDLE, "[]", EMPTY_BUNDLE},
        {"bundle with null sender", BUNDLE, R"({"from":null})", EMPTY_BUNDLE},
        {"bundle with rows", BUNDLE,
            std::string(R"({"from":{"id":"n","name":"N","addresses":[],"ts":"t"},"sessions":[)") + SESSION_ROW
                + R"(],"messages":[)" + MESSAGE_ROW + R"(],"tombstones":[["s9","t9"]]})",
            std::string(R"({"from":{"id":"n","name":"N","addresses":[],"ts":"t"},"files":[],"sessions":[)")
                + SESSION_ROW + R"(],"messages":[)" + MESSAGE_ROW + R"(],"tombstones":[["s9","t9"]],"pieces":[]})"},
        {"bundle array of two", BUNDLE, R"([null,[["p",1,"AA=="]]])",
            R"({"from":null,"files":[{"path":"p","mtime_ms":1,"content_b64":"AA=="}],)"
            R"("sessions":[],"messages":[],"tombstones":[],"pieces":[]})"},
        {"apply report of zeros", APPLY_REPORT, R"({"files":0,"sessions":0,"messages":0})",
            R"({"files":0,"sessions":0,"messages":0})"},
        {"apply report array, whitespace after", APPLY_REPORT, " [1,2,3] \n",
            R"({"files":1,"sessions":2,"messages":3})"},
        {"pull request with members of any kind it does not know", PULL_REQUEST,
            R"({"x":{"y":[null,1.5]},"messages_for":["s2"],"sessions":["s1"],"files":["a/b"],"from":["n","N",[]],"z":7})",
            R"({"from":{"id":"n","name":"N","addresses":[],"ts":""},"files":["a/b"],"sessions":["s1"],"messages_for":["s2"],"pieces":[],"budget":null})"},
        {"pull request as an array", PULL_REQUEST, R"([["n","N",[]],[],[],[]])",
            R"({"from":{"id":"n","name":"N","addresses":[],"ts":""},"files":[],"sessions":[],"messages_for":[],"pieces":[],"budget":null})"},
        {"pair code without relay", PAIR_CODE, R"({"v":1,"key":"ab","node":["n","N",["10.0.0.1:1"]]})",
            R"({"v":1,"key":"ab","node":{"id":"n","name":"N","addresses":["10.0.0.1:1"],"ts":""},"relay":null})"},
        {"pair code with null relay", PAIR_CODE, R"({"v":2,"key":"","node":["n","N",[]],"relay":null})",
            R"({"v":2,"key":"","node":{"id":"n","name":"N","addresses":[],"ts":""},"relay":null})"},
        {"pair code with a relay", PAIR_CODE, R"({"v":255,"key":"k","node":["n","N",[]],"relay":"https://r"})",
            R"({"v":255,"key":"k","node":{"id":"n","name":"N","addresses":[],"ts":""},"relay":"https://r"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoding and encoding happen in one call, so a mismatch here can come from either side.
        auto written = c.reader.read_and_write(c.input);
        ASSERT_TRUE(written) << written.error().full_text();
        EXPECT_EQ(*written, c.written);
    }
}

// Absent and null are not the same for lists: a bundle without files is read, one with null files
// is refused. The sender may be null in a bundle but not in a pull request. Keys are matched with
// their case, so ID does not stand for id.
TEST(SyncWireTest, RefusesWhatDoesNotFit)
{
    struct Case {
        char const* name;
        Reader const& reader;
        std::string input;
        std::string error;
    };
    // A session row with all it needs except origin_node. Placed inside a bundle, it shows that an
    // error in a nested row refuses the whole bundle.
    std::string const row_without_origin = R"({"id":"s1","agent":"a","title":"T","provider":"p","model":"m",)"
                                           R"("created_at":"c","updated_at":"u"})";
    // The length in an array error counts optional members too: hello is accepted with three
    // values, yet the message for two speaks of four elements. A pair code differs, since its
    // relay may be absent from an object but an array of three is refused. Too many values end as
    // trailing characters, both for records and for the inner pairs of tombstones. Number errors
    // name the expected type, such as u8 for version 256.
    Case const cases[] = {
        {"hello without addresses", HELLO, R"({"id":"n1","name":"Desk"})", "missing field `addresses`"},
        {"hello with null addresses", HELLO, R"({"id":"n1","name":"Desk","addresses":null})",
            "invalid type: null, expected a sequence"},
        {"hello array of two", HELLO, R"(["n1","Desk"])",
            "invalid length 2, expected struct Hello with 4 elements"},
        {"hello array of five", HELLO, R"(["n1","Desk",[],"t","x"])", "trailing characters"},
        {"hello twice an id", HELLO, R"({"id":"n1","id":"n1","name":"D","addresses":[]})",
            "duplicate field `id`"},
        {"hello key in other case", HELLO, R"({"ID":"n1","name":"D","addresses":[]})", "missing field `id`"},
        {"hello a text", HELLO, R"("n1")", "invalid type: string \"n1\", expected struct Hello"},
        {"file entry size -1", FILE_ENTRY, R"({"path":"p","mtime_ms":0,"size":-1,"hash":"h"})",
            "invalid value: integer `-1`, expected u64"},
        {"file entry mtime 1.5", FILE_ENTRY, R"({"path":"p","mtime_ms":1.5,"size":0,"hash":"h"})",
            "invalid type: floating point `1.5`, expected i64"},
        {"file entry mtime 2^63", FILE_ENTRY,
            R"({"path":"p","mtime_ms":9223372036854775808,"size":0,"hash":"h"})",
            "invalid value: integer `9223372036854775808`, expected i64"},
        {"file entry array of three", FILE_ENTRY, R"(["p",0,0])",
            "invalid length 3, expected struct FileEntry with 4 elements"},
        {"file entry null", FILE_ENTRY, "null", "invalid type: null, expected struct FileEntry"},
        {"empty manifest", MANIFEST, "{}", "missing field `node`"},
        {"manifest without tombstones", MANIFEST, R"({"node":["n","N",[]],"files":[],"sessions":[]})",
            "missing field `tombstones`"},
        {"manifest array of three", MANIFEST, R"([["n","N",[]],[],[]])",
            "invalid length 3, expected struct Manifest with 5 elements"},
        {"manifest digest with a float count", MANIFEST,
            R"({"node":["n","N",[]],"files":[],"sessions":[["s","u",2.5,""]],"tombstones":[]})",
            "invalid type: floating point `2.5`, expected i64"},
        {"manifest tombstone of one text", MANIFEST,
            R"({"node":["n","N",[]],"files":[],"sessions":[],"tombstones":[["s1"]]})",
            "invalid length 1, expected a tuple of size 2"},
        {"manifest tombstone empty", MANIFEST,
            R"({"node":["n","N",[]],"files":[],"sessions":[],"tombstones":[[]]})",
            "invalid length 0, expected a tuple of size 2"},
        {"manifest tombstone as object", MANIFEST,
            R"({"node":["n","N",[]],"files":[],"sessions":[],"tombstones":[{"a":"b"}]})",
            "invalid type: map, expected a tuple of size 2"},
        {"manifest tombstone of three", MANIFEST,
            R"({"node":["n","N",[]],"files":[],"sessions":[],"tombstones":[["a","b","c"]]})",
            "trailing characters"},
        {"manifest tombstone with a number", MANIFEST,
            R"({"node":["n","N",[]],"files":[],"sessions":[],"tombstones":[["a",5]]})",
            "invalid type: integer `5`, expected a string"},
        {"file data array of two", FILE_DATA, R"(["p",0])",
            "invalid length 2, expected struct FileData with 3 elements"},
        {"file data without content", FILE_DATA, R"({"path":"p","mtime_ms":0})",
            "missing field `content_b64`"},
        {"bundle with null files", BUNDLE, R"({"files":null})", "invalid type: null, expected a sequence"},
        {"bundle with a session lacking origin_node", BUNDLE, R"({"sessions":[)" + row_without_origin + "]}",
            "missing field `origin_node`"},
        {"bundle array of seven", BUNDLE, R"([null,[],[],[],[],[],[]])", "trailing characters"},
        {"bundle a number", BUNDLE, "5", "invalid type: integer `5`, expected struct Bundle"},
        {"bundle bytes not UTF-8", BUNDLE, "{\"files\":[[\"\xff\",0,\"\"]]}", "invalid unicode code point"},
        {"bundle followed by more", BUNDLE, "{} {}", "trailing characters"},
        {"apply report messages -1", APPLY_REPORT, R"({"files":0,"sessions":0,"messages":-1})",
            "invalid value: integer `-1`, expected usize"},
        {"apply report without messages", APPLY_REPORT, R"({"files":0,"sessions":0})",
            "missing field `messages`"},
        {"apply report array of two", APPLY_REPORT, "[0,0]",
            "invalid length 2, expected struct ApplyReport with 3 elements"},
        {"pull request without messages_for", PULL_REQUEST, R"({"from":["n","N",[]],"files":[],"sessions":[]})",
            "missing field `messages_for`"},
        {"pull request without from", PULL_REQUEST, R"({"files":[],"sessions":[],"messages_for":[]})",
            "missing field `from`"},
        {"pull request with null from", PULL_REQUEST,
            R"({"from":null,"files":[],"sessions":[],"messages_for":[]})", "invalid type: null, expected struct Hello"},
        {"pull request with a number among the files", PULL_REQUEST,
            R"({"from":["n","N",[]],"files":[1],"sessions":[],"messages_for":[]})",
            "invalid type: integer `1`, expected a string"},
        {"pull request array of three", PULL_REQUEST, R"([["n","N",[]],[],[]])",
            "invalid length 3, expected struct PullRequest with 6 elements"},
        {"pair code version 256", PAIR_CODE, R"({"v":256,"key":"k","node":["n","N",[]]})",
            "invalid value: integer `256`, expected u8"},
        {"pair code version -1", PAIR_CODE, R"({"v":-1,"key":"k","node":["n","N",[]]})",
            "invalid value: integer `-1`, expected u8"},
        {"pair code without key", PAIR_CODE, R"({"v":1,"node":["n","N",[]]})", "missing field `key`"},
        {"pair code twice a relay", PAIR_CODE, R"({"v":1,"key":"k","node":["n","N",[]],"relay":null,"relay":null})",
            "duplicate field `relay`"},
        {"pair code array of three", PAIR_CODE, R"([1,"k",["n","N",[]]])",
            "invalid length 3, expected struct PairCode with 4 elements"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = c.reader.read_and_write(c.input);
        // The streamed text is evaluated only when the assertion fails, which is when a value
        // exists to dereference. It then shows what the wrongly accepted input was read as.
        ASSERT_FALSE(written) << *written;
        // Only part of the message is compared, which leaves the position out of the table.
        EXPECT_THAT(written.error().message(), HasSubstr(c.error));
    }
}

TEST(SyncWireTest, ErrorNamesItsPlace)
{
    // The input is 22 characters long and the error points at the last one, the closing brace,
    // where the absence of addresses becomes certain. The full message is compared here, so a
    // change to how positions are counted or worded fails this test.
    auto hello = hello_from_json(R"({"id":"n1","name":"D"})");
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error().message(), "missing field `addresses` at line 1 column 22");
}

TEST(SyncWireTest, ApplyReportAsValueIsInKeyOrder)
{
    // The record is filled in the order files, sessions, messages. Sorting by key moves messages
    // ahead of sessions, so 1, 2, 3 comes out as 1, 3, 2.
    EXPECT_EQ(json::to_string(apply_report_to_value({1, 2, 3})), R"({"files":1,"messages":3,"sessions":2})");
}

// A list of texts is read whole or not at all: the number after the valid "b1" makes the result an
// error, and an object is not taken as a list.
TEST(SyncWireTest, RelayListIsTexts)
{
    auto list = text_list_from_json(R"(["b1","b2"])");
    ASSERT_TRUE(list) << list.error().full_text();
    EXPECT_EQ(*list, (std::vector<std::string> {"b1", "b2"}));
    EXPECT_FALSE(text_list_from_json(R"(["b1",2])"));
    EXPECT_FALSE(text_list_from_json(R"({"b1":1})"));
}

// For a memory file the hash depends on the set of its lines, not on their order or number. Two
// copies holding the same lines in another order thus compare as equal, which a hash of the bytes
// would not give.
TEST(SyncWireTest, MemoryFilesHashTheirDistinctLines)
{
    // The reference content: two distinct lines, each ended by a line feed. The variants below
    // reduce to the same two lines.
    std::string const memory = "- likes tea\n- lives in Oslo\n";
    struct Case {
        char const* name;
        std::string content;
    };
    // Lines made of spaces or tabs alone count as blank and drop out. A carriage return before the
    // line feed is not part of the line, and the last line counts without a line feed too.
    Case const same[] = {
        {"other order", "- lives in Oslo\n- likes tea\n"},
        {"repeated line", "- likes tea\n- likes tea\n- lives in Oslo\n"},
        {"blank lines", "\n  \n- likes tea\n\t\n- lives in Oslo\n\n"},
        {"CR LF line ends", "- likes tea\r\n- lives in Oslo\r\n"},
        {"no line feed at the end", "- likes tea\n- lives in Oslo"},
    };
    std::string const hash = sync_file_hash("team-memory.md", memory);
    ASSERT_EQ(hash.size(), 32u);
    // The letter m is not a hexadecimal digit, so the hash of a memory file cannot equal the plain
    // hexadecimal hash of another file. The mark is included in the length of 32.
    EXPECT_EQ(hash[0], 'm');
    for (auto const& c : same) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sync_file_hash("team-memory.md", c.content), hash);
        // The second path is compared with its own hash of the reference content. Whether both
        // paths give the same hash for the same content is left open.
        EXPECT_EQ(sync_file_hash("agents/ada/memory.md", c.content),
            sync_file_hash("agents/ada/memory.md", memory));
    }
    // Spaces are not trimmed from a line that has other text: "- likes tea " with its trailing
    // space is a different line, so the hash changes.
    EXPECT_NE(sync_file_hash("team-memory.md", "- likes tea \n- lives in Oslo\n"), hash);
}

// The path alone decides which rule applies, and the whole path counts, not just the file name:
// memory.md is a memory file below agents/ada but not at the top, and team-memory.md is one at the
// top but not below agents/ada. A further ending such as .bak also takes a file out.
TEST(SyncWireTest, OtherFilesHashTheirBytes)
{
    struct Case {
        char const* path;
        bool memory;
    };
    Case const cases[] = {
        {"team-memory.md", true},
        {"agents/ada/memory.md", true},
        {"memory.md", false},
        {"agents/ada/team-memory.md", false},
        {"agents/ada/memory.md.bak", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_memory_file(c.path), c.memory);
    }
    // The first 32 hexadecimal digits of the SHA-256 of "abc".
    EXPECT_EQ(sync_file_hash("memory.md", "abc"), "ba7816bf8f01cfea414140de5dae2223");
    // The same two lines in another order must give different hashes here, the opposite of what
    // holds for a memory file.
    EXPECT_NE(sync_file_hash("notes.md", "b\na\n"), sync_file_hash("notes.md", "a\nb\n"));
    // Empty content still yields a full hash and not an empty text, so an empty file can be told
    // from one without a hash.
    auto empty = sync_file_hash("x.bin", "");
    EXPECT_EQ(empty.size(), 32u);
    // No position found means that the hash consists of lower-case hexadecimal digits alone, so it
    // cannot begin with the m of a memory file.
    EXPECT_EQ(empty.find_first_not_of("0123456789abcdef"), std::string::npos);
}

} // namespace
} // namespace qlm::records
