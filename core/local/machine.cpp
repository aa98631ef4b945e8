/*
 * Works out what hardware a process has to run a model on and judges how a model of a given size
 * fits it. `read_machine_info` gathers the facts: the card from `detect_gpu`, memory from
 * /proc/meminfo and threads from affinity and cgroup limits. `machine_info` and
 * `fresh_machine_info` share one kept reading under one lock, while the card sits in a separate
 * once-per-process slot. The text parsers take plain strings and give nothing on input they don't
 * recognise, so a failed source falls through to the next. `fit_class` then compares a model's
 * size with those figures.
 */
#include "core/local/machine.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/local/local.hpp"
#include "core/process/process.hpp"
#include "core/runtime/runtime.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qlm::local {

namespace {

// A hung probe program gives no card rather than a node that never answers.
constexpr std::chrono::seconds PROBE_LIMIT {10};

// An unsigned decimal number: an optional "+", then digits only, none on overflow.
std::optional<std::uint64_t> plain_number(std::string_view text)
{
    // `std::from_chars` takes no leading "+", so one is removed by hand; a second one, or a "-",
    // still fails the parse.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must use up the whole text: "12kB" would read as 12 but stops early and gives
    // none.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The lines of a text, split at line feeds, a carriage return before one dropped.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit)
{
    // `visit` returns true to go on and false to stop. An empty text is visited once as an empty
    // line, and a text that ends in a line feed gives one last empty line.
    while (true) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        // Without a line feed after it, a carriage return is part of the line and stays.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (!visit(line) || end == std::string_view::npos)
            return;
        text.remove_prefix(end + 1);
    }
}

// The words of a text, split at blanks, tabs and line ends.
std::vector<std::string_view> words_of(std::string_view text)
{
    // The words are views into `text`, so they must not outlive it.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string_view::npos) {
        // The last word may run to the end of the text, where the search gives npos; the minimum
        // turns that into the size.
        auto const end = std::min(text.find_first_of(" \t\r\n", at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// Compares whole items: "cpu,cpuacct" holds "cpu", while "cpuset" does not.
bool in_comma_list(std::string_view list, std::string_view item)
{
    while (true) {
        auto const comma = list.find(',');
        if (list.substr(0, comma) == item)
            return true;
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}

// The processors of this thread's affinity mask, which it shares with the process unless it was
// set apart; 0 when the system does not say. The set grows until it holds every processor.
std::uint64_t affinity_processors()
{
    // The kernel answers EINVAL when the set is smaller than its own mask, so the size doubles
    // from CPU_SETSIZE up to 4194304 processors before giving up.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
        std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(
            CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set)
            return 0;
        auto const size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set.get());
        if (sched_getaffinity(0, size, set.get()) == 0)
            return static_cast<std::uint64_t>(CPU_COUNT_S(size, set.get()));
        // Only a set that is too small is worth another round; a larger one would not cure other
        // errors.
        if (errno != EINVAL)
            return 0;
    }
    return 0;
}

// A path of /proc/self/mountinfo, whose blanks, tabs, line feeds and backslashes are octal escapes.
std::string mount_path(std::string_view escaped)
{
    std::string path;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        auto const octal
            = [&](std::size_t at) { return at < escaped.size() && escaped[at] >= '0' && escaped[at] <= '7'; };
        // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal digits
        // after it is copied as it stands.
        if (escaped[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            path += static_cast<char>(
                (escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 + (escaped[i + 3] - '0'));
            // The loop's own step passes the backslash; this passes the three digits.
            i += 3;
        } else {
            path += escaped[i];
        }
    }
    return path;
}

// One cgroup hierarchy of the process: the folder of its own group and the hierarchy's mount point.
struct CgroupFolder {
    // Equal to `mount` or below it, so the climb in `lowest_limit` meets the mount point.
    std::filesystem::path group;
    std::filesystem::path mount;
};

// The process's group in the cgroup2 hierarchy (v2) or in the v1 hierarchy with the cpu controller.
std::optional<CgroupFolder> cgroup_folder(ProcessorSources const& sources, bool v2)
{
    auto const cgroups = fs::read_file(sources.cgroups);
    auto const mountinfo = fs::read_file(sources.mountinfo);
    if (!cgroups || !mountinfo)
        return std::nullopt;

    // "id:controllers:path"; the v2 hierarchy has id 0 and no controllers.
    std::optional<std::string_view> group;
    // `group` becomes a view into the text held by `cgroups`, which therefore has to live until
    // the end of the function.
    for_each_line(*cgroups, [&](std::string_view line) {
        auto const first = line.find(':');
        // Only the first two colons separate fields; later ones belong to the path.
        auto const second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            return true;
        auto const controllers = line.substr(first + 1, second - first - 1);
        // For v2 a line such as "0::/user.slice" matches; for v1 one such as "4:cpu,cpuacct:/work"
        // does.
        if (v2 ? line.substr(0, first) == "0" && controllers.empty() : in_comma_list(controllers, "cpu")) {
            group = line.substr(second + 1);
            return false;
        }
        return true;
    });
    if (!group || !group->starts_with('/'))
        return std::nullopt;

    // "id parent dev root mount options [optional...] - type source super-options"
    std::optional<CgroupFolder> found;
    for_each_line(*mountinfo, [&](std::string_view line) {
        auto const fields = words_of(line);
        // The number of optional fields varies, so the fields after them are found from the lone
        // "-" and not by a fixed index.
        auto const dash = std::find(fields.begin(), fields.end(), "-");
        // Guards the indexing below: `fields[3]` and `fields[4]` lie before the dash, `dash[1]`
        // and `dash[3]` after it. A line without a dash fails the second test.
        if (dash - fields.begin() < 6 || fields.end() - dash < 4)
            return true;
        auto const type = dash[1];
        // On v1 several hierarchies share the type "cgroup"; the super-options tell which one
        // carries the cpu controller.
        if (v2 ? type != "cgroup2" : type != "cgroup" || !in_comma_list(dash[3], "cpu"))
            return true;
        auto const root = mount_path(fields[3]);
        std::string_view inside = *group;
        // A mount may show only a subtree of the hierarchy. With root "/a/b", the group "/a/b/c"
        // lies at "/c" below the mount point, while "/a/bc" is refused because the prefix must end
        // at a slash.
        if (root != "/") {
            if (!inside.starts_with(root) || (inside.size() > root.size() && inside[root.size()] != '/'))
                return true;
            inside.remove_prefix(root.size());
        }
        // The leading slash has to go: joining an absolute path to `mount` would replace the mount
        // point altogether.
        std::filesystem::path const relative = std::filesystem::path(inside).relative_path();
        // A group outside the namespace's view ("/..") has no folder of its own to read.
        for (auto const& part : relative)
            if (part == "..")
                return true;
        std::filesystem::path const mount = mount_path(fields[4]);
        // Joining an empty path would add a trailing slash, and the folder would no longer compare
        // equal to the mount point.
        found = CgroupFolder {relative.empty() ? mount : mount / relative, mount};
        return false;
    });
    return found;
}

// The lowest limit that `limit_of` finds in the group's folder and each folder above it up to the
// mount point.
template <typename LimitOf>
std::optional<std::uint64_t> lowest_limit(CgroupFolder const& folder, LimitOf limit_of)
{
    std::optional<std::uint64_t> lowest;
    // A group is also bound by the limits of the groups above it: 4 processors in its own folder
    // and 2 in the parent give 2. The climb ends at the mount point, or at the file system's root,
    // whose parent is itself.
    for (auto at = folder.group;; at = at.parent_path()) {
        if (auto limit = limit_of(at); limit && (!lowest || *limit < *lowest))
            lowest = limit;
        if (at == folder.mount || at == at.parent_path())
            return lowest;
    }
}

// Gives 0 when the total cannot be read, which `is_integrated_gpu` takes as unknown.
std::uint64_t meminfo_mb(std::filesystem::path const& path)
{
    auto text = fs::read_file(path);
    if (!text)
        return 0;
    return meminfo_total_kb(*text).value_or(0) >> 10;
}

// The program's captured outputs; none when it cannot start or outlives its time.
std::optional<CapturedOutput> run_probe(std::string program, std::vector<std::string> args)
{
    // The exit status is left to the caller, since one of the two programs is judged by it and the
    // other is not.
    ProcessOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    RunLimits limits;
    limits.time_limit = PROBE_LIMIT;
    auto output = Process::run(std::move(options), limits);
    if (!output)
        return std::nullopt;
    return std::move(*output);
}

// Takes the first entry, in whatever order the folder is listed, that reports more than
// 1,000,000,000 bytes of card memory. The amdgpu driver provides this file, hence the fixed name
// and kind.
std::optional<records::GpuInfo> gpu_from_drm(std::filesystem::path const& drm)
{
    std::error_code code;
    std::filesystem::directory_iterator it(drm, code);
    if (code)
        return std::nullopt;
    // `increment(code)` reports a failed step through `code`, where `++` would throw.
    for (; it != std::filesystem::directory_iterator(); it.increment(code)) {
        if (code)
            return std::nullopt;
        auto text = fs::read_file(it->path() / "device" / "mem_info_vram_total");
        if (!text)
            continue;
        auto bytes = plain_number(text::trim(*text));
        if (!bytes || *bytes <= 1'000'000'000)
            continue;
        // Bytes to MiB: 8589934592 >> 20 is 8192.
        return records::GpuInfo {"AMD GPU", *bytes >> 20, "amd", false};
    }
    return std::nullopt;
}

} // namespace

// 200000 over 100000 gives 2, 150000 gives 2 as well, and 50000 or even 0 gives 1. "max" fails the
// number parse and -1 the sign test, so both mean no limit.
std::optional<std::uint64_t> quota_processors(std::string_view quota, std::string_view period)
{
    std::int64_t micros = 0;
    auto [end, error] = std::from_chars(quota.data(), quota.data() + quota.size(), micros);
    if (error != std::errc() || end != quota.data() + quota.size() || micros < 0)
        return std::nullopt;
    auto const every = plain_number(period);
    if (!every || *every == 0)
        return std::nullopt;
    auto const whole = static_cast<std::uint64_t>(micros);
    // Rounds up through the remainder, because adding the period minus one first could overflow.
    return std::max<std::uint64_t>(1, whole / *every + (whole % *every != 0));
}

std::optional<std::uint64_t> cgroup_cpu_limit(ProcessorSources const& sources)
{
    // cpu.max: "max 100000" or "200000 100000", the quota and the period in microseconds.
    if (auto folder = cgroup_folder(sources, true)) {
        // A folder without a readable cpu.max, as at the hierarchy's root, adds no limit and the
        // climb goes on.
        auto limit
            = lowest_limit(*folder, [](std::filesystem::path const& at) -> std::optional<std::uint64_t> {
                  auto const text = fs::read_file(at / "cpu.max");
                  if (!text)
                      return std::nullopt;
                  auto const words = words_of(*text);
                  if (words.size() != 2)
                      return std::nullopt;
                  return quota_processors(words[0], words[1]);
              });
        // Without a v2 limit the v1 hierarchy still gets its turn: both may be mounted side by
        // side, with the cpu controller on the v1 one.
        if (limit)
            return limit;
    }
    // v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
    if (auto folder = cgroup_folder(sources, false)) {
        return lowest_limit(*folder, [](std::filesystem::path const& at) -> std::optional<std::uint64_t> {
            auto const quota = fs::read_file(at / "cpu.cfs_quota_us");
            auto const period = fs::read_file(at / "cpu.cfs_period_us");
            if (!quota || !period)
                return std::nullopt;
            return quota_processors(text::trim(*quota), text::trim(*period));
        });
    }
    return std::nullopt;
}

// The affinity mask counts whole processors and a quota caps their time, so the smaller one holds:
// 16 in the mask and a quota worth 2.5 give 3.
std::uint64_t process_processors(ProcessorSources const& sources)
{
    std::uint64_t count = affinity_processors();
    // `sysconf` returns -1 on failure; the clamp keeps that from becoming a huge unsigned count.
    if (count == 0)
        count = static_cast<std::uint64_t>(std::max<long>(0, sysconf(_SC_NPROCESSORS_ONLN)));
    if (auto limit = cgroup_cpu_limit(sources))
        count = count == 0 ? *limit : std::min(count, *limit);
    return count;
}

std::optional<std::uint64_t> meminfo_total_kb(std::string_view meminfo)
{
    std::optional<std::uint64_t> total;
    for_each_line(meminfo, [&](std::string_view line) {
        if (!line.starts_with("MemTotal:"))
            return true;
        // The second word: skip the first, then the white space after it.
        std::size_t start = line.find_first_of(" \t");
        if (start != std::string_view::npos) {
            start = line.find_first_not_of(" \t\v\f\r", start);
            if (start != std::string_view::npos) {
                auto const end = line.find_first_of(" \t\v\f\r", start);
                // When the number ends the line, `end` is npos and the length is merely too large,
                // which `substr` cuts to what is left.
                total = plain_number(line.substr(start, end - start));
            }
        }
        // The first such line decides, even when its number does not parse.
        return false;
    });
    return total;
}

// From "Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11900 MiB free)" the name is the text between
// colon and parenthesis, and the memory is the first word after the parenthesis, 12288. Lines with
// another start are passed over.
std::optional<records::GpuInfo> gpu_from_device_list(std::string_view output, std::uint64_t ram_mb)
{
    std::optional<records::GpuInfo> card;
    for_each_line(output, [&](std::string_view raw) {
        auto const line = text::trim(raw);
        if (!line.starts_with("Vulkan"))
            return true;
        auto const colon = line.find(':');
        // Returning false here ends the search with no card, so a later Vulkan line is not tried.
        if (colon == std::string_view::npos)
            return false;
        auto const rest = line.substr(colon + 1);
        auto const paren = rest.find('(');
        if (paren == std::string_view::npos)
            return false;
        auto const memory = text::trim(rest.substr(paren + 1));
        auto const vram = plain_number(memory.substr(0, memory.find_first_of(" \t\n\v\f\r")));
        if (!vram)
            return false;
        auto const name = std::string(text::trim(rest.substr(0, paren)));
        auto const lower = text::to_lower(name);
        // llvmpipe is Mesa's software renderer, not a card; a real one may follow on a later line.
        if (lower.contains("llvmpipe"))
            return true;
        std::string kind = "other";
        // NVK is Mesa's Vulkan driver for NVIDIA cards, whose device names may lack the maker's
        // name. It is matched in capitals on the original name.
        if (lower.contains("nvidia") || name.contains("NVK"))
            kind = "nvidia";
        else if (lower.contains("amd") || lower.contains("radeon"))
            kind = "amd";
        bool const integrated = is_integrated_gpu(name, kind, *vram, ram_mb);
        card = records::GpuInfo {name, *vram, kind, integrated};
        return false;
    });
    return card;
}

// "NVIDIA GeForce RTX 3060, 12288" gives that name and 12288 MiB. A memory field that is no
// number, or is 0, gives none, and further cards on later lines are not looked at.
std::optional<records::GpuInfo> gpu_from_nvidia_smi(std::string_view output)
{
    auto line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto const comma = line.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    auto const rest = line.substr(comma + 1);
    auto const vram = plain_number(text::trim(rest.substr(0, rest.find(','))));
    if (!vram || *vram == 0)
        return std::nullopt;
    return records::GpuInfo {std::string(text::trim(line.substr(0, comma))), *vram, "nvidia", false};
}

// The runtime goes first because its list shows the devices it can really use. A missing program,
// a timeout or an answer without a usable card each lead on to the next source.
std::optional<records::GpuInfo> detect_gpu(ProbeSources const& sources)
{
    if (!sources.data_root.empty()) {
        auto const program = runtime::llama_server_path(sources.data_root);
        std::error_code code;
        if (std::filesystem::exists(std::filesystem::status(program, code))) {
            // The exit status does not count; the devices may be listed on either output.
            if (auto output = run_probe(program.string(), {"--list-devices"})) {
                auto const text
                    = text::to_valid_utf8(output->stdout_bytes) + text::to_valid_utf8(output->stderr_bytes);
                if (auto card = gpu_from_device_list(text, meminfo_mb(sources.meminfo)))
                    return card;
            }
        }
    }
    auto const smi
        = run_probe(sources.nvidia_smi, {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
    // Here the exit status does count: a failing nvidia-smi may print a message that must not be
    // parsed as a card.
    if (smi && smi->status.success())
        if (auto card = gpu_from_nvidia_smi(text::to_valid_utf8(smi->stdout_bytes)))
            return card;
    return gpu_from_drm(sources.drm);
}

namespace {

records::MachineInfo read_machine_info(std::filesystem::path const& data_root)
{
    static std::once_flag probed;
    static std::optional<records::GpuInfo> card;
    // Finding no card is a result too and is kept, so a runtime installed later is not asked until
    // the process starts anew. If the probe throws, the flag stays unset and the next call probes
    // again.
    std::call_once(probed, [&] {
        ProbeSources sources;
        sources.data_root = data_root;
        card = detect_gpu(sources);
    });

    records::MachineInfo machine;
    auto const meminfo = fs::read_file("/proc/meminfo");
    auto const kb = meminfo ? meminfo_total_kb(*meminfo) : std::nullopt;
    // The fallback parses the same file by its own rules and keeps its answer for the life of the
    // process.
    machine.ram_mb = kb ? *kb >> 10 : query_total_ram_mb();
    machine.cpu_threads = process_processors();
    // Reached when neither the mask, the online count nor a cgroup gives a number; callers thus
    // get at least one thread to work with.
    if (machine.cpu_threads == 0)
        machine.cpu_threads = 4;
    machine.gpu = card;
    return machine;
}

// Every local request asks for the machine; its facts are read at most once a second.
std::mutex kept_machine_lock;
// Read and written only with `kept_machine_lock` held, as `KeptFacts` does no locking of its own.
KeptFacts<records::MachineInfo> kept_machine;

} // namespace

records::MachineInfo machine_info(std::filesystem::path const& data_root)
{
    // Held during the reading too, so callers that arrive together wait for one reading. On the
    // first call that wait includes the card probe and its time limits.
    std::lock_guard lock(kept_machine_lock);
    return kept_machine.get(std::chrono::steady_clock::now(), [&] { return read_machine_info(data_root); });
}

// Also replaces the kept reading, so `machine_info` returns these facts for the next second. The
// card is not probed again.
records::MachineInfo fresh_machine_info(std::filesystem::path const& data_root)
{
    std::lock_guard lock(kept_machine_lock);
    return kept_machine.renew(std::chrono::steady_clock::now(), read_machine_info(data_root));
}

// The order matters: telling words in the name come first, then the maker, and the memory
// comparison decides only what is left.
bool is_integrated_gpu(
    std::string_view name, std::string_view kind, std::uint64_t vram_mb, std::uint64_t ram_mb)
{
    auto const lower = text::to_lower(name);
    for (std::string_view word : {"intel", "iris", "uhd", "llvmpipe"})
        if (lower.contains(word))
            return true;
    // Leaves before the memory rule, which would misjudge large cards: 24576 MB beside 32768 MB of
    // RAM is more than half.
    if (kind == "nvidia")
        return false;
    if (kind == "amd"
        && (lower.contains("radeon graphics") || lower.contains("radeon(tm) graphics")
            || (lower.contains("vega") && lower.contains("mobile"))))
        return true;
    // A device reporting more than half the RAM is taken to share it. 16384 MB beside 16384 MB
    // counts as integrated, beside 32768 MB it does not. An unknown RAM size of 0 skips the test.
    return ram_mb != 0 && 2 * vram_mb > ram_mb;
}

// With a 12288 MB card and 16384 MB of RAM, about 10445 MB and 11469 MB are usable. A model of
// 8192 MB needs 9421 and gives "gpu"; one of 16384 MB needs 18842, which only both together hold,
// so "moe" or "split". Without the card that second model is "tight".
std::string fit_class(records::MachineInfo const& machine, std::uint64_t size_bytes, bool is_moe)
{
    double const need = double(size_bytes) * 1.15;
    double card = 0;
    // An integrated card draws on the same RAM, which would otherwise be counted twice below.
    if (machine.gpu && !machine.gpu->integrated) {
        double const usable = double(machine.gpu->vram_mb) * 0.85 * 1'048'576.0;
        // Under 3 GiB of usable memory the card is ignored: 4096 MB leaves 3482 and counts, 3072
        // MB leaves 2611 and does not.
        if (usable >= 3'221'225'472.0)
            card = usable;
    }
    if (card > need)
        return "gpu";
    double const memory = double(machine.ram_mb) * 1'048'576.0 * 0.7;
    if (card > 0 && card + memory > need)
        return is_moe ? "moe" : "split";
    return memory > need ? "ram" : "tight";
}

bool is_moe(std::string_view name)
{
    auto const lower = text::to_lower(name);
    for (std::string_view word : {"moe", "mixtral", "gpt-oss", "qwen3-next", "flash-next"})
        if (lower.contains(word))
            return true;
    auto const alnum
        = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (std::size_t i = 0; i < lower.size(); ++i) {
        // An "a" inside a word does not count: "a3b" matches in "qwen3-30b-a3b", but not the tail
        // of "llama3b".
        if (lower[i] != 'a' || (i > 0 && alnum(lower[i - 1])))
            continue;
        std::size_t j = i + 1;
        // Dots are taken along with the digits, so "a2.7b" matches as well.
        while (j < lower.size() && ((lower[j] >= '0' && lower[j] <= '9') || lower[j] == '.'))
            ++j;
        // `j > i + 1` asks for at least one character between the two letters, so a plain "ab" is
        // no match.
        if (j > i + 1 && j < lower.size() && lower[j] == 'b')
            return true;
    }
    return false;
}

} // namespace qlm::local
