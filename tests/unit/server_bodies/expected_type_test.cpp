/*
 * Confirms that a record refuses a plain value with a message that names the record's type. A
 * table lists each record type with the name it should have, the name its codec table holds and a
 * function that decodes a text as that type. The first test sends the same five plain values
 * through each entry and compares the complete messages. The second places wrong values inside
 * other records, where the message must also give the path to the value. A renamed, added or
 * removed record therefore needs its entry, and possibly the expected count, updated here.
 */
#include "core/config/account_settings.hpp"
#include "core/config/agent_spec.hpp"
#include "core/config/load_request.hpp"
#include "core/config/runner_settings.hpp"
#include "core/config/training_records.hpp"
#include "core/config/trigger_settings.hpp"
#include "core/records/local_model.hpp"
#include "server/bodies/bodies.hpp"

#include "tests/unit/server_bodies/decode.hpp"

#include <set>

namespace qlm::bodies {
namespace {

// The expected-type text of every record read from JSON: "struct " and its name, shown when the
// value offered for the record is neither an object nor an array.
struct Entry {
    // Written by hand in the table and used to build the expected messages, so a wrong name in the
    // codec table cannot confirm itself.
    std::string_view name;
    std::string_view table_name;
    // A plain function pointer lets entries for unrelated record types sit in one vector, as the
    // type is already fixed inside the function.
    std::string (*refusal)(std::string_view body);
};

// Ties a record type to its expected name. The type is erased in the result, so the test loop can
// treat entries alike.
template <typename T>
Entry entry(std::string_view name)
{
    // The lambda captures nothing, which is what allows it to convert to the function pointer in
    // `Entry`. It still knows `T`, because each instantiation of the template has its own lambda.
    return {name, codec::table_of<T>.name, [](std::string_view body) {
                auto got = test::decode<T>(body);
                // A body that unexpectedly decodes gives the text "decoded", which matches none of
                // the expected messages, so the comparison fails instead of an absent error being
                // read.
                return got ? std::string("decoded") : got.error().detail();
            }};
}

// The list is kept by hand, so a new record is covered only once it gets a line here. Such a line
// also raises the count that the first test expects.
std::vector<Entry> const& expected_type_table()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static std::vector<Entry> const table {
        entry<LogLine>("LogLine"),
        entry<DeviceRename>("DeviceRename"),
        entry<SignupBody>("SignupBody"),
        entry<SignupCodeBody>("SignupCodeBody"),
        entry<LoginBody>("LoginBody"),
        entry<LoginCodeBody>("LoginCodeBody"),
        entry<TotpBody>("TotpBody"),
        entry<NodeForget>("NodeForget"),
        entry<LocalRestoreBody>("LocalRestoreBody"),
        entry<LocalBody>("LocalBody"),
        entry<ResetReq>("ResetReq"),
        entry<ResetBody>("ResetBody"),
        entry<RuntimeInstall>("RuntimeInstall"),
        entry<CustomAdd>("CustomAdd"),
        entry<MediaRemove>("MediaRemove"),
        entry<CloudBody>("CloudBody"),
        entry<CloudKind>("CloudKind"),
        entry<LocalInspect>("LocalInspect"),
        entry<LocalAdd>("LocalAdd"),
        entry<CustomDel>("CustomDel"),
        entry<EngineDl>("EngineDl"),
        entry<Unlock>("Unlock"),
        entry<DeviceId>("DeviceId"),
        entry<ReportBody>("ReportBody"),
        entry<SupportBody>("SupportBody"),
        entry<PeopleTo>("PeopleTo"),
        entry<PeopleAnswer>("PeopleAnswer"),
        entry<PeopleRemove>("PeopleRemove"),
        entry<PeopleHandle>("PeopleHandle"),
        entry<SharedSend>("SharedSend"),
        entry<SharedFrom>("SharedFrom"),
        entry<SharedAdd>("SharedAdd"),
        entry<SharedRemove>("SharedRemove"),
        entry<SharedRelease>("SharedRelease"),
        entry<SharedDelete>("SharedDelete"),
        entry<SharedFullSend>("SharedFullSend"),
        entry<PeopleVerify>("PeopleVerify"),
        entry<DeleteBody>("DeleteBody"),
        entry<LocalGet>("LocalGet"),
        entry<LocalFile>("LocalFile"),
        entry<DlKey>("DlKey"),
        entry<LocalImport>("LocalImport"),
        entry<GetPart>("GetPart"),
        entry<GetUrl>("GetUrl"),
        entry<OnOff>("OnOff"),
        entry<Decide>("Decide"),
        entry<Code>("Code"),
        entry<CreateProject>("CreateProject"),
        entry<FoldersSet>("FoldersSet"),
        entry<PeerBody>("PeerBody"),
        entry<SpeechBody>("SpeechBody"),
        entry<SpeakBody>("SpeakBody"),
        entry<NotifyBody>("NotifyBody"),
        entry<OfficeBody>("OfficeBody"),
        entry<PhoneBody>("PhoneBody"),
        entry<CallBody>("CallBody"),
        entry<SmsBody>("SmsBody"),
        entry<MediaBody>("MediaBody"),
        entry<ModelRefBody>("ModelRefBody"),
        entry<ImportBody>("ImportBody"),
        entry<DeriveBody>("DeriveBody"),
        entry<FindBody>("FindBody"),
        entry<DatasetBody>("DatasetBody"),
        entry<DatasetImportBody>("DatasetImportBody"),
        entry<MergeBody>("MergeBody"),
        entry<CheckBody>("CheckBody"),
        entry<StopBody>("StopBody"),
        entry<GoogleCfgBody>("GoogleCfgBody"),
        entry<GoogleStartBody>("GoogleStartBody"),
        entry<ScanBody>("ScanBody"),
        entry<ImportTeamBody>("ImportTeamBody"),
        entry<SkillFromChat>("SkillFromChat"),
        entry<TitleBody>("TitleBody"),
        entry<MoveBody>("MoveBody"),
        entry<Participants>("Participants"),
        entry<CreateAgent>("CreateAgent"),
        entry<StorageClear>("StorageClear"),
        entry<OpenUrl>("OpenUrl"),
        entry<FilesOn>("FilesOn"),
        entry<CreateSession>("CreateSession"),
        entry<ProjectDelete>("ProjectDelete"),
        entry<SwitchModel>("SwitchModel"),
        entry<InterviewBody>("InterviewBody"),
        entry<SendBody>("SendBody"),
        entry<SetSecret>("SetSecret"),
        entry<UpsertMcp>("UpsertMcp"),
        entry<UpsertProvider>("UpsertProvider"),
        entry<DraftTest>("DraftTest"),
        entry<DefaultModel>("DefaultModel"),
        entry<DefaultsSet>("DefaultsSet"),
        entry<CreateKey>("CreateKey"),
        entry<ServerSettings>("ServerSettings"),
        entry<UpsertCalendar>("UpsertCalendar"),
        entry<UpsertEmail>("UpsertEmail"),
        entry<SkillSave>("SkillSave"),
        entry<ImportFolder>("ImportFolder"),
        entry<JoinBody>("JoinBody"),
        entry<SyncConfigBody>("SyncConfigBody"),
        // Settings and shared records read from JSON.
        entry<config::McpServerConfig>("McpServerConfig"),
        entry<config::EmailAccount>("EmailAccount"),
        entry<records::Variant>("Variant"),
        entry<config::CloudMedia>("CloudMedia"),
        entry<config::CustomMedia>("CustomMedia"),
        entry<config::MediaConfig>("MediaConfig"),
        entry<config::PhoneRule>("PhoneRule"),
        entry<config::PhoneConfig>("PhoneConfig"),
        entry<config::AgentDelete>("AgentDelete"),
        entry<config::AgentSpec>("AgentSpec"),
        entry<config::ProviderConfig>("ProviderConfig"),
        entry<config::OfficeConfig>("OfficeConfig"),
        entry<config::SpeechConfig>("SpeechConfig"),
        entry<config::LocalBackup>("LocalBackup"),
        entry<config::RunnerConfig>("RunnerConfig"),
        entry<config::CalendarAccount>("CalendarAccount"),
        entry<loadfile::LoadReq>("LoadReq"),
        entry<loadfile::LibFile>("LibFile"),
        entry<config::ProjectSpec>("ProjectSpec"),
        entry<training::TrainRequest>("TrainRequest"),
        entry<config::TriggerConfig>("TriggerConfig"),
    };
    return table;
}

// Failed expectations do not stop the loop, so one run reports every entry that is wrong. The
// refusals must come before any field is looked at, which is why the same texts suit records with
// quite different fields.
TEST(ExpectedTypeTexts, NameEveryRecordInTheRefusalOfANonObject)
{
    // Holds views of the string literals in the table, which outlive the set.
    std::set<std::string_view> names;
    for (auto const& e : expected_type_table()) {
        SCOPED_TRACE(e.name);
        // `insert` reports false in `second` when the name is already there, which catches a line
        // that was copied without changing its name.
        EXPECT_TRUE(names.insert(e.name).second) << "listed twice";
        // Compares the two names directly, so a mismatch shows up by itself and not only as part
        // of a longer message.
        EXPECT_EQ(e.table_name, e.name);
        std::string expected = "struct " + std::string(e.name);
        EXPECT_EQ(e.refusal("5"), "invalid type: integer `5`, expected " + expected + " at line 1 column 1");
        // The leading space is skipped but counted: null fills columns 2 to 5, and the message
        // gives its last one.
        EXPECT_EQ(e.refusal(" null"), "invalid type: null, expected " + expected + " at line 1 column 5");
        // The quotes count towards the position, so the one-letter string ends in column 3.
        EXPECT_EQ(
            e.refusal(R"("x")"), "invalid type: string \"x\", expected " + expected + " at line 1 column 3");
        EXPECT_EQ(e.refusal("false"),
            "invalid type: boolean `false`, expected " + expected + " at line 1 column 5");
        // The sign and the decimal point are part of the number, giving four characters and column
        // 4.
        EXPECT_EQ(e.refusal("-1.5"),
            "invalid type: floating point `-1.5`, expected " + expected + " at line 1 column 4");
    }
    // Counts distinct names, 98 request bodies and 21 settings or shared records. An entry dropped
    // by accident would otherwise go unnoticed, since the loop sees only what is listed.
    EXPECT_EQ(names.size(), 119u);
}

// A plain value inside a record must be reported with the nested record's type, not the outer
// one's, preceded by the path to the value.
TEST(ExpectedTypeTexts, NameANestedRecordWithThePathThroughItsField)
{
    // Path steps are field names joined by dots, with list positions in brackets, as in
    // `config.rules[0]`. When the outer record is itself an array, its step is a position too, so
    // the spec in `["x", 1]` appears as `[1]`. That body is also one element short for
    // `CreateAgent`, but elements are checked as they are read, so the wrong type is reported
    // before the length.
    test::run({
        test::refuses<UpsertProvider>(R"({"config":"x"})",
            "config: invalid type: string \"x\", expected struct ProviderConfig at line 1 column 13"),
        test::refuses<GetUrl>(R"({"url":"u","file":"f","parts":[1]})",
            "parts[0]: invalid type: integer `1`, expected struct GetPart at line 1 column 32"),
        test::refuses<MediaBody>(R"({"config":{"cloud":{"image":7}}})",
            "config.cloud.image: invalid type: integer `7`, expected struct CloudMedia at line 1 column 29"),
        test::refuses<PhoneBody>(R"({"config":{"rules":[null]}})",
            "config.rules[0]: invalid type: null, expected struct PhoneRule at line 1 column 24"),
        test::refuses<CreateAgent>(
            R"(["x", 1])", "[1]: invalid type: integer `1`, expected struct AgentSpec at line 1 column 7"),
        test::refuses<loadfile::LoadReq>(R"({"what":"w","path":"p","files":[true]})",
            "files[0]: invalid type: boolean `true`, expected struct LibFile at line 1 column 36"),
    });
}

} // namespace
} // namespace qlm::bodies
