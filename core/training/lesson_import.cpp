/*
 * Turns a file or folder of teaching material into one lesson book. The path is resolved to a list
 * of files, each file is read and handed to the parser for its extension, and the parsers append
 * finished lesson lines to one shared vector. Material that does not fit is passed over without an
 * error, so only an empty vector at the end makes the import fail. The book is saved once, after
 * the last file, so a failed import writes nothing.
 */
#include "core/training/training.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/training/lines.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace qlm::training {

namespace {

// Compared with header cells after trimming and lower-casing, so these names must stay lower case.
constexpr std::array QUESTION_HEADERS {"prompt", "question", "input", "user"};
constexpr std::array ANSWER_HEADERS {"response", "completion", "answer", "output", "assistant"};

// Takes both texts by value so that callers can move them in. Empty texts are not checked here;
// the CSV and note parsers do that before they call.
std::string question_and_answer(std::string question, std::string answer)
{
    json::Array messages;
    messages.push_back(json::Object {{"content", std::move(question)}, {"role", "user"}});
    messages.push_back(json::Object {{"content", std::move(answer)}, {"role", "assistant"}});
    return lesson_line(std::move(messages));
}

// A missing key and a member that is not a string both give nothing. The text still belongs to the
// item, so callers copy it into their own strings.
std::optional<std::string_view> text_member(json::Value const& item, std::string_view key)
{
    auto const* value = item.find(key);
    return value ? value->as_string() : std::nullopt;
}

// The lesson of one item of a JSON file, by the first shape that fits it.
std::optional<std::string> item_lesson(json::Value const& item)
{
    if (!item.is_object())
        return std::nullopt;
    // An array under "messages" settles the matter: with fewer than two entries the item is
    // dropped and the other shapes are not tried. The entries go into the lesson as they are,
    // without a look at their roles.
    if (auto const* messages = item.find("messages"); messages && messages->is_array()) {
        if (messages->array().size() < 2)
            return std::nullopt;
        return lesson_line(messages->array());
    }
    // "response" is looked up only when "completion" is absent. If the answer found is not a
    // string, control falls through to the instruction shape below.
    if (auto prompt = text_member(item, "prompt")) {
        auto const* answer = item.find("completion");
        if (!answer)
            answer = item.find("response");
        if (answer && answer->is_string())
            return question_and_answer(std::string(*prompt), std::string(*answer->as_string()));
    }
    auto instruction = text_member(item, "instruction");
    auto output = text_member(item, "output");
    if (instruction && output) {
        // A non-empty input follows the instruction after a blank line: "Translate" with input
        // "Hello" asks "Translate\n\nHello".
        std::string question(*instruction);
        if (auto input = text_member(item, "input"); input && !input->empty())
            question += fmt::format("\n\n{}", *input);
        return question_and_answer(std::move(question), std::string(*output));
    }
    return std::nullopt;
}

// Each line stands alone, so one that does not parse or fits no shape costs only itself.
void jsonl_lessons(std::string_view text, std::vector<std::string>& out)
{
    for (auto line : detail::split_lines(text)) {
        auto item = json::parse(line);
        if (!item)
            continue;
        if (auto lesson = item_lesson(*item))
            out.push_back(std::move(*lesson));
    }
}

// The top level must be an array; a single object gives no lessons, even if item_lesson would
// accept it.
void json_lessons(std::string_view text, std::vector<std::string>& out)
{
    auto value = json::parse(text);
    if (!value || !value->is_array())
        return;
    for (auto const& item : value->array()) {
        if (auto lesson = item_lesson(item))
            out.push_back(std::move(*lesson));
    }
}

using CsvRecord = std::vector<std::string>;

// Fields split at commas, in double quotes where they hold commas, quotes or line ends; records
// end at LF, CR or CR LF.
std::vector<CsvRecord> csv_records(std::string_view text)
{
    std::vector<CsvRecord> records;
    CsvRecord record;
    std::string field;
    bool quoted = false;
    // True once the current record has seen a character. It keeps a last record that is just an
    // empty quoted field, and keeps a closing line end from adding an extra record.
    bool any = false;
    auto end_record = [&] {
        // A moved-from string or vector holds an unspecified value, so both are cleared before the
        // next record fills them.
        record.push_back(std::move(field));
        field.clear();
        records.push_back(std::move(record));
        record.clear();
        any = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (quoted) {
            // A doubled quote inside quotes stands for one quote, and the second is skipped so
            // that it does not close the field. The text "a ""b"", c",d gives the two fields a
            // "b", c and d.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        any = true;
        if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
        } else if (c == '\n' || c == '\r') {
            // CR LF is one line end; without the skip the LF would end a second, empty record.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            end_record();
        } else {
            field += c;
        }
    }
    // Ends a last record that has no line end. A quote left open also arrives here, with the rest
    // of the text in its field.
    if (any || !field.empty() || !record.empty())
        end_record();
    return records;
}

// The leftmost matching column wins, whatever the order of the names: the header "id, Question
// ,Prompt" gives 1.
template <std::size_t N>
std::optional<std::size_t> column_named(CsvRecord const& header, std::array<char const*, N> const& names)
{
    for (std::size_t i = 0; i < header.size(); ++i) {
        auto const name = text::to_lower(text::trim(header[i]));
        if (std::find(names.begin(), names.end(), name) != names.end())
            return i;
    }
    return std::nullopt;
}

void csv_lessons(std::string_view text, std::vector<std::string>& out)
{
    auto const records = csv_records(text);
    if (records.empty())
        return;
    // The first record is taken as the header even when no name matches, and then column 0 is the
    // question and column 1 the answer. With "id,question,answer" the columns are 1 and 2.
    auto const question = column_named(records.front(), QUESTION_HEADERS).value_or(0);
    auto const answer = column_named(records.front(), ANSWER_HEADERS).value_or(1);
    for (std::size_t i = 1; i < records.size(); ++i) {
        auto const& record = records[i];
        // Short records are skipped before they are indexed. A blank line is a record with one
        // empty field, so it is dropped here or by the test for empty text.
        if (question >= record.size() || answer >= record.size())
            continue;
        auto const q = text::trim(record[question]);
        auto const a = text::trim(record[answer]);
        if (!q.empty() && !a.empty())
            out.push_back(question_and_answer(std::string(q), std::string(a)));
    }
}

// The first line is the question and the rest the answer: "# Tides\nThey follow the moon." asks
// "Tides". Text of a single line gives no lesson.
void note_lesson(std::string_view text, std::vector<std::string>& out)
{
    auto const whole = text::trim(text);
    auto const end = whole.find('\n');
    if (end == std::string_view::npos)
        return;
    auto heading = whole.substr(0, end);
    // A heading of nothing but "#" makes the search return npos; the min cuts that to the
    // heading's length, as removing more than the view holds is undefined.
    heading.remove_prefix(std::min(heading.find_first_not_of('#'), heading.size()));
    auto const question = text::trim(heading);
    auto const answer = text::trim(whole.substr(end + 1));
    if (!question.empty() && !answer.empty())
        out.push_back(question_and_answer(std::string(question), std::string(answer)));
}

// The lower-cased text after the last "." of the file name; none for ".name" or a name without one.
std::string extension_of(std::filesystem::path const& path)
{
    auto const name = path.filename().string();
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    return text::to_lower(std::string_view(name).substr(dot + 1));
}

void file_lessons(std::filesystem::path const& path, std::vector<std::string>& out)
{
    // The extension is tested before the read, so other files in a folder are not loaded at all.
    auto const extension = extension_of(path);
    if (extension != "jsonl" && extension != "json" && extension != "csv" && extension != "txt"
        && extension != "md")
        return;
    auto text = fs::read_file(path);
    if (!text || !text::is_valid_utf8(*text))
        return;
    if (extension == "jsonl")
        jsonl_lessons(*text, out);
    else if (extension == "json")
        json_lessons(*text, out);
    else if (extension == "csv")
        csv_lessons(*text, out);
    else
        note_lesson(*text, out);
}

// Every file below the folder, links to files included; links to folders are not followed.
std::vector<std::filesystem::path> files_below(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> out;
    // The error code overloads report failures without throwing. A walk that breaks off keeps the
    // files found so far, and their order is whatever the file system gives.
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    if (error)
        return out;
    for (auto it = walk; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        // A separate code for each entry, so a link that leads nowhere skips that entry and does
        // not end the walk. status() follows links, which is why a link to a file counts as a
        // file.
        std::error_code ignored;
        auto const state = std::filesystem::status(it->path(), ignored);
        if (ignored || !std::filesystem::exists(state) || std::filesystem::is_directory(state))
            continue;
        out.push_back(it->path());
    }
    return out;
}

} // namespace

Result<LessonBookSummary> import_lesson_book(
    config::DataPaths const& paths, std::string_view name, std::string_view source)
{
    auto const slug = util::slugify(name);
    if (slug.empty())
        return fail(NEEDS_A_NAME, ErrorKind::InvalidInput);
    auto const path = config::expand_home(source);
    std::error_code error;
    auto const state = std::filesystem::status(path, error);
    // A single file goes into the same list as a folder's files. If its extension is not accepted
    // it adds no lines, and the import ends with NO_USABLE_LESSONS.
    std::vector<std::filesystem::path> files;
    if (!error && std::filesystem::is_directory(state))
        files = files_below(path);
    else if (!error && std::filesystem::exists(state))
        files.push_back(path);
    else
        return failf(ErrorKind::NotFound, "nothing found at {}", path.string());
    std::vector<std::string> lines;
    for (auto const& file : files)
        file_lessons(file, lines);
    if (lines.empty())
        return fail(NO_USABLE_LESSONS, ErrorKind::InvalidInput);
    return save_lesson_book(paths, slug, lines);
}

} // namespace qlm::training
