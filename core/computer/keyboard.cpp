#include "core/computer/computer.hpp"
#include "core/computer/display.hpp"

#include "core/base/text.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace qlm::computer {

namespace {

using detail::Link;

// A program reads the new meaning of a spare key when it handles the mapping change, after the
// key event has been sent: the key keeps that meaning this long before it is given back.
constexpr auto SPARE_KEY_SETTLE = std::chrono::milliseconds(150);

struct Stroke {
    KeyCode code = 0;
    bool shift = false;
};

// The keyboard map as the operation found it, and the spare keys (those with no symbol at all)
// it binds for the moment to symbols the map lacks; `give_back` restores them.
class Keyboard {
public:
    explicit Keyboard(Link& link)
        : m_link(link)
    {
        detail::xlib().XDisplayKeycodes(link.display(), &m_min, &m_max);
        int const count = m_max - m_min + 1;
        KeySym* map = detail::xlib().XGetKeyboardMapping(link.display(), KeyCode(m_min), count, &m_per_code);
        if (map != nullptr) {
            m_map.assign(map, map + std::size_t(count) * std::size_t(m_per_code));
            detail::xlib().XFree(map);
        }
    }
    Keyboard(Keyboard const&) = delete;
    Keyboard& operator=(Keyboard const&) = delete;
    // An operation that failed half-way still gives the spare keys back.
    ~Keyboard() { (void)give_back(); }

    std::optional<Stroke> find(KeySym symbol) const
    {
        for (int level = 0; level < std::min(m_per_code, 2); ++level)
            for (int code = m_min; code <= m_max; ++code)
                if (at(code, level) == symbol)
                    return Stroke {KeyCode(code), level == 1};
        return std::nullopt;
    }

    // The key of a symbol, a spare key bound to it when the map has none.
    Result<Stroke> stroke_for(KeySym symbol)
    {
        if (auto found = find(symbol))
            return *found;
        if (!QLM_TRY(bind(symbol)))
            return fail("the keyboard map has no spare key for a character it lacks");
        return *find(symbol);
    }

    // Binds a spare key to a symbol the map lacks; false when every spare key is bound already.
    Result<bool> bind(KeySym symbol)
    {
        if (m_map.empty())
            return fail("the X server gave no keyboard map");
        std::optional<int> code;
        for (int candidate = m_max; candidate >= m_min && !code; --candidate)
            if (spare(candidate))
                code = candidate;
        if (!code)
            return false;
        // The symbol on both levels, so that a capital letter is not read as its small one.
        KeySym both[2] = {symbol, symbol};
        detail::xlib().XChangeKeyboardMapping(m_link.display(), *code, 2, both, 1);
        QLM_TRY(m_link.check("binding a spare key"));
        m_bound.push_back(KeyCode(*code));
        for (int level = 0; level < std::min(m_per_code, 2); ++level)
            m_map[index(*code, level)] = symbol;
        return true;
    }

    void press(Stroke stroke, bool down)
    {
        if (stroke.shift && down)
            send(m_shift, true);
        send(stroke.code, down);
        if (stroke.shift && !down)
            send(m_shift, false);
    }

    Result<> give_back()
    {
        if (m_bound.empty())
            return {};
        detail::xlib().XSync(m_link.display(), False);
        std::this_thread::sleep_for(SPARE_KEY_SETTLE);
        KeySym none = NoSymbol;
        for (KeyCode code : m_bound) {
            detail::xlib().XChangeKeyboardMapping(m_link.display(), code, 1, &none, 1);
            for (int level = 0; level < m_per_code; ++level)
                m_map[index(code, level)] = NoSymbol;
        }
        m_bound.clear();
        return m_link.check("restoring the keyboard map");
    }

    Result<> prepare_shift()
    {
        auto shift = QLM_TRY(stroke_for(XK_Shift_L));
        m_shift = shift.code;
        return {};
    }

private:
    std::size_t index(int code, int level) const
    {
        return std::size_t(code - m_min) * std::size_t(m_per_code) + std::size_t(level);
    }
    KeySym at(int code, int level) const { return m_map.empty() ? NoSymbol : m_map[index(code, level)]; }

    bool spare(int code) const
    {
        if (std::ranges::find(m_bound, KeyCode(code)) != m_bound.end())
            return false;
        for (int level = 0; level < m_per_code; ++level)
            if (at(code, level) != NoSymbol)
                return false;
        return true;
    }

    void send(KeyCode code, bool down)
    {
        detail::xlib().XTestFakeKeyEvent(m_link.display(), code, down ? True : False, CurrentTime);
    }

    Link& m_link;
    int m_min = 0;
    int m_max = 0;
    int m_per_code = 0;
    std::vector<KeySym> m_map;
    std::vector<KeyCode> m_bound;
    KeyCode m_shift = 0;
};

// The X symbol that types a character (the Unicode symbols for what has no older name).
KeySym symbol_of(char32_t character)
{
    if (character == U'\n')
        return XK_Return;
    if (character == U'\t')
        return XK_Tab;
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff))
        return KeySym(character);
    return KeySym(0x01000000 | character);
}

bool same_word(std::string_view name, std::string_view word)
{
    return std::ranges::equal(
        name, word, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}

Result<std::vector<KeySym>> key_symbols(std::string_view keys)
{
    if (keys.empty())
        return fail("say which keys to press, for example ctrl+s", ErrorKind::InvalidInput);
    constexpr std::pair<std::string_view, KeySym> MODIFIERS[]
        = {{"ctrl", XK_Control_L}, {"alt", XK_Alt_L}, {"shift", XK_Shift_L}, {"super", XK_Super_L}};
    std::vector<KeySym> symbols;
    std::size_t start = 0;
    while (true) {
        auto const end = keys.find('+', start);
        auto const name
            = keys.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (name.empty())
            return failf(ErrorKind::InvalidInput, "'{}' holds an empty key name", keys);
        auto const modifier
            = std::ranges::find_if(MODIFIERS, [&](auto const& pair) { return same_word(name, pair.first); });
        KeySym symbol = modifier != std::end(MODIFIERS)
            ? modifier->second
            : detail::xlib().XStringToKeysym(std::string(name).c_str());
        if (symbol == NoSymbol)
            return failf(ErrorKind::InvalidInput, "unknown key name '{}'", name);
        symbols.push_back(symbol);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return symbols;
}

} // namespace

Result<std::string> type_text(std::string_view text)
{
    std::vector<KeySym> symbols;
    for (char32_t character : text::scalars(text))
        if (character != U'\r')
            symbols.push_back(symbol_of(character));
    return detail::with_display_text([&](Link& link) -> Result<std::string> {
        Keyboard keyboard(link);
        QLM_TRY(keyboard.prepare_shift());
        // The text goes in pieces whose missing symbols all fit on the spare keys. They are bound
        // before the piece is typed: a program then reads one map that has them all, where changes
        // between the keys could reach it after the keys that need them.
        std::size_t start = 0;
        while (start < symbols.size()) {
            std::size_t end = start;
            while (
                end < symbols.size() && (keyboard.find(symbols[end]) || QLM_TRY(keyboard.bind(symbols[end]))))
                ++end;
            if (end == start)
                return fail("the keyboard map has no spare key for a character it lacks");
            QLM_TRY(link.check("binding spare keys"));
            for (std::size_t index = start; index < end; ++index) {
                auto const stroke = *keyboard.find(symbols[index]);
                keyboard.press(stroke, true);
                keyboard.press(stroke, false);
            }
            QLM_TRY(link.check("typing"));
            QLM_TRY(keyboard.give_back());
            start = end;
        }
        return fmt::format("typed {} {}", symbols.size(), symbols.size() == 1 ? "character" : "characters");
    });
}

Result<std::string> key(std::string_view keys)
{
    return detail::with_display_text([&](Link& link) -> Result<std::string> {
        auto const symbols = QLM_TRY(key_symbols(keys));
        Keyboard keyboard(link);
        QLM_TRY(keyboard.prepare_shift());
        std::vector<Stroke> strokes;
        for (KeySym symbol : symbols)
            strokes.push_back(QLM_TRY(keyboard.stroke_for(symbol)));
        for (auto const& stroke : strokes)
            keyboard.press(stroke, true);
        for (auto stroke = strokes.rbegin(); stroke != strokes.rend(); ++stroke)
            keyboard.press(*stroke, false);
        QLM_TRY(link.check("pressing the keys"));
        QLM_TRY(keyboard.give_back());
        return fmt::format("pressed {}", keys);
    });
}

} // namespace qlm::computer
