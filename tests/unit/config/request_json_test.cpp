// The bodies of POST /api/load-file and POST /api/training/start, and the request as job.json
// keeps it.

#include "core/config/load_request.hpp"
#include "core/config/training_records.hpp"

#include "core/json/json.hpp"
#include "tests/unit/config/read_cases.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qlm::config {
namespace {

// Flattens a request to what|path|id|repo|files|parts so that one text can be compared. The bars
// are written even around empty fields, so a request with only what and path reads "uv|/u||||" and
// a value in the wrong field is noticed. Each file is written as name:size and a comma, each part
// as its name and a comma.
std::string load_text(loadfile::LoadReq const& req)
{
    std::string out = req.what + "|" + req.path + "|" + req.id + "|" + req.repo + "|";
    for (auto const& file : req.files)
        out += file.file + ":" + std::to_string(file.size_bytes) + ",";
    out += "|";
    for (auto const& part : req.parts)
        out += part + ",";
    return out;
}

// The size is always shown, so a file given without one reads "a:0".
std::string lib_text(loadfile::LibFile const& file)
{
    return file.file + ":" + std::to_string(file.size_bytes);
}

// The pretty writer fills a string through json::PrettyWriter; this wraps the two steps so that a
// test gets the text back directly.
std::string request_text(training::TrainRequest const& request)
{
    std::string out;
    json::PrettyWriter writer(out);
    training::train_request_to_pretty_json(request, writer);
    return out;
}

TEST(RequestJson, ReadsEveryForm)
{
    // load_text and lib_text already return text, which the table compares as it is. The training
    // writer returns a json::Value, which goes through json::to_string and therefore has sorted
    // keys.
    auto const load = test::reads(loadfile::load_req_from_json, load_text);
    auto const lib = test::reads(loadfile::lib_file_from_json, lib_text);
    auto const train = test::reads(training::train_request_from_json, training::train_request_to_value);
    // Required fields come first in the array forms: two for a load request, one for a file, three
    // for a training request. A file inside a request may itself be an array, so ["y.json"] gives
    // y.json with size 0. Sizes use the full unsigned 64-bit range. In a training request, unset
    // numbers and quant are written as null, which is not the same as rank 0 or an empty quant.
    // Epochs 2 comes back as 2.0 because it is a floating-point field. The name "!!" passes, since
    // reading does not judge names.
    test::ReadCase const cases[] = {
        {"load: what and path", load, R"({"what": "model-file", "path": "~/m.gguf", "later": {"x": [null]}})",
            "model-file|~/m.gguf||||"},
        {"load: library model", load,
            R"({"what": "library-model", "path": "/c", "repo": "a/b", "files": [{"file": "x.gguf", "size_bytes": 18446744073709551615}, ["y.json"]], "parts": ["torch"]})",
            "library-model|/c||a/b|x.gguf:18446744073709551615,y.json:0,|torch,"},
        {"load: array of two", load, R"(["uv", "/u"])", "uv|/u||||"},
        {"load: array of one", load, R"(["uv"])",
            "error: invalid length 1, expected struct LoadReq with 6 elements at line 1 column 6"},
        {"load: no path", load, R"({"what": "uv"})", "error: missing field `path` at line 1 column 14"},
        {"load: id null", load, R"({"what": "hearing", "path": "/h", "id": null})",
            "error: invalid type: null, expected a string at line 1 column 44"},
        {"load: seven elements", load, R"(["uv", "/u", "", "", [], [], 1])",
            "error: trailing characters at line 1 column 30"},
        {"lib: no size", lib, R"({"file": "a"})", "a:0"},
        {"lib: one element", lib, R"(["a"])", "a:0"},
        {"lib: empty array", lib, "[]",
            "error: invalid length 0, expected struct LibFile with 2 elements at line 1 column 2"},
        {"lib: size -1", lib, R"({"file": "a", "size_bytes": -1})",
            "error: invalid value: integer `-1`, expected u64 at line 1 column 30"},
        {"lib: size 1.5", lib, R"({"file": "a", "size_bytes": 1.5})",
            "error: invalid type: floating point `1.5`, expected u64 at line 1 column 31"},
        {"lib: no file", lib, R"({"size_bytes": 1})", "error: missing field `file` at line 1 column 17"},
        {"train: three required", train, R"({"name": "m", "start_file": "s.gguf", "dataset": "d"})",
            R"({"adapter_only":false,"dataset":"d","epochs":null,"keep_adapter":false,"lr":null,"name":"m","quant":null,"rank":null,"start_file":"s.gguf"})"},
        {"train: array of three", train, R"(["m", "s.gguf", "d"])",
            R"({"adapter_only":false,"dataset":"d","epochs":null,"keep_adapter":false,"lr":null,"name":"m","quant":null,"rank":null,"start_file":"s.gguf"})"},
        {"train: settings", train,
            R"({"name": "!!", "start_file": "s", "dataset": "d", "epochs": 2, "lr": 0.0002, "rank": 0, "quant": "", "keep_adapter": true, "adapter_only": true})",
            R"({"adapter_only":true,"dataset":"d","epochs":2.0,"keep_adapter":true,"lr":0.0002,"name":"!!","quant":"","rank":0,"start_file":"s"})"},
        {"train: quant null", train, R"({"name": "m", "start_file": "s", "dataset": "d", "quant": null})",
            R"({"adapter_only":false,"dataset":"d","epochs":null,"keep_adapter":false,"lr":null,"name":"m","quant":null,"rank":null,"start_file":"s"})"},
        {"train: keep_adapter null", train,
            R"({"name": "m", "start_file": "s", "dataset": "d", "keep_adapter": null})",
            "error: invalid type: null, expected a boolean at line 1 column 69"},
        {"train: rank 8.5", train, R"({"name": "m", "start_file": "s", "dataset": "d", "rank": 8.5})",
            "error: invalid type: floating point `8.5`, expected u32 at line 1 column 60"},
        {"train: no dataset", train, R"({"name": "m", "start_file": "s"})",
            "error: missing field `dataset` at line 1 column 32"},
        {"train: key twice", train, R"({"name": "m", "name": "m"})",
            "error: duplicate field `name` at line 1 column 20"},
        {"train: ten elements", train, R"(["m", "s", "d", null, null, null, null, false, false, 1])",
            "error: trailing characters at line 1 column 55"},
    };
    test::run_read_cases(cases);
}

TEST(RequestJson, TheRequestOfJobJson)
{
    // By position: name, start file, dataset, epochs, lr, rank, quant, keep_adapter and
    // adapter_only. The infinite lr is there because a double can hold it and JSON cannot.
    training::TrainRequest request {
        "m", "s.gguf", "d", 2.0, std::numeric_limits<double>::infinity(), 16u, "Q4_K_M", true, false};
    // The infinite rate is written as null, the same as one that was never set, so the file stays
    // valid JSON but the difference is lost. Epochs keep their decimal point, and the keys follow
    // declared order, unlike the sorted ones of train_request_to_value.
    EXPECT_EQ(request_text(request),
        "{\n"
        "  \"name\": \"m\",\n"
        "  \"start_file\": \"s.gguf\",\n"
        "  \"dataset\": \"d\",\n"
        "  \"epochs\": 2.0,\n"
        "  \"lr\": null,\n"
        "  \"rank\": 16,\n"
        "  \"quant\": \"Q4_K_M\",\n"
        "  \"keep_adapter\": true,\n"
        "  \"adapter_only\": false\n"
        "}");
}

} // namespace
} // namespace qlm::config
