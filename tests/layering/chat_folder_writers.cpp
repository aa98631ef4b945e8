// Which sources reach into a chat's folder (sessions/<chat id>/), and how. The trash moves that
// folder with the chat's rows while it holds the chat, so every write in it goes through
// attachments::ChatFolder, which holds the chat and finds it in the store first. A source that
// builds a path into the folder and is not in the table below fails this check, and so does one
// listed as a reader that writes files, or a listed one that no longer reaches the folder: the
// table only ever shrinks, and a new writer has to say how it holds the chat.

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::layering {
namespace {

namespace stdfs = std::filesystem;

enum class Role {
    door, // ChatFolder itself: holds the chat, finds it in the store, then writes
    holds, // writes in the folder only through a held ChatFolder
    moves, // moves the whole folder with the chat's rows, holding the chat (store::lock_chat)
    reads, // builds a path into the folder to read it, and writes no file at all
};

struct Reach {
    std::string_view file;
    Role role;
    std::string_view why;
};

constexpr std::array<Reach, 16> TABLE = {{
    {"core/attachments/chat_folder.cpp", Role::door, "ChatFolder::hold and save_file"},
    {"core/attachments/attachments.hpp", Role::reads, "declares files_dir, the readers' path"},
    {"core/attachments/names.cpp", Role::reads, "files_dir and the list of a chat's files"},
    {"core/attachments/model_parts.cpp", Role::reads, "the attachments a model is given"},
    {"core/engine/ids.hpp", Role::reads, "declares chat_folder"},
    {"core/engine/ids.cpp", Role::reads, "chat_folder, where participants.json is read"},
    {"core/engine/participants.hpp", Role::reads, "declares participants_path"},
    {"core/engine/participants.cpp", Role::holds, "participants.json, written through ChatFolder"},
    {"core/media_make/tools.cpp", Role::holds, "made media moved into a held folder"},
    {"core/storage/overview.cpp", Role::reads, "the size of the chats' files"},
    {"core/sync/bundle_split.cpp", Role::reads, "orders the files a bundle carries"},
    {"core/tools/picture.cpp", Role::reads, "a picture of the chat's files the model asks to see"},
    {"core/trash/moves.cpp", Role::moves, "keep_chat moves the folder into the trash item"},
    {"core/trash/bin.cpp", Role::moves, "restore_chat moves the folder back under the new id"},
    {"server/routes/chat_files.cpp", Role::reads, "the list and the download; uploads go through save_file"},
    {"core/attachments/chat_folder.hpp", Role::reads, "declares ChatFolder"},
}};

// What reaches into a chat's folder: the path builders, a relative path or a join that begins
// with the folder's name, the door.
constexpr std::array<std::string_view, 6> REACHES
    = {"files_dir(", "chat_folder(", "participants_path(", "\"sessions/", "/ \"sessions\"", "ChatFolder"};
// What changes the disk.
constexpr std::array<std::string_view, 23> WRITES
    = {"write_unshared_file(", "create_folders(", "create_directories(", "create_directory(", "rename(",
        "renameat", "copy_file(", "remove(", "remove_all(", "ofstream", "open_append(", "replace_file(",
        "O_CREAT", "O_WRONLY", "fopen(", "last_write_time(", "write_all(", "append_file(", "update_file(",
        "claim_folder(", "move_entry(", "move_entry_new(", "copy_regular_file("};

// The text without its comments, and the same without the insides of its literals.
struct Stripped {
    std::string with_literals;
    std::string code;
};

Stripped strip(std::string_view text)
{
    Stripped out;
    auto both = [&](std::string_view piece) {
        out.with_literals += piece;
        out.code += piece;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, 2) == "//") {
            i = std::min(text.find('\n', i), text.size());
        } else if (text.substr(i, 2) == "/*") {
            auto const end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
            both(" ");
        } else if (text.substr(i, 2) == "R\"") {
            auto const open = text.find('(', i + 2);
            auto const close = std::string(")") + std::string(text.substr(i + 2, open - i - 2)) + "\"";
            auto const end = text.find(close, open);
            auto const stop = end == std::string_view::npos ? text.size() : end + close.size();
            out.with_literals += text.substr(i, stop - i);
            out.code += "\"\"";
            i = stop;
        } else if (text[i] == '"'
            || (text[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))))) {
            char const quote = text[i];
            auto j = i + 1;
            while (j < text.size() && text[j] != quote && text[j] != '\n')
                j += text[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, text.size());
            out.with_literals += text.substr(i, j - i);
            out.code += std::string(2, quote);
            i = j;
        } else {
            both(text.substr(i, 1));
            ++i;
        }
    }
    return out;
}

bool has_any(std::string_view text, auto const& words)
{
    return std::ranges::any_of(
        words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// Every source that reaches the folder against the table, one sentence a fault.
std::vector<std::string> check(
    std::map<std::string, std::string> const& sources, std::span<Reach const> table)
{
    std::vector<std::string> faults;
    std::map<std::string_view, Reach const*> listed;
    for (auto const& reach : table)
        listed[reach.file] = &reach;
    for (auto const& [file, text] : sources) {
        auto const stripped = strip(text);
        bool const reaches = has_any(stripped.with_literals, REACHES);
        auto const found = listed.find(file);
        if (found == listed.end()) {
            if (reaches)
                faults.push_back(fmt::format("{} reaches into a chat's folder: write there through "
                                             "attachments::ChatFolder and list it, or list it as a reader",
                    file));
            continue;
        }
        auto const& reach = *found->second;
        if (!reaches) {
            faults.push_back(
                fmt::format("{} no longer reaches into a chat's folder: take it off the list", file));
            continue;
        }
        bool const writes = has_any(stripped.code, WRITES);
        if (reach.role == Role::reads && writes)
            faults.push_back(
                fmt::format("{} is listed as a reader of a chat's folder but writes files", file));
        if (reach.role == Role::holds && stripped.code.find("ChatFolder::hold(") == std::string::npos)
            faults.push_back(
                fmt::format("{} writes in a chat's folder without holding it (ChatFolder::hold)", file));
        if (reach.role == Role::moves && stripped.code.find("lock_chat(") == std::string::npos)
            faults.push_back(
                fmt::format("{} moves a chat's folder without holding the chat (lock_chat)", file));
    }
    for (auto const& reach : table)
        if (!sources.contains(std::string(reach.file)))
            faults.push_back(fmt::format("{} is listed but not in the tree", reach.file));
    return faults;
}

std::map<std::string, std::string> tree_sources(stdfs::path const& root)
{
    std::map<std::string, std::string> sources;
    for (auto const* top : {"core", "server", "desktop"}) {
        for (auto const& entry : stdfs::recursive_directory_iterator(root / top)) {
            auto const extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp"))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            sources[entry.path().lexically_relative(root).generic_string()] = text.str();
        }
    }
    return sources;
}

TEST(ChatFolderWriters, EveryReachIntoAChatsFolderIsListedWithHowItHoldsTheChat)
{
    auto const faults = check(tree_sources(QLM_SOURCE_DIR), TABLE);
    for (auto const& fault : faults)
        ADD_FAILURE() << fault;
}

TEST(ChatFolderWriters, FindsEveryPlantedFaultAndNoOther)
{
    constexpr std::array<Reach, 4> planted_table = {{
        {"a/reader.cpp", Role::reads, ""},
        {"a/holder.cpp", Role::holds, ""},
        {"a/mover.cpp", Role::moves, ""},
        {"a/gone.cpp", Role::reads, ""},
    }};
    struct Case {
        char const* name;
        std::map<std::string, std::string> sources;
        std::vector<std::string> faults;
    };
    std::map<std::string, std::string> const sound = {
        {"a/reader.cpp",
            "auto f = files_dir(root, id); // rename(a, b) in a comment\nauto s = \"remove(\";\n"},
        {"a/holder.cpp", "auto held = ChatFolder::hold(store, root, id);\nfs::write_unshared_file(p, b);\n"},
        {"a/mover.cpp", "auto l = store::lock_chat(s, id);\nmove(root / \"sessions\" / id);\n"},
        {"a/gone.cpp", "auto p = chat_folder(engine, id);\n"},
        {"a/other.cpp", "fs::write_unshared_file(root / \"agents\" / slug, text); // files_dir(\n"},
    };
    auto with = [&](std::string const& file, std::string text) {
        auto sources = sound;
        sources[file] = std::move(text);
        return sources;
    };
    Case const cases[] = {
        {"sound", sound, {}},
        {"a new writer", with("a/new.cpp", "fs::write_unshared_file(account / \"sessions\" / id / \"x\", b);"),
            {"a/new.cpp reaches into a chat's folder: write there through attachments::ChatFolder and list "
             "it, or list it as a reader"}},
        {"a new one in a raw string",
            with("a/new.cpp", "auto p = R\"(x)\" + std::string(\"sessions/\") + id;"),
            {"a/new.cpp reaches into a chat's folder: write there through attachments::ChatFolder and list "
             "it, or list it as a reader"}},
        {"a reader that writes",
            with("a/reader.cpp", "auto f = QLM_TRY(files_dir(root, id));\nstdfs::rename(a, f / \"b\");\n"),
            {"a/reader.cpp is listed as a reader of a chat's folder but writes files"}},
        {"a holder that holds nothing",
            with("a/holder.cpp", "save(files_dir(root, id));\nstdfs::remove(p);\n"),
            {"a/holder.cpp writes in a chat's folder without holding it (ChatFolder::hold)"}},
        {"a mover without the lock", with("a/mover.cpp", "move_tree(root / \"sessions\" / id, to);\n"),
            {"a/mover.cpp moves a chat's folder without holding the chat (lock_chat)"}},
        {"a listed one that reaches no more", with("a/gone.cpp", "int x = 1;\n"),
            {"a/gone.cpp no longer reaches into a chat's folder: take it off the list"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.sources, planted_table), c.faults);
    }
}

} // namespace
} // namespace qlm::layering
