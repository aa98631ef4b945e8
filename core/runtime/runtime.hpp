#pragma once

#include "core/base/result.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"
#include "core/threads/channel.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The programs and files the node fetches for local models: where they come from, and the one
// downloader every large file goes through.
namespace qlm::runtime {

inline constexpr char LOG_TARGET[] = "zk_core::runtime";

// The outside services the runtime parts come from. Each has a built-in https address that an
// environment variable replaces (tests point them at fakes on this computer).
enum class Base {
    Llama, // llama.cpp releases and source archives: QLM_BASE_LLAMA
    Pypi, // the PyPI JSON API: QLM_BASE_PYPI
    Torch, // the PyTorch index of processor builds: QLM_BASE_TORCH
    Node, // the Node.js distribution: QLM_BASE_NODE
    Hub, // the model hub: QLM_BASE_HUB
};

// The service's address without a trailing "/". A replacement is taken when it is https, or plain
// http to a loopback host; any other is passed over with a warning.
std::string base_address(Base base);

// The text between an address's second and third "/" (the host and port of "scheme://host/path"),
// everything after the second "/" without a third, the whole address with fewer than two.
std::string url_host(std::string_view address);
// 127.0.0.0/8, ::1 or localhost, with or without a port.
bool is_loopback_host(std::string_view host);

// A new client for downloads and installs: user agent "quillmere", 20 s to connect, no limit on a
// whole request.
http::Options download_client();

struct Download {
    std::string url;
    // Receives the bytes; may already hold the beginning of the file. Its last component is the
    // download's key in the downloads table.
    std::filesystem::path part_path;
    std::string label; // "Downloading the text model runtime"
    std::uint64_t expected_size = 0; // from a catalogue or index; 0 when not known
};

// The waits of a download; tests shorten them.
struct DownloadWaits {
    std::chrono::milliseconds stall {std::chrono::seconds(60)}; // no byte for this long
    std::chrono::milliseconds retry_step {std::chrono::seconds(5)}; // the n-th retry waits n of these
    std::chrono::milliseconds report_every {400}; // table updates and progress events, at most
};

inline constexpr int MAX_RETRIES = 3;
inline constexpr char PAUSED[] = "Paused. It carries on from where it stopped when you press Resume.";
inline constexpr char FILE_CHANGED[] = "the file changed on the server, so it starts again";

// Fetches the address into the partial file, carrying on from its size when the server still has
// the same file, with three retries of passing failures, the person's pause (an error of kind
// Cancelled with the PAUSED text; the file stays) and progress in the downloads table and as
// events offered to `progress` without waiting. On success the whole file is at the partial path.
// Refused at once while a download of the same key runs.
Result<> download_resumable(
    Download const& download, ChannelSender<json::Value> const& progress, DownloadWaits const& waits = {});

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal characters.
Result<std::string> file_sha256(std::filesystem::path const& path);

// "could not write {path} ({cause})"
Error write_error(std::filesystem::path const& path, Error const& cause);
// "the connection dropped ({cause})"
Error connection_dropped_error(Error const& cause);
// "could not write to the disk ({cause})"
Error disk_write_error(Error const& cause);
// "could not start {program}: {cause}"
Error start_error(std::string_view program, Error const& cause);

} // namespace qlm::runtime
