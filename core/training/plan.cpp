/*
 * Estimates whether this machine can train a given model and what that would take, and gathers the
 * state of the training page. A model's size in billions of parameters comes from the catalog or
 * is worked out from its file; plan_for weighs that size against graphics memory or main memory
 * and adds steps, minutes and smaller models to choose from. check_plan does this for one file,
 * overview for each installed one. The results are JSON values, and a refusal is a plan with "ok"
 * false and a reason, not an error.
 */
#include "core/training/training.hpp"

#include "core/engine/engine.hpp"
#include "core/local/local.hpp"
#include "core/local/machine.hpp"
#include "core/local/models.hpp"
#include "core/records/local_model.hpp"
#include "core/runtime/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace qlm::training {

namespace {

// In billions of parameters. It lies a little above the 1.5 named in the message, so a model of
// 1.54 billion still passes. plan_for and trainable_models share it and so agree on what a
// processor can take.
constexpr double PROCESSOR_LIMIT_B = 1.6;
constexpr std::uint64_t OVERVIEW_LESSONS = 100;

// An average that includes the overhead of a quantized format, matched by prefix so that Q4_K_M
// and Q4_0 both give 0.6. A type not listed, or an empty one when the file has no readable header,
// also counts as 0.6.
double bytes_per_parameter(std::string_view type)
{
    if (type.starts_with("Q4"))
        return 0.6;
    if (type.starts_with("Q5"))
        return 0.72;
    if (type.starts_with("Q6"))
        return 0.85;
    if (type.starts_with("Q8"))
        return 1.07;
    if (type == "BF16" || type == "F16")
        return 2.0;
    if (type == "F32")
        return 4.0;
    return 0.6;
}

bool has_nvidia(records::MachineInfo const& machine)
{
    return machine.gpu && machine.gpu->kind == "nvidia";
}

// Small books are repeated more often: 199 lessons give 3 passes, 200 give 2 and 2000 give 1.
double default_passes(std::uint64_t lessons)
{
    if (lessons < 200)
        return 3.0;
    if (lessons < 2000)
        return 2.0;
    return 1.0;
}

// A count cut to an unsigned integer, negative values giving 0.
std::uint64_t whole(double value)
{
    // The comparison is also false for NaN, so NaN gives 0 and does not reach the cast, where it
    // would be undefined.
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// JSON has no way to write NaN or infinity.
json::Value finite_or_null(double value)
{
    return std::isfinite(value) ? json::Value(value) : json::Value();
}

} // namespace

float model_size_billions(local::LocalState const& local, std::string_view file)
{
    // The catalog's figure is preferred, as the file size gives only an estimate.
    if (auto entry = local::catalog_entry_by_file(file))
        return entry->params_b;
    std::uint64_t size = 0;
    std::string type;
    // Only a plain name is joined to the models folder, so a name with a path in it cannot reach
    // another place. It keeps size 0 and gives 0 billion, as does a file whose size cannot be
    // read.
    if (is_plain_file_name(file)) {
        std::error_code error;
        auto const bytes = std::filesystem::file_size(local::models_dir(local) / file, error);
        size = error ? 0 : bytes;
        auto const meta = local::model_info(local, file);
        if (meta.header)
            type = meta.header->file_type;
    }
    // A Q4 file of 4.2 billion bytes gives 4.2 / 0.6 = 7 billion parameters.
    return static_cast<float>(static_cast<double>(size) / bytes_per_parameter(type) / 1'000'000'000.0);
}

json::Value plan_for(records::MachineInfo const& machine, std::string_view name, double billions,
    std::uint64_t lessons, std::optional<double> epochs)
{
    double const passes = epochs.value_or(default_passes(lessons));
    // One step for every eight lessons seen, rounded up and at least 1: 100 lessons at 3 passes
    // give 37.5, so 38 steps.
    double const steps = std::max(1.0, std::ceil(static_cast<double>(lessons) * passes * 0.125));
    bool ok = false;
    double minutes = 0;
    std::string reason;
    bool const nvidia = has_nvidia(machine);
    if (nvidia) {
        // In MB: 7 billion parameters need 700 * 7 + 1500 = 6400. The message rounds the need up
        // to 7 GB and the card's memory down, so a card just short of the need is not shown as
        // having enough.
        auto const need = whole(700 * billions + 1500);
        auto const vram = machine.gpu->vram_mb;
        if (vram < need) {
            reason = fmt::format("{} needs about {} GB of graphics memory to train; this card has {} GB. "
                                 "Start from a smaller model.",
                name, (need + 1023) / 1024, vram / 1024);
        } else {
            ok = true;
            // At 0.6 seconds a step for each billion parameters, 38 steps on 1 billion take 22.8
            // seconds, shown as 1 minute. The floor of 0.3 keeps tiny models from looking almost
            // free.
            minutes = std::ceil(std::max(billions, 0.3) * 0.6 * steps / 60);
        }
    } else if (billions > PROCESSOR_LIMIT_B) {
        reason = fmt::format("Without an NVIDIA graphics card, training works for small models (about 1.5 "
                             "billion parameters or less). {} is about {:.1f} billion.",
            name, billions);
    } else {
        // Here 1 billion parameters need 4500 + 2000 = 6500 MB of main memory. At 25 seconds a
        // step, 38 steps take 15.8 minutes, shown as 16.
        auto const need = whole(4500 * billions + 2000);
        if (machine.ram_mb >= need) {
            ok = true;
            minutes = std::ceil(std::max(billions, 0.2) * 25 * steps / 60);
        } else {
            reason = fmt::format(
                "Training {} on the processor needs about {} GB of memory; this computer has {} GB.", name,
                need / 1024, machine.ram_mb / 1024);
        }
    }
    // The minutes stay 0 when the plan is refused, while steps, epochs and disk need are filled in
    // either way. The disk need is two bytes per parameter times 1.6, so 3.2 billion bytes for 1
    // billion parameters.
    return json::Object {
        {"device", nvidia ? "graphics card" : "processor"},
        {"disk_needed_bytes", whole(billions * 2 * 1'000'000'000.0 * 1.6)},
        {"epochs", passes},
        {"free_disk_bytes", 0},
        {"lr", 0.0002},
        {"minutes", minutes},
        {"ok", ok},
        {"params_b", finite_or_null(billions)},
        {"rank", lessons < 100 ? 8 : 16},
        {"reason", reason},
        {"smaller", trainable_models(local::builtin_catalog(), billions, machine)},
        {"steps", steps},
    };
}

json::Value check_plan(local::LocalState const& local, std::string_view file, std::uint64_t lessons,
    std::optional<double> epochs)
{
    auto const billions = static_cast<double>(model_size_billions(local, file));
    return plan_for(
        local::machine_info(local.data_root), local::display_name(local, file), billions, lessons, epochs);
}

json::Value trainable_models(
    std::vector<local::CatalogEntry> const& catalog, double limit, records::MachineInfo const& machine)
{
    json::Array out;
    for (auto const& entry : catalog) {
        auto const billions = static_cast<double>(entry.params_b);
        // The limit is exclusive, so a plan does not suggest a model of the same size as the one
        // it judges. Written as a negation, the test also skips an entry when either number is
        // NaN.
        if (entry.legacy || !(billions < limit))
            continue;
        if (billions > PROCESSOR_LIMIT_B && !has_nvidia(machine))
            continue;
        out.push_back(
            json::Object {{"id", entry.id}, {"name", entry.name}, {"params_b", finite_or_null(billions)}});
    }
    return out;
}

// A failed look at the disk counts as not ready, since this overload of exists reports errors
// through the code and returns false.
bool engine_ready(config::DataPaths const& paths)
{
    std::error_code error;
    if (!std::filesystem::exists(runtime::engine_python(paths.data_root), error))
        return false;
    auto const parts = runtime::engine_parts(paths.data_root);
    return std::find(parts.begin(), parts.end(), "training") != parts.end();
}

bool runtime_ready(config::DataPaths const& paths)
{
    std::error_code error;
    return std::filesystem::exists(runtime::quantize_program_path(paths.data_root), error);
}

json::Value overview(engine::Engine const& engine)
{
    auto const& local = *engine.local;
    json::Array starts;
    for (auto const& file : local::installed_files(local)) {
        auto const billions = static_cast<double>(model_size_billions(local, file.name));
        auto const meta = local::model_info(local, file.name);
        auto const name = local::display_name(file.name, meta);
        // The lesson count shapes only steps, minutes and rank. "ok" depends on the model's size
        // and the machine, so "trainable_here" holds for a book of any length.
        auto const plan
            = plan_for(local::machine_info(local.data_root), name, billions, OVERVIEW_LESSONS, std::nullopt);
        auto const* ok = plan.find("ok");
        starts.push_back(json::Object {
            {"file", file.name},
            {"name", name},
            {"origin", records::origin_to_value(meta.origin)},
            {"params_b", finite_or_null(billions)},
            {"retrainable", true},
            {"size_bytes", file.size_bytes},
            {"trainable_here", ok && ok->is_bool() && ok->bool_value()},
        });
    }
    json::Array datasets;
    for (auto const& book : list_lesson_books(engine.paths))
        datasets.push_back(lesson_book_summary_to_value(book));
    json::Array jobs;
    for (auto const& job : list_jobs(engine.paths))
        jobs.push_back(job_to_value(job));
    return json::Object {
        {"agents", list_agents_with_chats(engine)},
        {"datasets", std::move(datasets)},
        {"engine_ready", engine_ready(engine.paths)},
        {"hardware", records::machine_info_to_value(local::machine_info(local.data_root))},
        {"jobs", std::move(jobs)},
        {"runtime_ready", runtime_ready(engine.paths)},
        {"starts", std::move(starts)},
    };
}

} // namespace qlm::training
