/*
 * Gives each test a scratch account folder with a real engine and store, and helpers that fill it
 * and read it back. SetUp opens the engine on the folder in `paths`; the helpers for chats need it
 * open, while those for agents and projects write files directly. files_of takes a snapshot that
 * tests compare before and after a call.
 */
#pragma once

#include "core/base/time.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "core/projects/projects.hpp"
#include "core/store/store.hpp"
#include "core/trash/trash.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qlm::trash::test {

namespace stdfs = std::filesystem;

// Every file under the folder (links included) with its content, by relative path; the store's
// files are left out.
inline std::map<std::string, std::string> files_of(stdfs::path const& folder)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    // An error ends the walk quietly, so a folder that does not exist gives an empty map. Empty
    // folders leave no entry either.
    for (stdfs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        auto const relative = it->path().lexically_relative(folder).generic_string();
        if (relative.starts_with("koltrane.db"))
            continue;
        // Links are tested first, because is_regular_file follows them; a link is recorded by its
        // target and what lies behind it is not read.
        if (it->is_symlink())
            files[relative] = "-> " + stdfs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            files[relative] = test_support::get(it->path());
    }
    return files;
}

inline void set_time(stdfs::path const& path, std::int64_t millis)
{
    stdfs::last_write_time(
        path, std::chrono::file_clock::from_sys(time::TimePoint(std::chrono::milliseconds(millis))));
}

// An account folder with its real store, and helpers to fill it.
class TrashFixture : public testing::Test {
protected:
    void SetUp() override { open(); }

    // Opens whatever `paths` names at that moment, so a test can point it at another folder first.
    void open() { engine = QLM_MUST(engine::create(paths)); }
    void close() { engine.reset(); }

    stdfs::path const& root() const { return dir.path(); }

    agents::AgentEntry agent(std::string const& slug, std::string const& name, std::string const& memory = "")
    {
        config::AgentSpec spec;
        spec.name = name;
        auto made = QLM_MUST(agents::save_spec(paths, slug, spec, "You are " + name + "."));
        // Written even when the memory is empty, so a second call for the same slug also clears
        // what was there.
        test_support::put(made.dir / "memory.md", memory);
        return made;
    }

    projects::ProjectEntry project(agents::AgentEntry const& owner, std::string const& name)
    {
        config::ProjectSpec spec;
        spec.name = name;
        return QLM_MUST(projects::create_project(owner, name, spec, "Plan it."));
    }

    // A chat with one message of the person.
    std::string chat(
        std::string const& agent_slug, std::optional<std::string> project, std::string const& title)
    {
        auto made = QLM_MUST(store::create_session(engine->store, agent_slug, project, title, {"p", "m"}));
        QLM_MUST(store::append_user(engine->store, made.id, "Hello from " + title, std::nullopt));
        return made.id;
    }

    std::optional<records::StoreSession> session(std::string const& id) const
    {
        return QLM_MUST(store::get_session(engine->store, id));
    }

    // Without an agent, the chats of all agents are listed.
    std::vector<records::StoreSession> sessions(std::optional<std::string_view> agent = std::nullopt) const
    {
        return QLM_MUST(store::list_sessions(engine->store, agent));
    }

    std::vector<Tomb> tombs() const { return read_tombstone_files(root()); }

    // The order of these members matters: `paths` is built from `dir`, and the engine, declared
    // last, is destroyed before the folder it works on.
    test_support::TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    engine::SharedEngine engine;
};

} // namespace qlm::trash::test
