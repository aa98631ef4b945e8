#pragma once

#include "core/base/result.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"
#include "core/records/runtime_status.hpp"
#include "core/threads/channel.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
    OpenAi, // the OpenAI API, whose image service makes pictures: QLM_BASE_OPENAI
    Fal, // the fal queue: QLM_BASE_FAL
    GoogleStt, // Google Cloud speech-to-text: QLM_BASE_GOOGLE_STT
    GoogleTts, // Google Cloud text-to-speech: QLM_BASE_GOOGLE_TTS
    AzureStt, // Microsoft speech recognition, "{region}" standing for the region: QLM_BASE_AZURE_STT
    AzureTts, // Microsoft speech synthesis, "{region}" likewise: QLM_BASE_AZURE_TTS
    Deepgram, // QLM_BASE_DEEPGRAM
    Cartesia, // QLM_BASE_CARTESIA
    ElevenLabs, // QLM_BASE_ELEVENLABS
};

// The service's address without a trailing "/". A replacement is taken when it is https, or plain
// http to a loopback host; any other is passed over with a warning.
std::string base_address(Base base);
// A built-in address, or the one the variable gives when it is https or plain http to this
// computer (a warning names a refused one).
std::string replaced_address(char const* variable, char const* built_in);

// The text between an address's second and third "/" (the host and port of "scheme://host/path"),
// everything after the second "/" without a third, the whole address with fewer than two.
std::string url_host(std::string_view address);
// 127.0.0.0/8, ::1, localhost or a name ending ".localhost" (always this computer, and libcurl
// resolves it so itself), with or without a port.
bool is_loopback_host(std::string_view host);

// A new client for downloads and installs: user agent "quillmere", 20 s to connect, no limit on a
// whole request, reads from the connection of up to 100 KiB.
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

// The names this computer's builds of the runtime parts use. Every path, name test and message
// placeholder below is made from this one table.
struct Platform {
    std::string_view llama_archive; // {} is the build
    std::string_view llama_server;
    std::string_view llama_quantize;
    std::string_view node_programs; // the folder of node, npm and npx inside the Node.js folder
    std::string_view node_archive_suffix; // after "node-{version}"
    std::string_view uv_wheel_tags[2]; // a uv wheel for this computer names both
    std::string_view uv_wheel_example_tag; // the tag in a wheel name the messages show
    std::string_view uv_release; // uv's own archive
    std::string_view python_triple; // in the name of a standalone CPython archive
    std::string_view python_program; // inside its top folder "python"
    std::string_view engine_python; // inside the engine's environment
};

inline constexpr Platform PLATFORM {
    .llama_archive = "llama-{}-bin-ubuntu-vulkan-x64.tar.gz",
    .llama_server = "llama-server",
    .llama_quantize = "llama-quantize",
    .node_programs = "bin",
    .node_archive_suffix = "-linux-x64.tar.xz",
    .uv_wheel_tags = {"manylinux", "x86_64"},
    .uv_wheel_example_tag = "manylinux_2_17_x86_64.manylinux2014_x86_64",
    .uv_release = "uv-x86_64-unknown-linux-gnu.tar.gz",
    .python_triple = "x86_64-unknown-linux-gnu",
    .python_program = "bin/python3",
    .engine_python = "bin/python",
};

// The runtime folder and its parts. Every path operation first makes <data root>/runtime (a
// failure is left to the caller's next file operation); none creates a part's own folder.
std::filesystem::path runtime_dir(std::filesystem::path const& data_root);
std::filesystem::path llama_dir(std::filesystem::path const& data_root);
std::filesystem::path node_dir(std::filesystem::path const& data_root);
std::filesystem::path uv_dir(std::filesystem::path const& data_root);
std::filesystem::path engine_dir(std::filesystem::path const& data_root);
std::filesystem::path llama_server_path(std::filesystem::path const& data_root);
std::filesystem::path quantize_program_path(std::filesystem::path const& data_root);
std::filesystem::path uv_program(std::filesystem::path const& data_root, std::string_view name);
std::filesystem::path node_program(std::filesystem::path const& data_root, std::string_view name);
std::filesystem::path engine_python(std::filesystem::path const& data_root);

// A part's VERSION, trimmed; empty when missing or unreadable.
std::string part_version(std::filesystem::path const& part_folder);
std::string llama_version(std::filesystem::path const& data_root);
// The keys of runtime/engine/PARTS in file order, blank lines skipped; none without the file.
std::vector<std::string> engine_parts(std::filesystem::path const& data_root);
// The number in runtime/engine/RECIPE; 1 when missing or not an unsigned 32-bit number.
std::uint32_t engine_recipe(std::filesystem::path const& data_root);

// The four parts in the order llama, node, uv, engine: installed while the part's program exists,
// downloading while its marker does.
std::vector<records::RuntimePart> parts_status(std::filesystem::path const& data_root);

// The first regular file (links followed) of exactly that name in a folder of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// "uv" or "node" when a tool server's command is a program of that part (by its exact file name)
// and neither the part's program nor a file of that name on PATH exists.
std::optional<std::string> part_needed_for_command(
    std::filesystem::path const& data_root, std::string_view command);

// For a bare program name the installed part's program (python and python3 the engine's), else the
// command unchanged: a command with a folder part is never mapped.
std::string resolve_command(std::filesystem::path const& data_root, std::string_view command);

// What an archive is, told from its first bytes, never from its name.
enum class ArchiveKind { Zip, Gzip, Xz, Bzip2, Zstd, Tar, Unknown };

ArchiveKind archive_kind(std::filesystem::path const& path);
// "Zip", "Gzip", ...: the word the unpacker's messages print.
std::string_view archive_kind_name(ArchiveKind kind);

// Unpacks into a folder the caller has made: zip in-process (an entry that climbs out, is absolute
// or is a link is refused; modes are kept without setuid, setgid and sticky), every tar form with
// the system's tar, after which a link leading out of the folder fails the unpack. Nothing is
// cleaned up on failure.
Result<> unpack_archive(std::filesystem::path const& archive, std::filesystem::path const& destination);

// "could not start tar to unpack {name}: {cause}"
Error tar_start_error(std::string_view name, Error const& cause);

// Puts `fresh` in the place of `part_folder`: the old folder is moved aside, the new one renamed
// in, then the old one removed; when the rename fails the old folder is moved back.
Result<> replace_part_folder(std::filesystem::path const& fresh, std::filesystem::path const& part_folder);

// The llama.cpp build: its release archive fetched from the llama.cpp project (QLM_BASE_LLAMA),
// unpacked, and put in place as runtime/llama with VERSION "{build} {variant}". No checksum is
// compared: none is published that could be; the address is https.
inline constexpr char BUILTIN_BUILD[] = "b11669";
inline constexpr char LLAMA_VARIANT[] = "vulkan";
inline constexpr char ARCHIVE_EMPTY[] = "the runtime archive was empty";
inline constexpr char SERVER_MISSING[] = "llama-server was not in the archive";
inline constexpr char RUNNER_DOES_NOT_START[]
    = "That runner does not start on this computer (it may be for another kind of computer, or damaged).";

// The release archive of a build and its address.
std::string llama_archive_name(std::string_view build);
std::string llama_release_address(std::string_view build);

struct LlamaArchive {
    std::filesystem::path archive;
    std::string build;
    std::string variant = LLAMA_VARIANT;
    // Runs the build's llama-server with "--version" (60 s at most) before it replaces anything:
    // for an archive the person chose.
    bool start_test = false;
};

// Unpacks the archive into runtime/llama.unpack, finds llama-server at its top or in its first
// folder, and replaces runtime/llama with that folder, then writes VERSION. Events "Unpacking…"
// and, at the end, "Text model runtime ready" with done, each waiting for room.
Result<> install_llama_archive(std::filesystem::path const& data_root, LlamaArchive const& archive,
    ChannelSender<json::Value> const& progress);

// Downloads the build's release archive into runtime/llama.part (resumed, shown in the downloads
// table) and installs it; the partial file stays after a failure, for the next attempt.
Result<> install_llama(std::filesystem::path const& data_root, std::string_view build,
    ChannelSender<json::Value> const& progress, DownloadWaits const& waits = {});

// The model converter of a build: convert_hf_to_gguf.py with conversion/ and gguf-py/, taken
// from the build's source archive (QLM_BASE_LLAMA) into runtime/llama.
inline constexpr char NOT_CONVERTER_SOURCE[]
    = "The converter download is not the source archive it should be (it may "
      "be an error page or cut short). Try again.";
inline constexpr char NOT_CONVERTER_FILE[]
    = "That is not the model converter. Its file is the runner build's source, "
      "named like b1234.tar.gz or llama.cpp-b1234.tar.gz.";

std::filesystem::path converter_script_path(std::filesystem::path const& data_root);
std::string converter_source_address(std::string_view tag);
// Takes the three pieces out of the source archive of the tag into runtime/llama.
Result<> unpack_converter(
    std::filesystem::path const& data_root, std::filesystem::path const& archive, std::string_view tag);
// A source archive the person chose, named for the installed runtime's build: the converter's path.
Result<std::filesystem::path> check_converter_archive(
    std::filesystem::path const& data_root, std::filesystem::path const& archive);
// Fetches the installed build's converter (the built-in build's without one) unless all three
// pieces are there.
Result<> ensure_converter(std::filesystem::path const& data_root, ChannelSender<json::Value> const& progress,
    DownloadWaits const& waits = {});

// uv, from the newest wheel for this computer on PyPI (QLM_BASE_PYPI; a record without a published
// SHA-256 is passed over), from a wheel, or from uv's own release archive.
Result<> download_uv(std::filesystem::path const& data_root, ChannelSender<json::Value> const& events,
    DownloadWaits const& waits = {});
Result<> install_uv_wheel(
    std::filesystem::path const& data_root, std::filesystem::path const& wheel, std::string_view version);
Result<> install_uv_archive(std::filesystem::path const& data_root, std::filesystem::path const& file,
    ChannelSender<json::Value> const& events);
// The version in the name of a uv wheel for this computer, when it is one.
std::optional<std::string> uv_wheel_version(std::filesystem::path const& path);
// The first entry of exactly that name below the folder, depth first in listing order, links not
// followed.
std::optional<std::filesystem::path> find_program_in_tree(
    std::filesystem::path const& folder, std::string_view name);
// The second word of a program's output ("uv 0.5.1" gives "0.5.1"), empty without one; none when
// it did not start.
std::optional<std::string> version_word(std::optional<std::string> const& output);
Error not_uv_archive_error(std::string_view file_name);

// Node.js from an archive with one top folder holding bin/node, which must answer "--version".
Result<> install_node_archive(std::filesystem::path const& data_root, std::filesystem::path const& archive,
    std::string_view version, ChannelSender<json::Value> const& events);
Error not_node_archive_error();

// A standalone CPython 3.12 for this computer from the folder the person chose into runtime/python:
// the path of its python3.
Result<std::filesystem::path> install_python_from_folder(
    std::filesystem::path const& data_root, std::filesystem::path const& folder);

// The engine: a Python 3.12 environment in runtime/engine built with uv, holding the packages of
// the engine parts asked for, from the internet or from a folder of packages.
struct EnginePart {
    std::string_view key; // in PARTS
    std::string_view label;
    std::vector<std::string_view> packages; // in the order uv is given them
};
// base, media, hearing, training, speaking.
std::vector<EnginePart> const& engine_part_table();
// The words a part is named by to the person: the label of the table's part whose key is exactly
// `key`, else `key` itself.
std::string engine_part_label(std::string_view key);

struct EngineRequest {
    std::filesystem::path data_root;
    std::optional<std::filesystem::path> folder; // none: from the internet
    std::vector<std::string> parts; // besides base
    bool gpu = false; // an NVIDIA card: no processor index, bitsandbytes for training
    bool upgrade = false; // also the parts installed already
};

// Installs uv when it is missing, then the environment and the parts; two installs take turns.
Result<> install_engine_from_wheels(EngineRequest const& request, ChannelSender<json::Value> const& events);
Result<> install_engine_env(
    EngineRequest const& request, std::filesystem::path const& uv, ChannelSender<json::Value> const& events);

// Runs uv with plain output: its standard error's lines become events and the estimate of its
// downloads ("install:{label}" in the downloads table, a tick a second); a failure carries the
// last 40 lines.
Result<> run_uv(std::filesystem::path const& program, std::vector<std::string> const& args,
    std::filesystem::path const& cwd, std::string_view label, ChannelSender<json::Value> const& events);

// What a uv run has announced and fetched, for its progress estimate.
struct InstallTracker {
    std::optional<std::uint64_t> net_start; // the computer's received bytes when the run began
    std::map<std::string, std::uint64_t, std::less<>> sizes; // "Downloading torch (2.3GiB)"
    std::set<std::string, std::less<>> done; // "Downloaded torch"
};
struct InstallProgress {
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::size_t left = 0; // packages announced and not fetched
    friend bool operator==(InstallProgress const&, InstallProgress const&) = default;
};

InstallTracker install_tracker_new();
void parse_download_line(InstallTracker& tracker, std::string_view line);
InstallProgress install_progress(InstallTracker const& tracker);
// The bytes received by every network interface but lo, from /proc/net/dev.
std::optional<std::uint64_t> net_received_bytes();
std::optional<std::uint64_t> net_received_bytes_of(std::string_view proc_net_dev);

// nvidia-smi -L on PATH starts and ends well.
bool has_nvidia_gpu();
// Whether the installed engine's PyTorch build suits this computer.
bool engine_variant(std::filesystem::path const& data_root);

// Passes every event of `inner` on to `outer` until `inner` closes, a `completed` moved by
// `offset` and `total` made `overall`: one line for a download in pieces. Blocks; run it in a
// task of its own.
void relay_progress(ChannelReceiver<json::Value> inner, ChannelSender<json::Value> outer,
    std::uint64_t offset, std::uint64_t overall);

} // namespace qlm::runtime
