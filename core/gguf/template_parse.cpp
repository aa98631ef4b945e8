// The parser of templates, rule for rule after Jinja's own (jinja2/parser.py), so that a template
// parses here exactly when it parses there.
#include "core/gguf/template_syntax.hpp"

#include <algorithm>
#include <utility>

namespace qlm::gguf::jinja {

// Shared by the three size checks: the source before lexing, the tokens after it, and the tree
// while it grows.
Error too_large()
{
    return Error("template too large", ErrorKind::InvalidInput);
}

namespace {

// Only literals and plain names start out pure. Other kinds start impure and stay so unless
// mark_pure or parse_condexpr raises the flag once their parts are in place.
ExprPtr new_expr(ExprKind kind, int line)
{
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    e->pure = kind == ExprKind::Literal || kind == ExprKind::Name;
    return e;
}

// Items, attributes and comparisons of pure parts are pure: reading them calls nothing.
void mark_pure(Expr& e)
{
    // A null part counts as impure. The flag is computed from the parts present at this moment, so
    // call it after the last one is added.
    e.pure = std::all_of(e.args.begin(), e.args.end(), [](ExprPtr const& a) { return a && a->pure; });
}

// Recursive descent over a token vector with one cursor, m_pos. Each production leaves the cursor
// on the first token it did not take, which its caller then tests. Expressions go from loosest to
// tightest binding: condexpr, or, and, not, compare, math1, concat, math2, pow, unary, primary.
// Three bounds hold throughout: bytes of nodes (m_held), nesting of productions (m_depth), and
// height of the tree together with its blocks (m_blocks plus height). An object serves for one
// run().
class Parser {
public:
    Parser(std::vector<Token> tokens, ParseLimits limits)
        : m_tokens(std::move(tokens))
        , m_limits(limits)
    {
    }

    // The empty end list means that no tag closes the outermost body, so it reads on to the end of
    // the tokens. A stray endif there reaches parse_statement and is refused as an unknown tag.
    Result<Template> run()
    {
        Template t;
        t.body = QLM_TRY(subparse({}));
        if (cur().type != Tok::Eof)
            return fail(unexpected_end_tag());
        return t;
    }

    // What the tree holds so far, tokens left out: they go when the parse ends.
    std::size_t held() const { return m_held; }

private:
    // Every node is made here, so that what the tree holds is counted against the bound.
    ExprPtr make(ExprKind kind, int line)
    {
        // Counts the node itself. The text of data and string literals is added where it is
        // stored. Nothing is subtracted when a node is dropped, so the tally only rises.
        m_held += sizeof(Expr);
        return new_expr(kind, line);
    }
    std::unique_ptr<Stmt> make_stmt(int line)
    {
        m_held += sizeof(Stmt);
        auto s = std::make_unique<Stmt>();
        s->line = line;
        return s;
    }
    // make() cannot fail, so the bound is tested here instead, on entry to a production and when a
    // node is finished. Between two such tests the tally may pass the bound by the nodes made
    // meanwhile.
    Result<> within_bound() const
    {
        if (m_held > m_limits.max_held) [[unlikely]]
            return fail(too_large());
        return {};
    }
    // Needs at least one token in the vector; next() then keeps m_pos in range.
    Token const& cur() const { return m_tokens[m_pos]; }
    // One token of lookahead, clamped: on the last token it returns that same token instead of
    // reading past the end.
    Token const& look() const { return m_tokens[std::min(m_pos + 1, m_tokens.size() - 1)]; }
    void next()
    {
        // The cursor stays on the last token however often this is called, so productions may
        // advance without checking for the end first.
        if (m_pos + 1 < m_tokens.size())
            ++m_pos;
    }
    // Type and text must both match, so a string literal holding "(" or "if" is not taken for an
    // operator or a keyword.
    bool is_op(char const* op) const { return cur().type == Tok::Op && cur().value == op; }
    bool is_name(char const* name) const { return cur().type == Tok::Name && cur().value == name; }
    // Moves on only when the token matches, and tells the caller which happened; optional syntax
    // is read this way.
    bool skip_op(char const* op)
    {
        if (!is_op(op))
            return false;
        next();
        return true;
    }
    bool skip_name(char const* name)
    {
        if (!is_name(name))
            return false;
        next();
        return true;
    }

    // Names and operators are quoted by their text, such as 'endif', while literals are described
    // by type only, so their contents do not enter the message.
    static std::string describe(Token const& t)
    {
        switch (t.type) {
        case Tok::Eof: return "end of template";
        case Tok::VarEnd: return "end of print statement";
        case Tok::BlockEnd: return "end of statement block";
        case Tok::VarBegin: return "begin of print statement";
        case Tok::BlockBegin: return "begin of statement block";
        case Tok::Data: return "template data / text";
        case Tok::Integer: return "integer";
        case Tok::Float: return "float";
        case Tok::String: return "string";
        default: return "'" + t.value + "'";
        }
    }

    // Takes the line from the current token, so an error has to be built before the cursor moves
    // on.
    Error error(std::string const& message) const { return syntax_error(cur().line, message); }
    Error unexpected() const { return error("unexpected " + describe(cur())); }
    Error unexpected_end_tag() const { return error("Encountered unknown tag '" + cur().value + "'."); }

    Result<> expect_op(char const* op)
    {
        if (!skip_op(op))
            return fail(error(fmt::format("expected token '{}', got {}", op, describe(cur()))));
        return {};
    }
    Result<> expect_name(char const* name)
    {
        if (!skip_name(name))
            return fail(error(fmt::format("expected token '{}', got {}", name, describe(cur()))));
        return {};
    }
    // Keywords are Name tokens too, so words such as "if" are accepted here as a name. The text is
    // copied out before the cursor moves.
    Result<std::string> expect_any_name()
    {
        if (cur().type != Tok::Name)
            return fail(error(fmt::format("expected token 'name', got {}", describe(cur()))));
        std::string name = cur().value;
        next();
        return name;
    }
    Result<> expect(Tok type, char const* what)
    {
        if (cur().type != type)
            return fail(error(fmt::format("expected token '{}', got {}", what, describe(cur()))));
        next();
        return {};
    }

    // Taken on entry to every production, so that no shape of nesting (brackets, conditions,
    // filters, blocks, their mixtures) takes the parser's own stack deeper than the bound.
    class Depth {
    public:
        // Counts one production for as long as the object lives. Callers keep it in a local
        // variable; a discarded one would stop counting at once.
        explicit Depth(Parser& p)
            : m_p(&p)
        {
            ++p.m_depth;
        }
        // enter() hands the object out inside a Result, which moves it. The emptied source must
        // not count down as well, or m_depth would drop twice for one production.
        Depth(Depth&& other) noexcept
            : m_p(std::exchange(other.m_p, nullptr))
        {
        }
        Depth(Depth const&) = delete;
        Depth& operator=(Depth const&) = delete;
        Depth& operator=(Depth&&) = delete;
        ~Depth()
        {
            if (m_p)
                --m_p->m_depth;
        }

    private:
        Parser* m_p;
    };
    // The guard exists before the test, so a refusal also undoes its own count. The bound is on
    // productions, not brackets: one "(" inside a plain expression costs 13 of them, from
    // parse_tuple down through every precedence level to the next parse_primary.
    Result<Depth> enter()
    {
        QLM_TRY(within_bound());
        Depth depth(*this);
        if (m_depth > m_limits.max_recursion)
            return fail(error("template nested too deeply"));
        return depth;
    }

    // A node whose parts are all in place, with its height over them. Chains (a|f|g, a.b[0](), a + b
    // + c) are built by loops, not by recursion, so their height is bounded here, together with the
    // blocks and brackets around them: whatever walks the tree later goes no deeper.
    Result<ExprPtr> grown(ExprPtr e)
    {
        std::size_t below = 0;
        // Parts may be null, as with an omitted slice bound, a missing else, or a filter that
        // stands for a block's body.
        auto see = [&](ExprPtr const& part) {
            if (part)
                below = std::max(below, part->height);
        };
        for (auto const& a : e->args)
            see(a);
        for (auto const& [name, a] : e->named)
            see(a);
        see(e->star_args);
        see(e->star_named);
        // One more than the tallest part: parts of height 3 and 5 give 6. The parts' heights must
        // be final by now, which is why inner nodes are finished before outer ones.
        e->height = below + 1;
        QLM_TRY(within_bound());
        // With max_depth 10 and 3 blocks around, a node of height 7 passes and one of height 8 is
        // refused.
        if (m_blocks + e->height > m_limits.max_depth)
            return fail(error("template nested too deeply"));
        return e;
    }

    // An empty list matches nothing, and only Name tokens are compared.
    bool at_end_token(std::vector<std::string> const& end_tokens) const
    {
        for (auto const& name : end_tokens)
            if (cur().type == Tok::Name && cur().value == name)
                return true;
        return false;
    }

    // Reads text, print statements and tags until an end tag or the end of the tokens. Reaching
    // the end is not an error here; parse_statements makes it one for a body that needs closing.
    Result<Body> subparse(std::vector<std::string> const& end_tokens)
    {
        auto const depth = QLM_TRY(enter());
        // A block's statements are one level deeper in the tree than the block.
        ++m_blocks;
        // Counts the block out again on every return, including the early ones QLM_TRY makes on
        // failure.
        struct Leave {
            std::size_t& blocks;
            ~Leave() { --blocks; }
        } leave {m_blocks};
        if (m_blocks > m_limits.max_depth)
            return fail(error("template nested too deeply"));
        Body body;
        while (cur().type != Tok::Eof) {
            // A reference into m_tokens, which does not change while parsing. It therefore stays
            // valid after next(), and t.line below is still the line of the opening delimiter.
            Token const& t = cur();
            if (t.type == Tok::Data) {
                auto s = make_stmt(t.line);
                s->kind = StmtKind::Output;
                s->text = t.value;
                // The text is a copy beside the one in the token, so it is counted for the tree as
                // well.
                m_held += s->text.size();
                body.push_back(std::move(s));
                next();
            } else if (t.type == Tok::VarBegin) {
                next();
                auto s = make_stmt(t.line);
                s->kind = StmtKind::Print;
                // A bare comma makes a tuple, so {{ a, b }} prints one. An empty {{ }} fails, as
                // there are no parentheses to make it an empty tuple.
                s->expr = QLM_TRY(parse_tuple(false, true, {}, false));
                QLM_TRY(expect(Tok::VarEnd, "end of print statement"));
                body.push_back(std::move(s));
            } else if (t.type == Tok::BlockBegin) {
                next();
                // The block opener is already taken and the end tag's name is left current, so the
                // caller can see which tag ended the body. This must come before parse_statement,
                // which would call the end tag unknown.
                if (!end_tokens.empty() && at_end_token(end_tokens))
                    return body;
                auto s = QLM_TRY(parse_statement(end_tokens));
                body.push_back(std::move(s));
                // Statement parsers stop in front of their closing delimiter, and it is taken here
                // once for all of them. For a loop this is the delimiter after endfor, not the one
                // after the loop's header.
                QLM_TRY(expect(Tok::BlockEnd, "end of statement block"));
            } else
                return fail(unexpected());
        }
        return body;
    }

    // Parses the body of a statement up to one of `end_tokens`, leaving that name current
    // (or past it when drop is set).
    Result<Body> parse_statements(std::vector<std::string> const& end_tokens, bool drop)
    {
        auto const depth = QLM_TRY(enter());
        // A colon before the end of the tag is optional, as in {% if x: %}, and is dropped.
        skip_op(":");
        // Closes the opening tag; the body starts right behind it.
        QLM_TRY(expect(Tok::BlockEnd, "end of statement block"));
        auto body = QLM_TRY(subparse(end_tokens));
        // subparse returns quietly when the tokens run out, so a missing end tag shows only here.
        // The message lists what could have closed the body, for example 'elif' or 'else' or
        // 'endif'.
        if (cur().type == Tok::Eof) {
            std::string names;
            for (auto const& n : end_tokens)
                names += (names.empty() ? "'" : " or '") + n + "'";
            return fail(error(
                "Unexpected end of template. Jinja was looking for the following tags: " + names + "."));
        }
        // Steps over the name of the end tag only. Its closing delimiter stays current for
        // subparse, or for parse_block, which first looks for a name there.
        if (drop)
            next();
        return body;
    }

    // Chooses the production by tag name. The name is still current when the parse_ function is
    // called, so each of them begins with next().
    Result<std::unique_ptr<Stmt>> parse_statement(std::vector<std::string> const& end_tokens)
    {
        auto const depth = QLM_TRY(enter());
        if (cur().type != Tok::Name)
            return fail(error("tag name expected"));
        std::string tag = cur().value;
        auto s = make_stmt(cur().line);
        if (tag == "for")
            return parse_for(std::move(s));
        if (tag == "if")
            return parse_if(std::move(s));
        if (tag == "set")
            return parse_set(std::move(s));
        if (tag == "macro")
            return parse_macro(std::move(s));
        if (tag == "call")
            return parse_call_block(std::move(s));
        if (tag == "filter")
            return parse_filter_block(std::move(s));
        if (tag == "with")
            return parse_with(std::move(s));
        if (tag == "block")
            return parse_block(std::move(s));
        if (tag == "print") {
            next();
            s->kind = StmtKind::Print;
            s->expr = QLM_TRY(parse_tuple(false, true, {}, false));
            return s;
        }
        // These tags would need another template, and there is nothing here to load one, so they
        // fail while parsing even in a branch that would not run.
        if (tag == "include" || tag == "import" || tag == "from" || tag == "extends")
            return fail(error("no loader for this environment specified"));
        // Inside a for, a misplaced endif gives: Encountered unknown tag 'endif'. Jinja was
        // looking for the following tags: 'endfor' or 'else'.
        std::string message = "Encountered unknown tag '" + tag + "'.";
        if (!end_tokens.empty()) {
            std::string names;
            for (auto const& n : end_tokens)
                names += (names.empty() ? "'" : " or '") + n + "'";
            message += " Jinja was looking for the following tags: " + names + ".";
        }
        return fail(error(message));
    }

    Result<std::unique_ptr<Stmt>> parse_for(std::unique_ptr<Stmt> s)
    {
        auto const depth = QLM_TRY(enter());
        next();
        s->kind = StmtKind::For;
        // Targets are read as primaries, so the "in" that follows is not taken for a comparison.
        // Naming it as an end also allows a trailing comma: for a, in pairs.
        s->target = QLM_TRY(parse_assign_target({"in"}));
        QLM_TRY(expect_name("in"));
        // Inline conditions are off here, because an "if" after the iterable is the loop's own
        // filter, as in: for x in xs if x.ok. Otherwise the expression would swallow it.
        s->expr = QLM_TRY(parse_tuple(false, false, {"recursive"}, false));
        if (skip_name("if"))
            s->condition = QLM_TRY(parse_expression(true));
        s->recursive = skip_name("recursive");
        s->body = QLM_TRY(parse_statements({"endfor", "else"}, false));
        // Read before next() moves off the word. When it is endfor, that step finishes the
        // statement; when it is else, a second body runs up to endfor.
        bool is_else = cur().value == "else";
        next();
        if (is_else)
            s->else_body = QLM_TRY(parse_statements({"endfor"}, true));
        return s;
    }

    // Collects the if and each elif as a pair of test and body in source order. An else body is
    // kept apart, and stays empty when there is none.
    Result<std::unique_ptr<Stmt>> parse_if(std::unique_ptr<Stmt> s)
    {
        auto const depth = QLM_TRY(enter());
        next();
        s->kind = StmtKind::If;
        while (true) {
            auto test = QLM_TRY(parse_tuple(false, false, {}, false));
            auto body = QLM_TRY(parse_statements({"elif", "else", "endif"}, false));
            s->branches.emplace_back(std::move(test), std::move(body));
            // Copied, since the choice is made after the cursor has moved on. For elif the loop
            // then starts directly at the next test; for endif nothing is left but the closing
            // delimiter.
            std::string word = cur().value;
            next();
            if (word == "elif")
                continue;
            if (word == "else")
                s->else_body = QLM_TRY(parse_statements({"endif"}, true));
            break;
        }
        return s;
    }

    Result<std::unique_ptr<Stmt>> parse_set(std::unique_ptr<Stmt> s)
    {
        auto const depth = QLM_TRY(enter());
        next();
        // The form "ns.x" needs its own path, because parse_assign_target accepts plain names and
        // tuples of them only. One token of lookahead tells the two apart.
        if (cur().type == Tok::Name && look().type == Tok::Op && look().value == ".") {
            auto ns = make(ExprKind::Name, cur().line);
            ns->name = cur().value;
            next();
            next();
            auto attr = make(ExprKind::Attribute, cur().line);
            attr->name = QLM_TRY(expect_any_name());
            attr->args.push_back(std::move(ns));
            s->target = std::move(attr);
        } else
            s->target = QLM_TRY(parse_assign_target({}));
        // An equals sign gives the one-line form, where 1, 2 is a tuple value. Without it the
        // value is the body up to endset.
        if (skip_op("=")) {
            s->kind = StmtKind::Set;
            s->expr = QLM_TRY(parse_tuple(false, true, {}, false));
            return s;
        }
        s->kind = StmtKind::SetBlock;
        // In the block form, filters may follow the name: {% set x | upper %}. The null node at
        // the bottom of the chain stands for the body, which is not parsed yet.
        if (is_op("|"))
            s->expr = QLM_TRY(parse_filter(nullptr, false));
        s->body = QLM_TRY(parse_statements({"endset"}, true));
        return s;
    }

    // Reads a parameter list for macros and call blocks, appending to s.params. A comma has to be
    // followed by a name, so unlike call arguments the list takes no trailing comma.
    Result<> parse_signature(Stmt& s)
    {
        auto const depth = QLM_TRY(enter());
        QLM_TRY(expect_op("("));
        while (!is_op(")")) {
            if (!s.params.empty())
                QLM_TRY(expect_op(","));
            Param p;
            p.name = QLM_TRY(expect_any_name());
            if (skip_op("="))
                p.default_value = QLM_TRY(parse_expression(true));
            else if (!s.params.empty() && s.params.back().default_value)
                return fail(error("non-default argument follows default argument"));
            s.params.push_back(std::move(p));
        }
        next();
        return {};
    }

    Result<std::unique_ptr<Stmt>> parse_macro(std::unique_ptr<Stmt> s)
    {
        auto const depth = QLM_TRY(enter());
        next();
        s->kind = StmtKind::Macro;
        s->text = QLM_TRY(expect_any_name());
        QLM_TRY(parse_signature(*s));
        // Marks where the body's tokens begin. The signature and its default values lie before
        // this point and are not scanned.
        std::size_t first = m_pos;
        s->body = QLM_TRY(parse_statements({"endmacro"}, true));
        // Decides from the tokens, not the tree, whether the body mentions these three names. Any
        // Name token counts, so x.caller or a use inside a nested macro also sets the flag, while
        // the word in a string or in plain text does not.
        for (std::size_t i = first; i < m_pos; ++i) {
            if (m_tokens[i].type != Tok::Name)
                continue;
            s->uses_varargs |= m_tokens[i].value == "varargs";
            s->uses_kwargs |= m_tokens[i].value == "kwargs";
            s->uses_caller |= m_tokens[i].value == "caller";
        }
        return s;
    }

    Result<std::unique_ptr<Stmt>> parse_call_block(std::unique_ptr<Stmt> s)
    {
        auto const depth = QLM_TRY(enter());
        next();
        s->kind = StmtKind::CallBlock;
        // The parentheses right after the tag are the parameters the body receives, as in {%
        // call(item) list(items) %}; the call itself comes after them.
        if (is_op("("))
            QLM_TRY(parse_signature(*s));
        s->expr = QLM_TRY(parse_expression(true));
        // The outermost node has to be the call. With {% call f() | upper %} it is a filter, which
        // is refused.
        if (s->expr->kind != ExprKind::Call)
            return fail(error("expected call"));
        s->body = QLM_TRY(parse_statements({"endcall"}, true));
        return s;
    }

    Result<std::unique_ptr<Stmt>> parse_filter_block(std::unique_ptr<Stmt> s)
    {
        auto const depth = QLM_TRY(enter());
        next();
        s->kind = StmtKind::FilterBlock;
        // The first filter has no "|" in front of it, hence the inline start. The null node stands
        // for the block's body.
        s->expr = QLM_TRY(parse_filter(nullptr, true));
        s->body = QLM_TRY(parse_statements({"endfilter"}, true));
        return s;
    }

    Result<std::unique_ptr<Stmt>> parse_with(std::unique_ptr<Stmt> s)
    {
        auto const depth = QLM_TRY(enter());
        next();
        s->kind = StmtKind::With;
        // Zero assignments are allowed, and then the block only wraps its body.
        while (cur().type != Tok::BlockEnd) {
            if (!s->assignments.empty())
                QLM_TRY(expect_op(","));
            auto target = QLM_TRY(parse_assign_target({}));
            QLM_TRY(expect_op("="));
            // Not parse_tuple, because a comma here starts the next assignment: a = 1, b = 2 is
            // two assignments, and a tuple value needs parentheses.
            auto value = QLM_TRY(parse_expression(true));
            s->assignments.emplace_back(std::move(target), std::move(value));
        }
        s->body = QLM_TRY(parse_statements({"endwith"}, true));
        return s;
    }

    Result<std::unique_ptr<Stmt>> parse_block(std::unique_ptr<Stmt> s)
    {
        auto const depth = QLM_TRY(enter());
        next();
        s->kind = StmtKind::Block;
        s->text = QLM_TRY(expect_any_name());
        // Both words are accepted in this order and leave no trace in the statement.
        skip_name("scoped");
        skip_name("required");
        s->body = QLM_TRY(parse_statements({"endblock"}, true));
        // The end tag may repeat the block's name, and then it has to be the same.
        // parse_statements has already stepped over endblock, so a name still current is that one.
        if (cur().type == Tok::Name) {
            if (cur().value != s->text)
                return fail(error("mismatching name of block"));
            next();
        }
        return s;
    }

    // Parses a target as an expression and then checks its shape, which gives a clearer error than
    // failing on a token. extra_end names the words that may follow a trailing comma.
    Result<ExprPtr> parse_assign_target(std::vector<std::string> const& extra_end)
    {
        auto const depth = QLM_TRY(enter());
        auto target = QLM_TRY(parse_tuple(true, true, extra_end, false));
        auto assignable = [](Expr const& e) { return e.kind == ExprKind::Name; };
        bool ok = assignable(*target);
        // Each item has to be a plain name. A nested target such as (a, b), c is refused, because
        // its first item is itself a tuple.
        if (target->kind == ExprKind::Tuple) {
            ok = true;
            for (auto const& item : target->args)
                ok = ok && assignable(*item);
        }
        if (!ok)
            return fail(error("can't assign to '"
                + std::string(target->kind == ExprKind::Literal ? "Const" : "expression") + "'"));
        return target;
    }

    // Tells whether a tuple stops here instead of going on to another item; asked after each
    // comma, this is what permits a trailing one.
    bool is_tuple_end(std::vector<std::string> const& extra_end) const
    {
        if (cur().type == Tok::VarEnd || cur().type == Tok::BlockEnd || cur().type == Tok::Eof || is_op(")"))
            return true;
        return at_end_token(extra_end);
    }

    // Reads one expression or a comma list. simplified takes only primaries, for assignment
    // targets; with_condexpr is off where a following "if" belongs to the statement;
    // explicit_parentheses allows the empty tuple.
    Result<ExprPtr> parse_tuple(bool simplified, bool with_condexpr,
        std::vector<std::string> const& extra_end, bool explicit_parentheses)
    {
        auto const depth = QLM_TRY(enter());
        int line = cur().line;
        std::vector<ExprPtr> args;
        // The comma makes the tuple, not the number of items: (1) gives back the literal itself,
        // while (1,) gives a tuple of one.
        bool is_tuple = false;
        while (true) {
            if (!args.empty())
                QLM_TRY(expect_op(","));
            if (is_tuple_end(extra_end))
                break;
            if (simplified)
                args.push_back(QLM_TRY(parse_primary()));
            else
                args.push_back(QLM_TRY(parse_expression(with_condexpr)));
            if (is_op(","))
                is_tuple = true;
            else
                break;
        }
        if (!is_tuple) {
            if (!args.empty())
                return std::move(args.front());
            // No items and no comma: () is the empty tuple, but the same emptiness without
            // parentheses is a missing expression.
            if (!explicit_parentheses)
                return fail(error("Expected an expression, got " + describe(cur())));
        }
        auto t = make(ExprKind::Tuple, line);
        t->args = std::move(args);
        return grown(std::move(t));
    }

    Result<ExprPtr> parse_expression(bool with_condexpr)
    {
        auto const depth = QLM_TRY(enter());
        return with_condexpr ? parse_condexpr() : parse_or();
    }

    Result<ExprPtr> parse_condexpr()
    {
        auto const depth = QLM_TRY(enter());
        auto expr1 = QLM_TRY(parse_or());
        // For "a if x else b if y else c" the recursion after else takes the rest, giving a if x
        // else (b if y else c). The loop repeats only without an else: in "a if x if y" the second
        // condition wraps the first.
        while (skip_name("if")) {
            auto cond = make(ExprKind::Condition, cur().line);
            auto expr2 = QLM_TRY(parse_or());
            ExprPtr expr3;
            if (skip_name("else"))
                expr3 = QLM_TRY(parse_condexpr());
            // The parts are stored as test, value, alternative, which is not their order in the
            // source. Without an else the third is null.
            cond->args.push_back(std::move(expr2));
            cond->args.push_back(std::move(expr1));
            cond->args.push_back(std::move(expr3));
            // (1 if a == b else 0) of pure parts, with both sides given, calls nothing either.
            cond->pure = cond->args[0]->pure && cond->args[1]->pure && cond->args[2] && cond->args[2]->pure;
            expr1 = QLM_TRY(grown(std::move(cond)));
        }
        return expr1;
    }

    // Joins two finished operands under one node that carries the left one's line. The loops that
    // call it pass the result back in as the left operand, so a - b - c becomes (a - b) - c.
    Result<ExprPtr> binary(ExprKind kind, ExprPtr left, ExprPtr right, std::string op = {})
    {
        auto e = make(kind, left->line);
        // Looked up before the move on the next line takes the text away.
        e->op = operator_of(op);
        e->name = std::move(op);
        e->args.push_back(std::move(left));
        e->args.push_back(std::move(right));
        return grown(std::move(e));
    }

    // Its operands come from parse_and, so "and" binds tighter: a or b and c is a or (b and c).
    Result<ExprPtr> parse_or()
    {
        auto const depth = QLM_TRY(enter());
        auto left = QLM_TRY(parse_and());
        while (skip_name("or")) {
            auto right = QLM_TRY(parse_and());
            left = QLM_TRY(binary(ExprKind::Or, std::move(left), std::move(right)));
        }
        return left;
    }

    Result<ExprPtr> parse_and()
    {
        auto const depth = QLM_TRY(enter());
        auto left = QLM_TRY(parse_not());
        while (skip_name("and")) {
            auto right = QLM_TRY(parse_not());
            left = QLM_TRY(binary(ExprKind::And, std::move(left), std::move(right)));
        }
        return left;
    }

    // Recurses for repeated "not", and otherwise hands on to a whole comparison, so not a == b
    // means not (a == b).
    Result<ExprPtr> parse_not()
    {
        auto const depth = QLM_TRY(enter());
        if (is_name("not")) {
            auto e = make(ExprKind::Not, cur().line);
            next();
            e->args.push_back(QLM_TRY(parse_not()));
            return grown(std::move(e));
        }
        return parse_compare();
    }

    // A chain is one node, not nested pairs: a < b < c has the parts a, b, c and the operators <,
    // <. There is one more part than operators.
    Result<ExprPtr> parse_compare()
    {
        auto const depth = QLM_TRY(enter());
        auto expr = QLM_TRY(parse_math1());
        ExprPtr cmp;
        while (true) {
            std::string op;
            if (cur().type == Tok::Op
                && (cur().value == "==" || cur().value == "!=" || cur().value == "<" || cur().value == "<="
                    || cur().value == ">" || cur().value == ">=")) {
                op = cur().value;
                next();
            } else if (skip_name("in"))
                op = "in";
            else if (is_name("not") && look().type == Tok::Name && look().value == "in") {
                next();
                next();
                op = "notin";
            } else
                break;
            // The node is made at the first operator, so an expression without one passes through
            // unchanged. The line is read before expr is moved in.
            if (!cmp) {
                cmp = make(ExprKind::Compare, expr->line);
                cmp->args.push_back(std::move(expr));
            }
            cmp->ops.push_back(operator_of(op));
            cmp->args.push_back(QLM_TRY(parse_math1()));
        }
        if (!cmp)
            return expr;
        mark_pure(*cmp);
        return grown(std::move(cmp));
    }

    // Sums group from the left: 10 - 4 - 3 is (10 - 4) - 3, which is 3. The operands come from
    // parse_concat, so "~" binds tighter than "+": a ~ b + c is (a ~ b) + c.
    Result<ExprPtr> parse_math1()
    {
        auto const depth = QLM_TRY(enter());
        auto left = QLM_TRY(parse_concat());
        while (is_op("+") || is_op("-")) {
            std::string op = cur().value;
            next();
            {
                auto right = QLM_TRY(parse_concat());
                left = QLM_TRY(binary(ExprKind::Binary, std::move(left), std::move(right), op));
            }
        }
        return left;
    }

    Result<ExprPtr> parse_concat()
    {
        auto const depth = QLM_TRY(enter());
        auto first = QLM_TRY(parse_math2());
        // A run of "~" becomes one flat node: a ~ b ~ c has three parts, and a long run adds a
        // single level of height.
        if (!is_op("~"))
            return first;
        auto e = make(ExprKind::Concat, first->line);
        e->args.push_back(std::move(first));
        while (skip_op("~"))
            e->args.push_back(QLM_TRY(parse_math2()));
        return grown(std::move(e));
    }

    // The four operators share one level and group from the left: 2 * 3 % 4 is (2 * 3) % 4, which
    // is 2.
    Result<ExprPtr> parse_math2()
    {
        auto const depth = QLM_TRY(enter());
        auto left = QLM_TRY(parse_pow());
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            std::string op = cur().value;
            next();
            {
                auto right = QLM_TRY(parse_pow());
                left = QLM_TRY(binary(ExprKind::Binary, std::move(left), std::move(right), op));
            }
        }
        return left;
    }

    // Powers group from the left too: 2 ** 3 ** 2 is (2 ** 3) ** 2, which is 64. A sign binds
    // tighter than the power, so -2 ** 2 is (-2) ** 2, which is 4.
    Result<ExprPtr> parse_pow()
    {
        auto const depth = QLM_TRY(enter());
        auto left = QLM_TRY(parse_unary(true));
        while (skip_op("**")) {
            auto right = QLM_TRY(parse_unary(true));
            left = QLM_TRY(binary(ExprKind::Binary, std::move(left), std::move(right), "**"));
        }
        return left;
    }

    Result<ExprPtr> parse_unary(bool with_filter)
    {
        auto const depth = QLM_TRY(enter());
        ExprPtr node;
        if (is_op("-") || is_op("+")) {
            node = make(is_op("-") ? ExprKind::Negate : ExprKind::Plus, cur().line);
            next();
            // Filters are held back from the operand, so that they apply to the signed value:
            // -x|abs is (-x)|abs. Attributes, subscripts and calls are still taken inside: -a.b
            // negates a.b.
            node->args.push_back(QLM_TRY(parse_unary(false)));
            // messages[-1]: a negative number is a literal, read as a key without a step of its own.
            auto& operand = *node->args[0];
            // The smallest 64-bit integer has no positive counterpart, and negating it would
            // overflow, so it keeps its Negate node.
            bool const number = operand.kind == ExprKind::Literal
                && ((operand.literal.is_int() && operand.literal.integer() != INT64_MIN)
                    || operand.literal.is_float());
            // With --5 the inner step yields the literal -5 and the outer one turns it back into
            // 5. Only minus is folded; +5 keeps its Plus node.
            if (node->kind == ExprKind::Negate && number) {
                operand.literal = operand.literal.is_int() ? Value(-operand.literal.integer())
                                                           : Value(-operand.literal.get<double>());
                node = std::move(node->args[0]);
            } else
                node = QLM_TRY(grown(std::move(node)));
        } else
            node = QLM_TRY(parse_primary());
        node = QLM_TRY(parse_postfix(std::move(node)));
        if (with_filter)
            node = QLM_TRY(parse_filter_expr(std::move(node)));
        return node;
    }

    // Reads the smallest units: constants, names, literals, and anything in brackets. What follows
    // them, such as .x, [0] or (), is left to parse_postfix.
    Result<ExprPtr> parse_primary()
    {
        auto const depth = QLM_TRY(enter());
        Token const& t = cur();
        if (t.type == Tok::Name) {
            ExprPtr e;
            // Both spellings of the constants are recognised before names, so a variable called
            // true or None cannot be referred to by name.
            if (t.value == "true" || t.value == "True" || t.value == "false" || t.value == "False") {
                e = make(ExprKind::Literal, t.line);
                e->literal = Value(t.value == "true" || t.value == "True");
            } else if (t.value == "none" || t.value == "None") {
                e = make(ExprKind::Literal, t.line);
                e->literal = Value(None {});
            } else {
                e = make(ExprKind::Name, t.line);
                e->name = t.value;
            }
            next();
            return e;
        }
        if (t.type == Tok::String) {
            auto e = make(ExprKind::Literal, t.line);
            std::string text;
            // Adjacent string literals join into one: 'a' 'b' is the literal 'ab'.
            while (cur().type == Tok::String) {
                text += cur().value;
                next();
            }
            m_held += text.size();
            e->literal = Value(std::move(text));
            return e;
        }
        if (t.type == Tok::Integer || t.type == Tok::Float) {
            auto e = make(ExprKind::Literal, t.line);
            e->literal = t.number;
            next();
            return e;
        }
        if (is_op("(")) {
            next();
            // Parentheses leave no node of their own; the result is the inner expression, or a
            // tuple if there was a comma or nothing inside.
            auto e = QLM_TRY(parse_tuple(false, true, {}, true));
            QLM_TRY(expect_op(")"));
            return e;
        }
        if (is_op("[")) {
            auto e = make(ExprKind::List, t.line);
            next();
            while (!is_op("]")) {
                if (!e->args.empty())
                    QLM_TRY(expect_op(","));
                // A comma right before the closing bracket is allowed: [1, 2,] has two items.
                if (is_op("]"))
                    break;
                e->args.push_back(QLM_TRY(parse_expression(true)));
            }
            QLM_TRY(expect_op("]"));
            return grown(std::move(e));
        }
        if (is_op("{")) {
            auto e = make(ExprKind::Dict, t.line);
            next();
            while (!is_op("}")) {
                if (!e->args.empty())
                    QLM_TRY(expect_op(","));
                if (is_op("}"))
                    break;
                // Keys and values alternate in one flat list: {'a': 1, 'b': 2} gives four parts,
                // with each key directly before its value.
                e->args.push_back(QLM_TRY(parse_expression(true)));
                QLM_TRY(expect_op(":"));
                e->args.push_back(QLM_TRY(parse_expression(true)));
            }
            QLM_TRY(expect_op("}"));
            return grown(std::move(e));
        }
        return fail(unexpected());
    }

    // Wraps the node from the inside out: a.b[0]() becomes a call of an item of an attribute of a.
    // The loop adds no recursion per link, which is why grown() bounds the height of the chain.
    Result<ExprPtr> parse_postfix(ExprPtr node)
    {
        auto const depth = QLM_TRY(enter());
        while (true) {
            if (is_op(".") || is_op("["))
                node = QLM_TRY(parse_subscript(std::move(node)));
            else if (is_op("("))
                node = QLM_TRY(parse_call(std::move(node)));
            else
                return node;
        }
    }

    // Applies filters and tests from left to right, as well as a call placed right after one of
    // them. Unlike parse_postfix it takes no "." or "[".
    Result<ExprPtr> parse_filter_expr(ExprPtr node)
    {
        auto const depth = QLM_TRY(enter());
        while (true) {
            if (is_op("|"))
                node = QLM_TRY(parse_filter(std::move(node), false));
            else if (is_name("is"))
                node = QLM_TRY(parse_test(std::move(node)));
            else if (is_op("("))
                node = QLM_TRY(parse_call(std::move(node)));
            else
                return node;
        }
    }

    Result<ExprPtr> parse_subscript(ExprPtr node)
    {
        auto const depth = QLM_TRY(enter());
        int line = cur().line;
        if (skip_op(".")) {
            Token const& t = cur();
            if (t.type == Tok::Name) {
                auto e = make(ExprKind::Attribute, line);
                e->name = t.value;
                // Both facts about the name are worked out once here and kept in the node.
                e->loop_field = loop_field_of(e->name);
                e->method_name = is_method_name(e->name);
                e->args.push_back(std::move(node));
                mark_pure(*e);
                next();
                return grown(std::move(e));
            }
            // a.0 is the same as a[0]: an Item whose key is the integer literal.
            if (t.type != Tok::Integer)
                return fail(error("expected name or number"));
            auto e = make(ExprKind::Item, line);
            auto key = make(ExprKind::Literal, line);
            key->literal = t.number;
            e->args.push_back(std::move(node));
            e->args.push_back(std::move(key));
            mark_pure(*e);
            next();
            return grown(std::move(e));
        }
        next(); // "["
        std::vector<ExprPtr> args;
        while (!is_op("]")) {
            if (!args.empty())
                QLM_TRY(expect_op(","));
            args.push_back(QLM_TRY(parse_subscribed()));
        }
        QLM_TRY(expect_op("]"));
        // A lone slice becomes the node itself. The sliced value goes in front, giving value,
        // start, stop, step, and the height is taken again because the new part may be the
        // tallest.
        if (args.size() == 1 && args[0]->kind == ExprKind::Slice) {
            args[0]->args.insert(args[0]->args.begin(), std::move(node));
            return grown(std::move(args[0]));
        }
        auto e = make(ExprKind::Item, line);
        e->args.push_back(std::move(node));
        if (args.size() == 1)
            e->args.push_back(std::move(args[0]));
        else {
            // Several keys become one tuple, so a[1, 2] looks up (1, 2). Empty brackets arrive
            // here as well and give an empty tuple as the key.
            auto t = make(ExprKind::Tuple, line);
            t->args = std::move(args);
            e->args.push_back(QLM_TRY(grown(std::move(t))));
        }
        mark_pure(*e);
        return grown(std::move(e));
    }

    // Returns a plain expression, or a slice with exactly three parts, null where left out. 1:5
    // gives 1, 5, null. For ::2 the first colon gives a null start, the second, seen but not yet
    // taken, a null stop, and then 2 is the step.
    Result<ExprPtr> parse_subscribed()
    {
        auto const depth = QLM_TRY(enter());
        int line = cur().line;
        std::vector<ExprPtr> parts;
        if (skip_op(":"))
            parts.push_back(nullptr);
        else {
            auto node = QLM_TRY(parse_expression(true));
            if (!is_op(":"))
                return node;
            next();
            parts.push_back(std::move(node));
        }
        if (is_op(":"))
            parts.push_back(nullptr);
        else if (!is_op("]") && !is_op(","))
            parts.push_back(QLM_TRY(parse_expression(true)));
        else
            parts.push_back(nullptr);
        // Whether or not a stop was given, the cursor is now on the second colon or at the end of
        // the slice, so the third part is settled here.
        if (skip_op(":")) {
            if (!is_op("]") && !is_op(","))
                parts.push_back(QLM_TRY(parse_expression(true)));
            else
                parts.push_back(nullptr);
        } else
            parts.push_back(nullptr);
        auto e = make(ExprKind::Slice, line);
        e->args = std::move(parts);
        return grown(std::move(e));
    }

    // Appends to a node whose args[0] the caller has already filled with the callee or the
    // filtered or tested value. The order is fixed: positional, then named, then *, then **, with
    // at most one of each star form.
    Result<> parse_call_args(Expr& e)
    {
        auto const depth = QLM_TRY(enter());
        QLM_TRY(expect_op("("));
        bool require_comma = false;
        while (!is_op(")")) {
            // Asked from the second argument on. A comma may also be the last thing before the
            // closing parenthesis.
            if (require_comma) {
                QLM_TRY(expect_op(","));
                if (is_op(")"))
                    break;
            }
            if (is_op("*")) {
                if (e.star_args || e.star_named)
                    return fail(error("invalid syntax for function call expression"));
                next();
                e.star_args = QLM_TRY(parse_expression(true));
            } else if (is_op("**")) {
                if (e.star_named)
                    return fail(error("invalid syntax for function call expression"));
                next();
                e.star_named = QLM_TRY(parse_expression(true));
            } else if (cur().type == Tok::Name && look().type == Tok::Op && look().value == "=") {
                if (e.star_args || e.star_named)
                    return fail(error("invalid syntax for function call expression"));
                std::string key = cur().value;
                next();
                next();
                e.named.emplace_back(key, QLM_TRY(parse_expression(true)));
            } else {
                if (e.star_args || e.star_named || !e.named.empty())
                    return fail(error("invalid syntax for function call expression"));
                e.args.push_back(QLM_TRY(parse_expression(true)));
            }
            require_comma = true;
        }
        next();
        return {};
    }

    // The callee becomes args[0], and the positional arguments follow it.
    Result<ExprPtr> parse_call(ExprPtr node)
    {
        auto const depth = QLM_TRY(enter());
        auto e = make(ExprKind::Call, cur().line);
        e->args.push_back(std::move(node));
        QLM_TRY(parse_call_args(*e));
        return grown(std::move(e));
    }

    // Builds a chain from the inside out: x|f|g is g applied to f applied to x. start_inline lets
    // the first name come without a "|" and holds for that one only. A null node is kept as the
    // innermost args[0].
    Result<ExprPtr> parse_filter(ExprPtr node, bool start_inline)
    {
        auto const depth = QLM_TRY(enter());
        while (is_op("|") || start_inline) {
            if (!start_inline)
                next();
            start_inline = false;
            auto e = make(ExprKind::Filter, cur().line);
            e->name = QLM_TRY(expect_any_name());
            // Dots after a filter belong to its name: x|first.y asks for a filter called first.y,
            // not for an attribute of the result.
            while (skip_op("."))
                e->name += "." + QLM_TRY(expect_any_name());
            e->args.push_back(std::move(node));
            if (is_op("("))
                QLM_TRY(parse_call_args(*e));
            node = QLM_TRY(grown(std::move(e)));
        }
        return node;
    }

    Result<ExprPtr> parse_test(ExprPtr node)
    {
        auto const depth = QLM_TRY(enter());
        next(); // "is"
        auto e = make(ExprKind::Test, cur().line);
        // "is not" is kept as a flag on the test, so no separate Not node is made.
        e->negated = skip_name("not");
        e->name = QLM_TRY(expect_any_name());
        while (skip_op("."))
            e->name += "." + QLM_TRY(expect_any_name());
        e->args.push_back(std::move(node));
        Token const& t = cur();
        // A single argument may come without parentheses: x is divisibleby 3. The words else, or
        // and and are left alone, because they go on with the surrounding expression, as in: x is
        // defined and y.
        if (is_op("("))
            QLM_TRY(parse_call_args(*e));
        else if ((t.type == Tok::Name || t.type == Tok::String || t.type == Tok::Integer
                     || t.type == Tok::Float || is_op("[") || is_op("{"))
            && !is_name("else") && !is_name("or") && !is_name("and")) {
            if (is_name("is"))
                return fail(error("You cannot chain multiple tests with is"));
            // Only a primary with its postfixes is taken, so x is divisibleby 3 + 1 adds 1 to the
            // result of the test.
            auto arg = QLM_TRY(parse_primary());
            e->args.push_back(QLM_TRY(parse_postfix(std::move(arg))));
        }
        return grown(std::move(e));
    }

    std::vector<Token> m_tokens;
    // Stays below m_tokens.size(), as next() is what moves it and it stops at the last token.
    std::size_t m_pos = 0;
    ParseLimits m_limits;
    std::size_t m_depth = 0; // productions being parsed inside each other
    std::size_t m_blocks = 0; // blocks around the one being parsed
    std::size_t m_held = 0; // bytes of the nodes made
};

// Jinja's compiler refuses an unknown filter or test, except in the frame of an if statement or
// an inline if, where it fails only when reached.
class NameCheck {
public:
    // Keeps references to both functions, so they must outlive this object.
    NameCheck(std::function<bool(std::string_view)> const& filter,
        std::function<bool(std::string_view)> const& test)
        : m_filter(filter)
        , m_test(test)
    {
    }

    Result<> body(Body& b, bool soft)
    {
        for (auto& s : b)
            QLM_TRY(stmt(*s, soft));
        return {};
    }

private:
    Result<> stmt(Stmt& s, bool soft)
    {
        switch (s.kind) {
        case StmtKind::Output: return {};
        case StmtKind::Print: return expr(s.expr.get(), soft);
        // Tests and bodies alike become soft here, whatever surrounds the statement.
        case StmtKind::If:
            for (auto& [test, b] : s.branches) {
                QLM_TRY(expr(test.get(), true));
                QLM_TRY(body(b, true));
            }
            return body(s.else_body, true);
        // The iterable is evaluated outside the loop and keeps the surrounding softness. The
        // filter and both bodies are strict again, so an unknown filter in a for inside an if is
        // still refused.
        case StmtKind::For:
            QLM_TRY(expr(s.expr.get(), soft));
            QLM_TRY(expr(s.condition.get(), false));
            QLM_TRY(body(s.body, false));
            return body(s.else_body, false);
        case StmtKind::Set: return expr(s.expr.get(), soft);
        case StmtKind::SetBlock: QLM_TRY(expr(s.expr.get(), false)); return body(s.body, false);
        case StmtKind::Macro:
        case StmtKind::CallBlock:
            for (auto& p : s.params)
                QLM_TRY(expr(p.default_value.get(), false));
            QLM_TRY(expr(s.expr.get(), soft));
            return body(s.body, false);
        case StmtKind::FilterBlock: QLM_TRY(expr(s.expr.get(), false)); return body(s.body, false);
        case StmtKind::With:
            // Only the values are walked; the targets are plain names and hold no filters.
            for (auto& [t, v] : s.assignments)
                QLM_TRY(expr(v.get(), soft));
            return body(s.body, false);
        case StmtKind::Block: return body(s.body, false);
        }
        return {};
    }

    // Accepts null for parts that were left out. It recurses once per level of the tree, whose
    // height grown() has bounded.
    Result<> expr(Expr* e, bool soft)
    {
        if (!e)
            return {};
        // Covers everything under the condition: the test, the value and the alternative.
        if (e->kind == ExprKind::Condition)
            soft = true;
        if (e->kind == ExprKind::Filter || e->kind == ExprKind::Test) {
            bool is_filter = e->kind == ExprKind::Filter;
            bool known = is_filter ? m_filter(e->name) : m_test(e->name);
            if (!known && !soft)
                return fail(Error(fmt::format("No {} named '{}'.", is_filter ? "filter" : "test", e->name),
                    ErrorKind::Parse));
        }
        for (auto& a : e->args)
            QLM_TRY(expr(a.get(), soft));
        for (auto& [n, a] : e->named)
            QLM_TRY(expr(a.get(), soft));
        QLM_TRY(expr(e->star_args.get(), soft));
        return expr(e->star_named.get(), soft);
    }

    std::function<bool(std::string_view)> const& m_filter;
    std::function<bool(std::string_view)> const& m_test;
};

} // namespace

// Runs lexer, parser and name check in that order, so a syntax error is reported before an unknown
// filter. A size is checked at each stage before the next one builds on it.
Result<Template> parse(std::string_view source, std::function<bool(std::string_view)> const& known_filter,
    std::function<bool(std::string_view)> const& known_test, ParseLimits limits)
{
    if (source.size() > limits.max_source)
        return fail(too_large());
    auto tokens = QLM_TRY(lex(source));
    // The tokens are held until the parse ends, beside the tree.
    std::size_t held = tokens.size() * sizeof(Token);
    for (auto const& token : tokens)
        held += token.value.size();
    if (held > limits.max_held)
        return fail(too_large());
    // Cannot wrap below zero after the test above. The tree gets what the tokens left: with a
    // bound of 1000 and 400 held by tokens, 600 remain. limits is a copy, so the caller's values
    // do not change.
    limits.max_held -= held;
    Parser parser(std::move(tokens), limits);
    auto t = QLM_TRY(parser.run());
    // Reports the tree alone; the tokens are not part of the figure.
    t.held = parser.held();
    // The outermost body is strict.
    QLM_TRY(NameCheck(known_filter, known_test).body(t.body, false));
    return t;
}

} // namespace qlm::gguf::jinja
