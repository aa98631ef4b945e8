#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/gguf/template_value.hpp"

// The syntax tree of a template, as Jinja's parser builds it from the same text.
namespace qlm::gguf::jinja {

struct Expr;
struct Stmt;

// Python's binary and comparison operators, told apart once when parsed rather than by their text
// at every use.
enum class Operator : std::uint8_t {
    None,
    Add,
    Sub,
    Mul,
    Div,
    FloorDiv,
    Mod,
    Pow,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    In,
    NotIn,
};
// The operator a token spells ("notin" for "not in"), or Operator::None.
Operator operator_of(std::string_view text);
// How Python spells it in its messages.
std::string_view operator_text(Operator op);

// The members of a loop, told apart once when parsed.
enum class LoopField : std::uint8_t {
    None,
    Index,
    Index0,
    Revindex,
    Revindex0,
    First,
    Last,
    Length,
    Depth,
    Depth0,
    Previtem,
    Nextitem,
    Cycle,
    Changed,
};
LoopField loop_field_of(std::string_view name);
// Whether a text, list or mapping has a method of that name: any other attribute of a mapping is
// one of its keys.
bool is_method_name(std::string_view name);

using FilterFn = std::function<Result<Value>(Renderer&, Value const&, Arguments&)>;
using Predicate = bool (*)(Value const&);
using TestFn = std::function<Result<bool>(Renderer&, Value const&, Arguments&)>;
using ExprPtr = std::unique_ptr<Expr>;
using Body = std::vector<std::unique_ptr<Stmt>>;

enum class ExprKind {
    Literal,
    Name,
    List,
    Tuple,
    Dict, // args alternate key, value
    Attribute, // args[0].name
    Item, // args[0][args[1]]
    Slice, // args[0][args[1]:args[2]:args[3]], a missing part is null
    Call, // args[0](args[1..], named...)
    Filter, // args[0]|name(args[1..], named...)
    Test, // args[0] is [not] name(args[1..], named...)
    Negate,
    Plus,
    Not,
    Binary, // args[0] op args[1]
    And,
    Or,
    Compare, // args[0] ops[0] args[1] ops[1] args[2] ...
    Concat, // args joined by ~
    Condition, // args[1] if args[0] else args[2] (args[2] may be null)
};

struct Expr {
    ExprKind kind;
    int line = 1;
    std::string name; // Name, Attribute, Filter, Test; the operator of Binary
    Operator op = Operator::None; // Binary
    LoopField loop_field = LoopField::None; // Attribute: the loop member `name` would be
    bool method_name = false; // Attribute: `name` is a method's name
    Value literal;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> named;
    ExprPtr star_args; // *args of a call
    ExprPtr star_named; // **kwargs of a call
    std::vector<Operator> ops; // Compare
    bool negated = false; // Test
    // Evaluating it calls nothing and changes nothing: a literal, a name, and items, attributes and
    // comparisons of pure parts. What such parts read stays where it is kept while they are evaluated.
    bool pure = false;
    std::size_t height = 1; // over its deepest part
    // Filter: one of Jinja's own filters that only reads (trim, length...), given nothing but a pure
    // or such a value: with the filter the environment compiled in, it changes nothing either.
    bool effect_free = false;
    // The filter or test `name` is, found when the environment compiled the template.
    FilterFn const* filter = nullptr;
    TestFn const* test = nullptr;
    // Test: what the test asks of a value, when it is one of Jinja's tests given no arguments.
    Predicate predicate = nullptr;
};

enum class StmtKind { Output, Print, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, With, Block };

struct Param {
    std::string name;
    ExprPtr default_value;
};

struct Stmt {
    StmtKind kind;
    int line = 1;
    std::string text; // Output; the macro's name; the target's attribute of a namespace Set
    ExprPtr target; // For, Set, SetBlock: a Name, a Tuple of Names, or an Attribute of a Name
    ExprPtr expr; // Print, Set, For's iterable, CallBlock's call, FilterBlock's filter chain
    ExprPtr condition; // For's "if"
    std::vector<std::pair<ExprPtr, Body>> branches; // If: condition and body
    Body body;
    Body else_body;
    std::vector<Param> params; // Macro, CallBlock
    std::vector<std::pair<ExprPtr, ExprPtr>> assignments; // With
    bool uses_varargs = false; // Macro: the body names varargs, kwargs or caller
    bool uses_kwargs = false;
    bool uses_caller = false;
    bool recursive = false; // For
};

struct Template {
    Body body;
    // The identity of the environment whose filters and tests the expressions were given, as it was
    // then: another environment, or this one after a filter was added, finds them by name.
    std::uint64_t compiled_by = 0;
    std::size_t held = 0; // bytes of the tree, counted against the bound of what its renders make
};

// The lexer's tokens.
enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Op, Eof };

struct Token {
    Tok type;
    std::string value;
    int line;
    Value number;
};

Result<std::vector<Token>> lex(std::string_view source);
Error syntax_error(int line, std::string const& message);

struct ParseLimits {
    std::size_t max_depth = 200; // nesting of expressions and blocks together in the tree made
    // Productions of the grammar being parsed inside each other: what the parser's stack holds.
    std::size_t max_recursion = 1500;
    std::size_t max_source = 1u << 20; // bytes of template text; no published template comes near
    std::size_t max_held = 128u << 20; // bytes of tokens and nodes held while parsing
};
// A template longer, or holding more, than its bounds let it.
Error too_large();

// Parses a template. Filter and test names are checked as Jinja checks them when compiling:
// an unknown one fails the parse, except inside an if (or a conditional expression), where it
// fails only when reached.
Result<Template> parse(std::string_view source, std::function<bool(std::string_view)> const& known_filter,
    std::function<bool(std::string_view)> const& known_test, ParseLimits limits = {});

} // namespace qlm::gguf::jinja
