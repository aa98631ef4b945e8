/*
 * Keeps training jobs on disk, one folder per job with a job.json inside. The folder name is the
 * slug of the job name, so names with the same slug mean the same job. Reading treats a missing or
 * unparsable file as no job, and list_jobs relies on that to pass over stray entries.
 */
#include "core/training/training.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <system_error>

namespace qlm::training {

bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".."
        && name.find_first_of("/\\") == std::string_view::npos;
}

std::filesystem::path job_dir(config::DataPaths const& paths, std::string_view name)
{
    return jobs_dir(paths) / util::slugify(name);
}

std::optional<Job> read_job(config::DataPaths const& paths, std::string_view name)
{
    // An empty slug would make job_dir the jobs folder itself, which is no job.
    if (util::slugify(name).empty())
        return std::nullopt;
    auto text = fs::read_file(job_dir(paths, name) / "job.json");
    if (!text)
        return std::nullopt;
    auto job = job_from_json(*text);
    if (!job)
        return std::nullopt;
    return std::move(*job);
}

Result<> write_job(config::DataPaths const& paths, Job const& job)
{
    if (util::slugify(job.name).empty())
        return {};
    auto const folder = job_dir(paths, job.name);
    QLM_TRY(fs::create_folders(folder));
    return fs::replace_file(folder / "job.json", job_to_pretty_json(job));
}

std::vector<Job> list_jobs(config::DataPaths const& paths)
{
    std::vector<Job> out;
    std::error_code error;
    std::filesystem::directory_iterator entries(jobs_dir(paths), error);
    if (error)
        return out;
    for (auto const& item : entries) {
        auto const name = text::to_valid_utf8(item.path().filename().string());
        if (auto job = read_job(paths, name))
            out.push_back(std::move(*job));
    }
    // The greatest started value comes first; jobs with equal values keep the order the directory
    // gave them.
    std::stable_sort(
        out.begin(), out.end(), [](Job const& a, Job const& b) { return a.started > b.started; });
    return out;
}

Result<> delete_job_folder(config::DataPaths const& paths, std::string_view name)
{
    // Without this check an empty slug would have remove_all delete the whole jobs folder.
    if (util::slugify(name).empty())
        return {};
    auto const folder = job_dir(paths, name);
    std::error_code error;
    // symlink_status looks at a link itself, not its target, so a dangling link still counts as
    // present and gets removed. A missing folder is success.
    auto const state = std::filesystem::symlink_status(folder, error);
    if (error || !std::filesystem::exists(state))
        return {};
    std::filesystem::remove_all(folder, error);
    if (error)
        return fail(Error::from_error_code(error, fmt::format("removing {}", folder.string())));
    return {};
}

} // namespace qlm::training
