#pragma once

#include "core/base/result.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/media_settings.hpp"
#include "core/config/secrets.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Making pictures, clips and music: the cloud services, ComfyUI, this computer's media engine and
// the account's other computers, the media tools of a chat turn and the settings page's trial.
namespace qlm::engine {
class Engine;
}

namespace qlm::media {

// One file made by any maker.
struct MadeFile {
    std::string name;
    std::string mime;
    std::string bytes;

    friend bool operator==(MadeFile const&, MadeFile const&) = default;
};
using MadeFiles = std::vector<MadeFile>;

// The clock and the pauses of the makers that wait on a service; tests set both.
struct Pace {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
};
// The real clock and sleep.
Pace real_pace();

// Whether a service was itself reached at a loopback, link-local or private address: only then may
// the addresses in its answers lie there too.
struct ServicePeer {
    std::shared_ptr<std::atomic<bool>> on_local_network = std::make_shared<std::atomic<bool>>(false);
};
// Whether a numeric peer address is loopback, link-local, private, unspecified or unique-local.
bool is_local_network_address(std::string_view address);
// The settings of a request to the service itself, noting where it was reached.
http::Options service_options(std::chrono::milliseconds limit, ServicePeer const& peer);
// A fetch of an address named in the service's answer: http or https only, no redirect, and never a
// local-network peer unless the service was on one.
Result<http::Response> fetch_answer_address(
    std::string const& url, std::chrono::milliseconds limit, ServicePeer const& peer);

// The "width" and "height" of a request as "WxH": each a whole JSON number, else 1024.
std::string size_text(json::Value const& request);
// A JSON number written without a decimal point or exponent that fits a signed 64-bit number.
std::optional<std::int64_t> whole_number(json::Value const& value);

// The OpenAI-style image service of `images_url`: one generation, its pictures inline or fetched.
Result<MadeFiles> make_openai_image(config::MediaConfig const& media, config::Secrets const& secrets,
    std::string const& prompt, std::string const& size, Pace const& pace = real_pace());
// Adds the (url, content type) pair of one fal file object.
void fal_result_url(json::Value const& file, std::vector<std::pair<std::string, std::string>>& pairs);
// One job on the fal queue, polled every 3 s up to 300 s for pictures and 1,500 s otherwise.
Result<MadeFiles> make_fal(config::CloudMedia const& entry, config::Secrets const& secrets, std::string_view kind,
    std::string const& prompt, json::Value const& params, Pace const& pace = real_pace());
// The kind's cloud service: the image service for "openai" and "compatible", the fal queue for "fal".
Result<MadeFiles> make_cloud(config::MediaConfig const& media, config::Secrets const& secrets, std::string_view kind,
    json::Value const& params, Pace const& pace = real_pace());

// A ComfyUI workflow of the workflows folder, filled from the inputs, queued and waited for.
Result<MadeFiles> make_comfyui(config::MediaConfig const& media, std::string_view workflow,
    config::DataPaths const& paths, json::Object const& inputs, Pace const& pace = real_pace());

} // namespace qlm::media
