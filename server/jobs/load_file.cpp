/*
 * Runs the load to its end on the calling thread; a failure is returned, the success value
 * dropped.
 */
#include "core/loadfile/loadfile.hpp"
#include "server/jobs/jobs.hpp"

namespace qlm::api {

Result<> load_file_job(engine::SharedEngine const& engine, loadfile::LoadReq const& request, Progress const& progress)
{
    QLM_TRY(loadfile::load_from_path(*engine, request, progress));
    return {};
}

} // namespace qlm::api
