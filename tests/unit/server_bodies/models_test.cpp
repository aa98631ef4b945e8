#include "server/bodies/local.hpp"
#include "server/bodies/models.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

TEST(LocalModelBodies, DecodeWithTheirDefaultsAndRefusals)
{
    GetUrl bare {"https://huggingface.co/o/n/resolve/main/m.gguf", "m.gguf", 0, "", std::nullopt, {}};
    test::run({
        decodes(R"({"file":"m.gguf"})", LocalFile {"m.gguf"}),
        decodes(R"(["m.gguf"])", LocalFile {"m.gguf"}),
        refuses<LocalFile>("{}", "missing field `file` at line 1 column 2"),
        refuses<LocalFile>(
            "[]", "invalid length 0, expected struct LocalFile with 1 element at line 1 column 2"),
        refuses<LocalGet>("{}", "missing field `id` at line 1 column 2"),
        refuses<DlKey>("{}", "missing field `key` at line 1 column 2"),
        refuses<LocalImport>("{}", "missing field `path` at line 1 column 2"),
        decodes(R"({"id":"qwen3-8b"})", LocalGet {"qwen3-8b"}),

        decodes(
            R"({"url":"https://huggingface.co/o/n/resolve/main/m.gguf","file":"m.gguf","name":"x"})", bare),
        decodes(R"(["https://huggingface.co/o/n/resolve/main/m.gguf", "m.gguf"])", bare),
        decodes(R"({"url":"u","file":"f","mmproj_url":null,"size_bytes":18446744073709551615})",
            GetUrl {"u", "f", 18446744073709551615u, "", std::nullopt, {}}),
        decodes(
            R"({"url":"u","file":"f","repo":"o/n","parts":[{"url":"u1","file":"f1","x":1},["u2","f2",9]]})",
            GetUrl {"u", "f", 0, "o/n", std::nullopt, {{"u1", "f1", 0}, {"u2", "f2", 9}}}),
        refuses<GetUrl>(R"({"url":"u"})", "missing field `file` at line 1 column 11"),
        refuses<GetUrl>(R"({"file":"f"})", "missing field `url` at line 1 column 12"),
        refuses<GetUrl>(
            R"(["u"])", "invalid length 1, expected struct GetUrl with 6 elements at line 1 column 5"),
        refuses<GetUrl>("[]", "invalid length 0, expected struct GetUrl with 6 elements at line 1 column 2"),
        refuses<GetUrl>(R"({"url":"u","file":"f","repo":null})",
            "repo: invalid type: null, expected a string at line 1 column 33"),
        refuses<GetUrl>(R"({"url":"u","file":"f","parts":null})",
            "parts: invalid type: null, expected a sequence at line 1 column 34"),
        refuses<GetUrl>(R"({"url":"u","file":"f","size_bytes":null})",
            "size_bytes: invalid type: null, expected u64 at line 1 column 39"),
        refuses<GetUrl>(R"({"url":"u","file":"f","size_bytes":-1})",
            "size_bytes: invalid value: integer `-1`, expected u64 at line 1 column 37"),
        refuses<GetUrl>(R"({"url":"u","file":"f","size_bytes":1e3})",
            "size_bytes: invalid type: floating point `1000.0`, expected u64 at line 1 column 38"),
        refuses<GetUrl>(R"({"url":"u","file":"f","size_bytes":18446744073709551616})",
            "size_bytes: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 "
            "column 55"),
        refuses<GetUrl>(R"({"url":"u","file":"f","size_bytes":"123"})",
            "size_bytes: invalid type: string \"123\", expected u64 at line 1 column 40"),
        refuses<GetUrl>(R"({"url":"u","file":"f","parts":[{"url":"u1"}]})",
            "parts[0]: missing field `file` at line 1 column 43"),
        refuses<GetUrl>(R"({"url":"u","file":"f","mmproj_url":null,"mmproj_url":"m"})",
            "duplicate field `mmproj_url` at line 1 column 52"),
        refuses<GetPart>(
            "[]", "invalid length 0, expected struct GetPart with 3 elements at line 1 column 2"),
        refuses<GetPart>(
            R"(["u"])", "invalid length 1, expected struct GetPart with 3 elements at line 1 column 5"),
    });
}

TEST(ModelBodies, DecodeWithTheirDefaultsAndRefusals)
{
    test::run({
        decodes(R"({"model":"llama3:8b"})", ModelRefBody {std::nullopt, "llama3:8b"}),
        decodes(R"({"provider":null,"model":"llama3:8b"})", ModelRefBody {std::nullopt, "llama3:8b"}),
        decodes(R"([null, "llama3:8b"])", ModelRefBody {std::nullopt, "llama3:8b"}),
        refuses<ModelRefBody>(R"({"provider":"ollama"})", "missing field `model` at line 1 column 21"),
        refuses<ModelRefBody>(R"(["llama3"])",
            "invalid length 1, expected struct ModelRefBody with 2 elements at line 1 column 10"),

        decodes(R"({"name":"n","path":"~/m.gguf","provider":"x"})", ImportBody {"n", "~/m.gguf", {}, {}, {}}),
        decodes(R"(["n", "p", "t", "s"])", ImportBody {"n", "p", "t", "s", {}}),
        decodes(R"(["n", "p", null, null, [["temperature", "0.7"], ["stop", "a"], ["stop", "a"]]])",
            ImportBody {"n", "p", {}, {}, {{"temperature", "0.7"}, {"stop", "a"}, {"stop", "a"}}}),
        refuses<ImportBody>(R"({"name":"n"})", "missing field `path` at line 1 column 12"),
        refuses<ImportBody>("{}", "missing field `name` at line 1 column 2"),
        refuses<ImportBody>(R"(["n", "p", "t"])",
            "invalid length 3, expected struct ImportBody with 5 elements at line 1 column 15"),
        refuses<ImportBody>(R"(["n", "p"])",
            "invalid length 2, expected struct ImportBody with 5 elements at line 1 column 10"),
        refuses<ImportBody>(R"({"name":"n","path":"p","params":[["num_ctx", 4096]]})",
            "params[0][1]: invalid type: integer `4096`, expected a string at line 1 column 49"),
        refuses<ImportBody>(R"({"name":"n","path":"p","params":[["a","b"],["num_ctx"]]})",
            "params[1]: invalid length 1, expected a tuple of size 2 at line 1 column 54"),
        refuses<ImportBody>(R"({"name":"n","path":"p","params":[[]]})",
            "params[0]: invalid length 0, expected a tuple of size 2 at line 1 column 35"),
        refuses<ImportBody>(R"({"name":"n","path":"p","params":null})",
            "params: invalid type: null, expected a sequence at line 1 column 36"),
        refuses<ImportBody>(R"({"name":"n","path":"p","params":{"a":"b"}})",
            "params: invalid type: map, expected a sequence at line 1 column 32"),
        refuses<ImportBody>(R"({"name":"n","path":"p","params":["ab"]})",
            "params[0]: invalid type: string \"ab\", expected a tuple of size 2 at line 1 column 37"),
        refuses<ImportBody>(R"({"name":"n","path":"p","params":[["a","b","c"]]})",
            "params[0]: trailing characters at line 1 column 43"),
        refuses<ImportBody>(R"({"name":"n","path":"p","template":null,"template":"t"})",
            "duplicate field `template` at line 1 column 49"),

        decodes(R"({"base_model":"llama3","new_name":"mine","template":"{{ .Prompt }}"})",
            DeriveBody {"llama3", "mine", "{{ .Prompt }}", {}, {}}),
        refuses<DeriveBody>(R"({"base_model":"llama3"})", "missing field `new_name` at line 1 column 23"),

        decodes(R"({"dir":"~/models"})", FindBody {"~/models"}),
        refuses<FindBody>("{}", "missing field `dir` at line 1 column 2"),
        refuses<FindBody>(
            "[]", "invalid length 0, expected struct FindBody with 1 element at line 1 column 2"),
    });
}

} // namespace
} // namespace qlm::bodies
