#include "server/bodies/media.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

TEST(MediaBodies, DecodeWithTheirDefaultsAndRefusals)
{
    config::MediaConfig media;
    config::MediaConfig comfy;
    comfy.comfy_url = "http://127.0.0.1:8188";
    config::SpeechConfig whisper;
    whisper.stt_kind = "whisper";
    test::run({
        decodes(R"({"component":"engine"})", RuntimeInstall {"engine", {}, false}),
        decodes(R"(["engine", ["media", "speaking"], true])",
            RuntimeInstall {"engine", {"media", "speaking"}, true}),
        refuses<RuntimeInstall>(R"({"component":"engine","parts":null})",
            "parts: invalid type: null, expected a sequence at line 1 column 34"),
        refuses<RuntimeInstall>(
            "[]", "invalid length 0, expected struct RuntimeInstall with 3 elements at line 1 column 2"),
        refuses<RuntimeInstall>("{}", "missing field `component` at line 1 column 2"),

        decodes(R"({"repo":"maker/model","kind":"image"})", CustomAdd {"maker/model", "image"}),
        refuses<CustomAdd>(R"(["maker/model"])",
            "invalid length 1, expected struct CustomAdd with 2 elements at line 1 column 15"),
        refuses<MediaRemove>(
            R"({"repo":5})", "repo: invalid type: integer `5`, expected a string at line 1 column 9"),
        refuses<MediaRemove>(
            "[]", "invalid length 0, expected struct MediaRemove with 1 element at line 1 column 2"),
        refuses<CustomDel>(
            "[]", "invalid length 0, expected struct CustomDel with 1 element at line 1 column 2"),
        decodes(R"(["local/mine"])", CustomDel {"local/mine"}),

        decodes(R"({"kind":"image"})", CloudBody {"image", "", "", "", {}, false}),
        decodes(R"(["image"])", CloudBody {"image", "", "", "", {}, false}),
        decodes(R"(["video", "fal", "", "m", "k", true])", CloudBody {"video", "fal", "", "m", {"k"}, true}),
        refuses<CloudBody>("{}", "missing field `kind` at line 1 column 2"),
        refuses<CloudBody>(
            "[]", "invalid length 0, expected struct CloudBody with 6 elements at line 1 column 2"),
        refuses<CloudBody>(R"({"kind":"image","choose":"yes"})",
            "choose: invalid type: string \"yes\", expected a boolean at line 1 column 30"),

        decodes(R"({"kind":"music","service":"fal","choose":true})", CloudKind {"music"}),
        refuses<CloudKind>("{}", "missing field `kind` at line 1 column 2"),
        decodes(R"({"path":"~/models/sdxl"})", LocalInspect {"~/models/sdxl"}),
        refuses<LocalInspect>(
            "[]", "invalid length 0, expected struct LocalInspect with 1 element at line 1 column 2"),

        decodes(R"({"path":"/m"})", LocalAdd {"/m", "", ""}),
        decodes(R"(["/m", "video"])", LocalAdd {"/m", "video", ""}),
        refuses<LocalAdd>(
            "[]", "invalid length 0, expected struct LocalAdd with 3 elements at line 1 column 2"),

        decodes(R"({"kind":"speaking","model":""})", EngineDl {"speaking", ""}),
        refuses<EngineDl>(R"({"kind":"hearing"})", "missing field `model` at line 1 column 18"),
        refuses<EngineDl>("{}", "missing field `kind` at line 1 column 2"),

        decodes(R"({"config":{}})", MediaBody {media, std::nullopt}),
        decodes("[[], null]", MediaBody {media, std::nullopt}),
        decodes(R"({"config":{"comfy_url":"http://127.0.0.1:8188"},"images_key":"  "})",
            MediaBody {comfy, SecretText {"  "}}),
        refuses<MediaBody>(R"({"images_key":"k"})", "missing field `config` at line 1 column 18"),
        refuses<MediaBody>(
            R"([{}])", "invalid length 1, expected struct MediaBody with 2 elements at line 1 column 4"),
        refuses<MediaBody>(R"({"config":"x"})",
            "config: invalid type: string \"x\", expected struct MediaConfig at line 1 column 13"),
        refuses<MediaBody>(R"({"config":{"custom":[{"repo":"r"}]}})",
            "config.custom[0]: missing field `kind` at line 1 column 33"),

        decodes(R"({"config":{"stt_kind":"whisper"}})", SpeechBody {whisper, std::nullopt, std::nullopt}),
        decodes(R"([{}, null, "  "])", SpeechBody {{}, std::nullopt, SecretText {"  "}}),
        refuses<SpeechBody>(R"([{}, null])",
            "invalid length 2, expected struct SpeechBody with 3 elements at line 1 column 10"),
        refuses<SpeechBody>(R"({"config":null})",
            "config: invalid type: null, expected struct SpeechConfig at line 1 column 14"),

        decodes(R"({"text":"hello"})", SpeakBody {"hello", std::nullopt, std::nullopt}),
        decodes(R"(["hello", null])", SpeakBody {"hello", std::nullopt, std::nullopt}),
        decodes(R"(["hello", "writer", "alto"])", SpeakBody {"hello", "writer", "alto"}),
        refuses<SpeakBody>(
            R"(["hello"])", "invalid length 1, expected struct SpeakBody with 3 elements at line 1 column 9"),
        refuses<SpeakBody>("{}", "missing field `text` at line 1 column 2"),
    });
}

} // namespace
} // namespace qlm::bodies
