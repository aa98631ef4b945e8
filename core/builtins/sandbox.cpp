#include "core/builtins/detail.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/threads/oneshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

extern char** environ;

namespace qlm::builtins {

namespace {

namespace stdfs = std::filesystem;

// Words of a variable's name that say it holds a key, a token or a password. "AUTH" is not one:
// SSH_AUTH_SOCK is how the SSH tool reaches the person's keys without seeing them.
constexpr std::array SECRET_WORDS {"KEY", "KEYS", "APIKEY", "TOKEN", "TOKENS", "SECRET", "SECRETS",
    "PASSWORD", "PASSWD", "PASSPHRASE", "CREDENTIAL", "CREDENTIALS"};

bool names_a_secret(std::string_view name)
{
    std::string upper(name);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper.starts_with("ZK_") || upper.starts_with("QLM_"))
        return true;
    std::istringstream words(upper);
    for (std::string word; std::getline(words, word, '_');) {
        if (std::ranges::find(SECRET_WORDS, word) != SECRET_WORDS.end())
            return true;
    }
    return false;
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(FileId const&) const = default;
};

std::optional<FileId> file_id(stdfs::path const& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileId {info.st_dev, info.st_ino};
}

// The rest of `path` after `base`, component by component; none when it does not begin so.
std::optional<stdfs::path> below(stdfs::path const& base, stdfs::path const& path)
{
    auto [end, rest] = std::ranges::mismatch(base, path);
    if (end != base.end() && !(std::next(end) == base.end() && end->empty()))
        return std::nullopt;
    stdfs::path tail;
    for (; rest != path.end(); ++rest)
        tail /= *rest;
    return tail;
}

std::string joined_path(stdfs::path const& base, stdfs::path const& tail)
{
    return tail.empty() ? base.string() : (base / tail).string();
}

// The data root, and each other place where a mount shows the same folder (a bind mount of it or
// of a folder above it).
std::vector<std::string> data_root_places(stdfs::path const& data_root)
{
    std::error_code code;
    auto const canonical = stdfs::canonical(data_root, code);
    auto const id = code ? std::nullopt : file_id(canonical);
    if (!id)
        return {};
    std::vector<std::string> places {canonical.string()};
    auto const all = fs::mounts();
    // The mount the data root is reached through: the deepest one above it.
    fs::Mount const* home = nullptr;
    std::size_t depth = 0;
    for (auto const& mount : all) {
        auto const size = static_cast<std::size_t>(std::distance(mount.point.begin(), mount.point.end()));
        if (below(mount.point, canonical) && (!home || size >= depth)) {
            home = &mount;
            depth = size;
        }
    }
    if (!home)
        return places;
    auto const inside = stdfs::path(joined_path(home->root, *below(home->point, canonical)));
    for (auto const& mount : all) {
        if (mount.device != home->device)
            continue;
        auto const tail = below(mount.root, inside);
        if (!tail)
            continue;
        auto place = joined_path(mount.point, *tail);
        if (std::ranges::find(places, place) == places.end() && file_id(place) == id)
            places.push_back(std::move(place));
    }
    return places;
}

// What bubblewrap is given before the command: the whole file system as it is, the network as it
// is, a process tree of its own (so that no /proc entry of the node leads back into its files), no
// capabilities even for root, and no terminal to push keys into.
std::vector<std::string> sandbox_arguments(std::vector<std::string> const& hidden)
{
    std::vector<std::string> args {
        "--new-session", "--unshare-pid", "--cap-drop", "ALL", "--dev-bind", "/", "/", "--proc", "/proc"};
    for (auto const& place : hidden)
        args.insert(args.end(), {"--tmpfs", place, "--remount-ro", place});
    args.emplace_back("--");
    return args;
}

// Whether bubblewrap runs here, asked once per program: the reason when it does not.
std::optional<std::string> sandbox_refusal(std::string const& program)
{
    static std::mutex mutex;
    static std::map<std::string, std::optional<std::string>> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(program); it != known.end())
        return it->second;
    ProcessOptions probe;
    probe.program = program;
    probe.args = sandbox_arguments({});
    probe.args.emplace_back("true");
    std::optional<std::string> refusal;
    auto ran = Process::run(std::move(probe), {.time_limit = std::chrono::seconds(30)});
    if (!ran)
        refusal = ran.error().full_text();
    else if (!ran->status.success())
        refusal = std::string(text::trim(text::to_valid_utf8(ran->stderr_bytes)));
    if (refusal)
        log::warn(detail::LOG_TARGET,
            "shell and SSH commands run without the sandbox, able to read Quillmere's data folder: "
            "bubblewrap ({}) cannot run here: {}",
            program, *refusal);
    known.emplace(program, refusal);
    return refusal;
}

// The first child of a process, as the kernel lists them; 0 when it has none.
int first_child(int pid)
{
    std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
    int child = 0;
    in >> child;
    return child;
}

Result<qlm::detail::OwnedFd> namespace_of(int pid, std::string_view kind)
{
    auto const path = fmt::format("/proc/{}/ns/{}", pid, kind);
    qlm::detail::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(Error::from_errno(errno, path));
    return fd;
}

// One sandbox for every command: bubblewrap holds its namespaces open and each command enters
// them, which costs a fraction of making new ones per command.
class Holder {
public:
    // The namespaces of a sandbox that hides `places`, made again when the places changed, when
    // the sandbox ended, and in a process forked from the one that made it.
    Result<std::shared_ptr<Namespaces const>> namespaces(
        std::string const& program, std::vector<std::string> const& places)
    {
        std::lock_guard lock(m_mutex);
        bool const ours = m_owner == ::getpid();
        if (m_process && ours && m_places == places && running())
            return m_namespaces;
        if (!ours)
            // Not our child: a forked process leaves it to the one that made it.
            (void)m_process.release();
        m_process.reset();
        m_namespaces.reset();
        QLM_TRY(make(program, places));
        m_owner = ::getpid();
        m_places = places;
        return m_namespaces;
    }

private:
    bool running()
    {
        auto ended = m_process->try_wait();
        return ended && !*ended;
    }

    Result<> make(std::string const& program, std::vector<std::string> const& places)
    {
        ProcessOptions options;
        options.program = program;
        options.args = sandbox_arguments(places);
        // It holds them until its input ends, which it does when the node closes it or ends.
        options.args.insert(options.args.end(), {"/bin/sh", "-c", "echo ready && read -r line"});
        // Commands see this process in their /proc: it carries nothing of the node's.
        options.clear_env = true;
        options.env = {{"PATH", "/usr/bin:/bin"}};
        options.stdin_mode = Stdio::Pipe;
        options.stdout_mode = Stdio::Pipe;
        options.stderr_mode = Stdio::Null;
        // Its first line says it is ready. A command can write to its output too: what follows
        // is dropped, never held (the slot takes one text and refuses the rest).
        auto [sender, receiver] = make_oneshot<std::string>();
        options.on_stdout_line = [first = std::make_shared<OneshotSender<std::string>>(std::move(sender))](
                                     OutputLine line) { (void)first->send(std::move(line.text)); };
        auto process = std::make_unique<Process>(QLM_TRY(Process::create(std::move(options))));
        auto ready = receiver.wait_for(std::chrono::seconds(30));
        if (!ready || *ready != "ready")
            return fail("the sandbox did not start", ErrorKind::Io);
        int const init = first_child(process->pid());
        int const holder = init ? first_child(init) : 0;
        if (!holder)
            return fail("the sandbox's process was not found", ErrorKind::Io);
        auto namespaces = std::make_shared<Namespaces>();
        struct stat ours {
        }, theirs {};
        auto const user = fmt::format("/proc/{}/ns/user", holder);
        if (::stat("/proc/self/ns/user", &ours) != 0 || ::stat(user.c_str(), &theirs) != 0)
            return fail(Error::from_errno(errno, user));
        if (ours.st_ino != theirs.st_ino)
            namespaces->user = QLM_TRY(namespace_of(holder, "user"));
        namespaces->mount = QLM_TRY(namespace_of(holder, "mnt"));
        namespaces->pid = QLM_TRY(namespace_of(holder, "pid"));
        // The holder must still be the one whose namespaces were opened.
        if (first_child(init) != holder)
            return fail("the sandbox ended while it started", ErrorKind::Io);
        m_process = std::move(process);
        m_namespaces = std::move(namespaces);
        return {};
    }

    std::mutex m_mutex;
    pid_t m_owner = 0;
    std::vector<std::string> m_places;
    std::unique_ptr<Process> m_process;
    std::shared_ptr<Namespaces const> m_namespaces;
};

} // namespace

namespace detail {

std::vector<std::string> hidden_variables(config::Secrets const& secrets)
{
    std::set<std::string_view> values;
    for (auto const& [name, value] : secrets) {
        if (!value.empty())
            values.insert(value);
    }
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view const variable(*entry);
        auto const equals = variable.find('=');
        if (equals == 0 || equals == std::string_view::npos)
            continue;
        auto const name = variable.substr(0, equals);
        if (names_a_secret(name) || values.contains(variable.substr(equals + 1)))
            names.emplace_back(name);
    }
    return names;
}

ProcessOptions confined(BuiltinContext const* context, ProcessOptions options, std::string const& sandbox)
{
    static config::Secrets const no_secrets;
    options.env_remove = hidden_variables(context ? context->secrets : no_secrets);
    if (sandbox_refusal(sandbox))
        return options;
    auto const places = context ? data_root_places(context->data_root) : std::vector<std::string> {};
    // Never destroyed: at the end the node's own exit closes the holder's input, which ends it.
    static Holder& holder = *new Holder;
    auto namespaces = holder.namespaces(sandbox, places);
    if (namespaces) {
        options.namespaces = std::move(*namespaces);
        return options;
    }
    log::warn(detail::LOG_TARGET, "the commands' sandbox cannot be kept, each command makes its own: {}",
        namespaces.error().full_text());
    auto args = sandbox_arguments(places);
    args.push_back(std::move(options.program));
    args.insert(args.end(), std::make_move_iterator(options.args.begin()),
        std::make_move_iterator(options.args.end()));
    options.program = sandbox;
    options.args = std::move(args);
    return options;
}

} // namespace detail

} // namespace qlm::builtins
