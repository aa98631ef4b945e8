#include "server/bodies/bodies.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

// Every field given, once as an object and once as the array of the same values in declaration
// order: both forms must read the same record, and not the record of no body at all.
template <typename T>
test::Case same(std::string object, std::string array)
{
    return {object, [array = std::move(array)](std::string_view text) {
                auto by_key = test::decode<T>(text);
                auto by_position = test::decode<T>(array);
                ASSERT_TRUE(by_key.has_value()) << by_key.error().detail();
                ASSERT_TRUE(by_position.has_value()) << by_position.error().detail();
                EXPECT_TRUE(*by_key == *by_position) << array;
                EXPECT_FALSE(*by_key == T {});
            }};
}

TEST(BodyForms, ObjectAndArrayReadTheSameRecord)
{
    test::run({
        // Chat.
        same<SendBody>(R"({"agent":"w","attachments":["a"],"text":"t"})", R"(["t",["a"],"w"])"),
        same<CreateSession>(R"({"title":"T","model":"m","project":"p","agent":"a"})", R"(["a","p","m","T"])"),
        same<SwitchModel>(R"({"model":"a/b"})", R"(["a/b"])"),
        same<TitleBody>(R"({"title":"T"})", R"(["T"])"),
        same<MoveBody>(R"({"project":"p","agent":"a"})", R"(["a","p"])"),
        same<Participants>(R"({"agents":["a","b"]})", R"([["a","b"]])"),
        same<FilesOn>(R"({"where":"origin"})", R"(["origin"])"),
        same<InterviewBody>(R"({"on":true})", R"([true])"),
        same<SkillFromChat>(R"({"notes":"n","shared":true,"name":"s"})", R"(["s",true,"n"])"),
        // Agents, projects and teams.
        same<CreateAgent>(R"({"prompt":"p","spec":{"name":"N"},"slug":"s"})", R"(["s",{"name":"N"},"p"])"),
        same<CreateProject>(R"({"instructions":"i","default_model":"m","description":"d","name":"n"})",
            R"(["n","d","m","i"])"),
        same<ProjectDelete>(R"({"keep":{"c":true}})", R"([{"c":true}])"),
        same<FoldersSet>(R"({"folders":["/a"]})", R"([["/a"]])"),
        same<ScanBody>(R"({"root":"/r"})", R"(["/r"])"),
        same<ImportTeamBody>(R"({"default_model":"m","triggers":false,"slugs":["a"],"root":"/r"})",
            R"(["/r",["a"],false,"m"])"),
        // Training.
        same<DatasetBody>(R"({"include_system":false,"sessions":["s"],"agent":"a","name":"n"})",
            R"(["n","a",["s"],false])"),
        same<DatasetImportBody>(R"({"source":"/s","name":"n"})", R"(["n","/s"])"),
        same<MergeBody>(R"({"parts":["a"],"name":"n"})", R"(["n",["a"]])"),
        same<CheckBody>(R"({"epochs":2.5,"lessons":3,"start_file":"f"})", R"(["f",3,2.5])"),
        same<StopBody>(R"({"name":"n"})", R"(["n"])"),
        // Shared chats.
        same<SharedFrom>(R"({"history":true,"people":["p"],"session":"s"})", R"(["s",["p"],true])"),
        same<SharedAdd>(R"({"history":true,"people":["p"],"chat":"c"})", R"(["c",["p"],true])"),
        same<SharedSend>(R"({"agent":"a","text":"t","chat":"c"})", R"(["c","t","a"])"),
        same<SharedRemove>(R"({"account":"a","chat":"c"})", R"(["c","a"])"),
        same<SharedRelease>(R"({"text":"t","send":true,"id":"i","chat":"c"})", R"(["c","i",true,"t"])"),
        same<SharedDelete>(R"({"for_all":true,"seq":4,"chat":"c"})", R"(["c",4,true])"),
        same<SharedFullSend>(R"({"on":true,"chat":"c"})", R"(["c",true])"),
        // People.
        same<PeopleTo>(R"({"email":"e","to":"t"})", R"(["t","e"])"),
        same<PeopleAnswer>(R"({"accept":true,"account":"a"})", R"(["a",true])"),
        same<PeopleRemove>(R"({"email":"e","account":"a"})", R"(["a","e"])"),
        same<PeopleHandle>(R"({"handle":"h"})", R"(["h"])"),
        same<PeopleVerify>(R"({"code":"1","account":"a"})", R"(["a","1"])"),
        // Sign-in and account.
        same<SignupBody>(
            R"({"invite":"i","terms":"t","device":"d","share_chats":false,"password":"p","email":"e","name":"n","email_code":"c"})",
            R"(["c","n","e","p",false,"d","t","i"])"),
        same<SignupCodeBody>(R"({"invite":"i","email":"e"})", R"(["e","i"])"),
        same<LoginBody>(R"({"device":"d","password":"p","email":"e"})", R"(["e","p","d"])"),
        same<LoginCodeBody>(
            R"({"device":"d","password":"p","code":"c","pending":"q"})", R"(["q","c","p","d"])"),
        same<TotpBody>(R"({"code":"c","password":"p"})", R"(["p","c"])"),
        same<ResetReq>(R"({"email":"e"})", R"(["e"])"),
        same<ResetBody>(R"({"password":"p","code":"c","email":"e"})", R"(["e","c","p"])"),
        same<Unlock>(R"({"password":"p"})", R"(["p"])"),
        same<DeleteBody>(R"({"password":"p"})", R"(["p"])"),
        same<LocalBody>(R"({"backup":true,"report_errors":false,"name":"n"})", R"(["n",false,true])"),
        same<LogLine>(R"({"line":"l"})", R"(["l"])"),
        // Devices, approval, reports and nodes.
        same<DeviceRename>(R"({"name":"n","node_id":"i"})", R"(["i","n"])"),
        same<NodeForget>(R"({"node_id":"i"})", R"(["i"])"),
        same<DeviceId>(R"({"node_id":"i"})", R"(["i"])"),
        same<LocalRestoreBody>(R"({"file":"f"})", R"(["f"])"),
        same<ReportBody>(R"({"text":"t"})", R"(["t"])"),
        same<SupportBody>(R"({"page":"g","audio":"a","picture":"p","text":"t"})", R"(["t","p","a","g"])"),
        same<OnOff>(R"({"on":true})", R"([true])"),
        same<Decide>(R"({"number":42,"approve":true,"id":"i"})", R"(["i",true,42])"),
        same<Code>(R"({"code":"c"})", R"(["c"])"),
        same<PeerBody>(R"({"addresses":["a"],"name":"n"})", R"(["n",["a"]])"),
        same<OpenUrl>(R"({"url":"u"})", R"(["u"])"),
        same<StorageClear>(R"({"leftover":"l","dir":"tmp"})", R"(["tmp","l"])"),
        // Media, speech and runtime.
        same<RuntimeInstall>(
            R"({"upgrade":true,"parts":["media"],"component":"engine"})", R"(["engine",["media"],true])"),
        same<CustomAdd>(R"({"kind":"image","repo":"r"})", R"(["r","image"])"),
        same<MediaRemove>(R"({"repo":"r"})", R"(["r"])"),
        same<CloudBody>(R"({"choose":true,"key":"k","model":"m","url":"u","service":"fal","kind":"image"})",
            R"(["image","fal","u","m","k",true])"),
        same<CloudKind>(R"({"kind":"image"})", R"(["image"])"),
        same<LocalInspect>(R"({"path":"/p"})", R"(["/p"])"),
        same<LocalAdd>(R"({"label":"l","kind":"video","path":"/p"})", R"(["/p","video","l"])"),
        same<CustomDel>(R"({"repo":"r"})", R"(["r"])"),
        same<EngineDl>(R"({"model":"m","kind":"hearing"})", R"(["hearing","m"])"),
        same<MediaBody>(R"({"images_key":"k","config":{"share":false}})", R"([{"share":false},"k"])"),
        same<SpeechBody>(
            R"({"tts_key":"t","stt_key":"s","config":{"stt_kind":"k"}})", R"([{"stt_kind":"k"},"s","t"])"),
        same<SpeakBody>(R"({"voice":"v","agent":"a","text":"t"})", R"(["t","a","v"])"),
        // Local models and downloads.
        same<LocalGet>(R"({"id":"i"})", R"(["i"])"),
        same<LocalFile>(R"({"file":"f"})", R"(["f"])"),
        same<DlKey>(R"({"key":"k"})", R"(["k"])"),
        same<LocalImport>(R"({"path":"/p"})", R"(["/p"])"),
        same<GetPart>(R"({"size_bytes":9,"file":"f","url":"u"})", R"(["u","f",9])"),
        same<GetUrl>(
            R"({"parts":[{"url":"u1","file":"f1"}],"mmproj_url":"mm","repo":"o/n","size_bytes":5,"file":"f","url":"u"})",
            R"(["u","f",5,"o/n","mm",[["u1","f1"]]])"),
        // Model management.
        same<ModelRefBody>(R"({"model":"m","provider":"p"})", R"(["p","m"])"),
        same<ImportBody>(R"({"params":[["a","b"]],"system":"s","template":"t","path":"/p","name":"n"})",
            R"(["n","/p","t","s",[["a","b"]]])"),
        same<DeriveBody>(
            R"({"params":[["a","b"]],"system":"s","template":"t","new_name":"n","base_model":"b"})",
            R"(["b","n","t","s",[["a","b"]]])"),
        same<FindBody>(R"({"dir":"/d"})", R"(["/d"])"),
        // Phone, office and Google; calendars and e-mail.
        same<NotifyBody>(R"({"leave":true})", R"([true])"),
        same<OfficeBody>(
            R"({"clear_key":true,"key":"k","config":{"enabled":true}})", R"([{"enabled":true},"k",true])"),
        same<PhoneBody>(R"({"api_key":"k","config":{"enabled":true}})", R"([{"enabled":true},"k"])"),
        same<CallBody>(R"({"from":"+2","agent":"a","purpose":"p","to":"+1"})", R"(["+1","p","a","+2"])"),
        same<SmsBody>(R"({"from":"+2","text":"t","to":"+1"})", R"(["+1","t","+2"])"),
        same<GoogleCfgBody>(R"({"client_secret":"s","client_id":"i"})", R"(["i","s"])"),
        same<GoogleStartBody>(R"({"account":"a"})", R"(["a"])"),
        same<UpsertCalendar>(
            R"({"password":"p","account":{"url":"u"},"id":"c"})", R"(["c",{"url":"u"},"p"])"),
        same<UpsertEmail>(
            R"({"password":"p","account":{"address":"a","imap_host":"i","smtp_host":"s","user":"u","password":"x"},"id":"m"})",
            R"(["m",{"address":"a","imap_host":"i","smtp_host":"s","user":"u","password":"x"},"p"])"),
        // Settings, keys, sync and MCP servers; skills.
        same<SetSecret>(R"({"value":"v","name":"n"})", R"(["n","v"])"),
        same<UpsertProvider>(
            R"({"key":"k","config":{"kind":"ollama","base_url":"b","locality":"local"},"id":"o"})",
            R"(["o",{"kind":"ollama","base_url":"b","locality":"local"},"k"])"),
        same<DraftTest>(
            R"({"key":"k","config":{"kind":"ollama","base_url":"b","locality":"local"},"id":"o"})",
            R"(["o",["ollama","b","local"],"k"])"),
        same<DefaultModel>(R"({"model":"m"})", R"(["m"])"),
        same<DefaultsSet>(R"({"choices":["c"],"device":"d","all":["a"]})", R"([["a"],"d",["c"]])"),
        same<CreateKey>(R"({"label":"l"})", R"(["l"])"),
        same<ServerSettings>(
            R"({"require_auth":true,"compact_at":9,"port":80,"bind":"b"})", R"(["b",80,9,true])"),
        same<JoinBody>(R"({"code":"c"})", R"(["c"])"),
        same<SyncConfigBody>(
            R"({"node_name":"n","interval_secs":7,"relay_url":"r","enabled":true})", R"([true,"r",7,"n"])"),
        same<UpsertMcp>(
            R"({"config":{"kind":"http","url":"u"},"id":"i"})", R"(["i",[null,"http",null,[],{},"u"]])"),
        same<SkillSave>(R"({"agents":["a"],"body":"b","description":"d","name":"n","original":"o"})",
            R"(["o","n","d","b",["a"]])"),
        same<ImportFolder>(R"({"path":"/p"})", R"(["/p"])"),
    });
}

} // namespace
} // namespace qlm::bodies
