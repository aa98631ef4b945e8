/*
 * Builds the engine's Python environment and fills it with packages through uv, from the internet
 * or from a folder of wheels. The outer entry, install_engine_from_wheels, holds one lock while it
 * makes sure uv exists, sets a marker file, runs install_engine_env and clears the marker. The
 * inner step creates the environment when its Python is absent, then runs one pip install for each
 * part still to do. Progress lives on disk in the engine folder: PARTS grows after each new part,
 * while VERSION and RECIPE come last, so a run cut short can be repeated and passes over the
 * recorded parts.
 */
#include "core/runtime/runtime.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/process/process.hpp"
#include "core/runtime/install_steps.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;

// The output is one line: the word torch, its version, then cuda or cpu. A failed import prints
// nothing to standard output, so the recorded text is then empty.
constexpr char PROBE[]
    = "import torch,sys;print('torch',torch.__version__,'cuda' if torch.cuda.is_available() else 'cpu')";
// engine_recipe reads this back as a number, so it must stay a plain unsigned 32-bit decimal;
// other text would read as 1.
constexpr char RECIPE[] = "2";

// Two engine installs into one folder would trip over each other's packages.
std::mutex& engine_install_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Points into the static table, so the result stays valid for the whole run; null for a key the
// table does not have.
EnginePart const* part_of(std::string_view key)
{
    for (auto const& part : engine_part_table())
        if (part.key == key)
            return &part;
    return nullptr;
}

bool contains(std::vector<std::string> const& list, std::string_view key)
{
    return std::find(list.begin(), list.end(), key) != list.end();
}

// base first, then the parts asked for, then with upgrade every installed part not named yet.
std::vector<std::string> work_list(EngineRequest const& request, std::vector<std::string> const& installed)
{
    // With parts media and base, installed base and hearing, and upgrade set, the list becomes
    // base, media, hearing. The contains test also drops a part that was asked for twice.
    std::vector<std::string> work {"base"};
    for (auto const& key : request.parts)
        if (!contains(work, key))
            work.push_back(key);
    if (request.upgrade)
        for (auto const& key : installed)
            if (!contains(work, key))
                work.push_back(key);
    return work;
}

// Builds one uv command line for one part: the options first, the package names last.
std::vector<std::string> pip_arguments(
    EngineRequest const& request, EnginePart const& part, stdfs::path const& python)
{
    std::vector<std::string> args {"pip", "install", "--python", python.string()};
    bool const base = part.key == "base";
    // A folder wins over the gpu choice: --no-index keeps uv off every package index, so the
    // wheels in the folder decide which torch build is installed. The processor index is given for
    // base alone, the part that names torch.
    if (request.folder)
        args.insert(args.end(), {"--no-index", "--find-links", request.folder->string()});
    else if (base && !request.gpu)
        args.insert(args.end(), {"--index", base_address(Base::Torch)});
    if (request.upgrade) {
        // Reinstalling torch replaces it even when the present version already meets the request,
        // which lets a processor build give way to a gpu one. The other parts take --upgrade
        // instead.
        if (base)
            args.insert(args.end(), {"--reinstall-package", "torch"});
        else
            args.push_back("--upgrade");
    }
    if (part.key == "training" && request.gpu)
        args.push_back("bitsandbytes");
    args.insert(args.end(), part.packages.begin(), part.packages.end());
    return args;
}

// The exit status is not looked at: whatever reached standard output is returned, and an empty
// string when the run itself fails. A probe that goes wrong therefore does not fail the install.
std::string probe(stdfs::path const& python)
{
    ProcessOptions options;
    options.program = python.string();
    options.args = {"-c", PROBE};
    auto ran = Process::run(std::move(options), {.time_limit = std::chrono::minutes(10)});
    return ran ? std::string(text::trim(text::to_valid_utf8(ran->stdout_bytes))) : std::string();
}

// One key to a line without a closing newline, the form engine_parts reads back: base and media
// give "base\nmedia".
std::string joined(std::vector<std::string> const& keys)
{
    std::string text;
    for (auto const& key : keys)
        text += (text.empty() ? "" : "\n") + key;
    return text;
}

// The folder's first uv wheel for this computer; none when it cannot be listed or has none.
std::optional<stdfs::path> uv_wheel_in(stdfs::path const& folder)
{
    std::error_code code;
    // The error code form is used so that an unreadable folder ends the loop instead of throwing.
    // Listing order is not defined, so among several fitting wheels any one may come first.
    for (stdfs::directory_iterator it(folder, code); !code && it != stdfs::directory_iterator();
         it.increment(code))
        if (uv_wheel_version(it->path()))
            return it->path();
    return std::nullopt;
}

// Goes by the file name's ending alone, and an unreadable folder gives the same false as one
// without wheels.
bool holds_wheels(stdfs::path const& folder)
{
    std::error_code code;
    for (stdfs::directory_iterator it(folder, code); !code && it != stdfs::directory_iterator();
         it.increment(code))
        if (it->path().filename().string().ends_with(".whl"))
            return true;
    return false;
}

} // namespace

// The keys are what PARTS stores, so a renamed key would make part_of skip the parts recorded
// under the old one. Some packages stand under more than one part, such as accelerate in media and
// training, because either can be installed without the other.
std::vector<EnginePart> const& engine_part_table()
{
    static std::vector<EnginePart> const parts {
        {"base", "core",
            {"torch", "transformers", "numpy", "safetensors", "sentencepiece", "protobuf",
                "huggingface_hub"}},
        {"media", "images, video and music",
            {"diffusers", "transformers", "accelerate", "imageio", "imageio-ffmpeg", "pillow", "scipy"}},
        {"hearing", "hearing (speech to text)", {"faster-whisper"}},
        {"training", "training", {"peft", "trl", "datasets", "accelerate", "gguf", "sentencepiece"}},
        {"speaking", "speaking (text to speech)", {"kokoro-onnx", "soundfile"}},
    };
    return parts;
}

std::string engine_part_label(std::string_view key)
{
    for (auto const& part : engine_part_table())
        if (part.key == key)
            return std::string(part.label);
    return std::string(key);
}

// Takes no lock itself; install_engine_from_wheels holds the mutex around it. The first failing
// step returns its error, and what earlier steps put on disk stays.
Result<> install_engine_env(
    EngineRequest const& request, stdfs::path const& uv, ChannelSender<json::Value> const& events)
{
    auto const& root = request.data_root;
    auto const runtime = runtime_dir(root);
    auto const python = engine_python(root);
    auto const engine = engine_dir(root).string();
    // The interpreter's presence decides: an existing environment is kept and only its packages
    // change, also on an upgrade.
    if (!entry_exists(python)) {
        send_step(events, "Setting up the engine's Python");
        if (request.folder) {
            // The environment is built on this unpacked Python and goes on using it, so
            // runtime/python has to stay in place afterwards.
            auto standalone = QLM_TRY(install_python_from_folder(root, *request.folder));
            QLM_TRY(run_uv(
                uv, {"venv", "--python", standalone.string(), engine}, runtime, "Environment", events));
        } else {
            QLM_TRY(run_uv(uv, {"python", "install", "3.12"}, runtime, "Python", events));
            QLM_TRY(run_uv(uv, {"venv", "--python", "3.12", engine}, runtime, "Environment", events));
        }
    }
    auto const installed = engine_parts(root);
    // The list read at the start decides what to skip, while this copy grows with each new part
    // and is what gets written.
    auto recorded = installed;
    for (auto const& key : work_list(request, installed)) {
        auto const* part = part_of(key);
        // An unknown key is passed over without an error. With base on record and media asked for
        // without upgrade, base is skipped and only media is installed.
        if (part == nullptr || (contains(installed, key) && !request.upgrade))
            continue;
        send_step(events,
            fmt::format("Installing the {} part of the engine (one time; a large download)", part->label));
        QLM_TRY(run_uv(uv, pip_arguments(request, *part, python), runtime, part->label, events));
        // Written after each part rather than once at the end: if base and media succeed and
        // training fails, PARTS still names the first two. An upgraded part is already listed and
        // adds no second line.
        if (!contains(recorded, key)) {
            recorded.push_back(key);
            QLM_TRY(fs::write_unshared_file(engine_dir(root) / "PARTS", joined(recorded)));
        }
    }
    // Reached only when no part failed, and also when all of them were skipped, so VERSION is
    // probed afresh on each successful run.
    QLM_TRY(fs::write_unshared_file(engine_dir(root) / "VERSION", probe(python)));
    return fs::write_unshared_file(engine_dir(root) / "RECIPE", RECIPE);
}

Result<> install_engine_from_wheels(EngineRequest const& request, ChannelSender<json::Value> const& events)
{
    // Held until the function returns, so a second call waits here and then sees the uv and the
    // PARTS that the first one left.
    std::lock_guard serial(engine_install_mutex());
    auto const& root = request.data_root;
    auto const uv = uv_program(root, "uv");
    if (!entry_exists(uv)) {
        if (request.folder) {
            auto wheel = uv_wheel_in(*request.folder);
            if (!wheel)
                return fail("uv is not installed here and the folder has no uv package for this computer.",
                    ErrorKind::NotFound);
            QLM_TRY(install_uv_archive(root, *wheel, events));
        } else {
            QLM_TRY(download_uv(root, events));
        }
    }
    // Tested before the marker is written and before any environment is made, so a wrong folder
    // leaves neither behind.
    if (request.folder && !holds_wheels(*request.folder))
        return fail("That folder holds no engine packages (.whl files).", ErrorKind::NotFound);
    auto const marker = runtime_dir(root) / "engine.installing";
    // The marker only shows the install as under way; the install does not need it.
    (void)fs::write_unshared_file(marker, "");
    // The result is kept instead of returned at once so that the marker goes away after a failure
    // too; parts_status would otherwise go on reporting the engine as downloading.
    auto installed = install_engine_env(request, uv, events);
    remove_tree(marker);
    QLM_TRY(std::move(installed));
    send_finished(events, "Engine ready");
    return {};
}

} // namespace qlm::runtime
