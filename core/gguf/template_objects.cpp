#include "core/gguf/template_engine.hpp"

#include <unordered_map>
#include <unordered_set>

// Objects that hold each other are freed by the cycle search Python's collector does: an object
// is reachable from outside when it has more owners than the noted objects account for; what no
// such object reaches is kept alive only by cycles among the noted ones, and is emptied.
namespace qlm::gguf::jinja {

namespace {

thread_local RenderObjects* t_current = nullptr;

void const* object_of(Value const& value)
{
    if (auto const* l = value.get_if<ListRef>())
        return l->get();
    if (auto const* d = value.get_if<DictRef>())
        return d->get();
    if (auto const* f = value.get_if<FunctionRef>())
        return f->get();
    if (auto const* l = value.get_if<LoopRef>())
        return l->get();
    return nullptr;
}

// Calls `visit` with every object `object` holds a reference to.
template <typename Visit>
void for_each_held(RenderObjects::Kind kind, void* object, Visit&& visit)
{
    auto value = [&](Value const& v) {
        if (auto const* p = object_of(v))
            visit(p);
    };
    switch (kind) {
    case RenderObjects::Kind::List:
        for (auto const& v : static_cast<ListObject*>(object)->items)
            value(v);
        return;
    case RenderObjects::Kind::Dict:
        for (auto const& [k, v] : static_cast<DictObject*>(object)->items) {
            value(k);
            value(v);
        }
        return;
    case RenderObjects::Kind::Function: {
        auto const* f = static_cast<Function*>(object);
        for (auto const& v : f->bound)
            value(v);
        if (f->closure)
            visit(f->closure.get());
        return;
    }
    case RenderObjects::Kind::Loop: {
        auto const* loop = static_cast<LoopObject*>(object);
        if (loop->items)
            visit(loop->items.get());
        if (loop->last_changed)
            value(*loop->last_changed);
        return;
    }
    case RenderObjects::Kind::Scope: {
        auto const* scope = static_cast<Scope*>(object);
        for (auto const& [name, v] : scope->vars)
            value(v);
        if (scope->parent)
            visit(scope->parent.get());
        return;
    }
    }
}

// Drops every reference the object holds; the caller keeps the object itself alive meanwhile.
void empty(RenderObjects::Kind kind, void* object)
{
    switch (kind) {
    case RenderObjects::Kind::List: static_cast<ListObject*>(object)->items.clear(); return;
    case RenderObjects::Kind::Dict: static_cast<DictObject*>(object)->items.clear(); return;
    case RenderObjects::Kind::Function: {
        auto* f = static_cast<Function*>(object);
        f->bound.clear();
        f->closure.reset();
        return;
    }
    case RenderObjects::Kind::Loop: {
        auto* loop = static_cast<LoopObject*>(object);
        loop->items.reset();
        loop->last_changed.reset();
        return;
    }
    case RenderObjects::Kind::Scope: {
        auto* scope = static_cast<Scope*>(object);
        scope->clear();
        scope->parent.reset();
        return;
    }
    }
}

using Later = std::vector<std::shared_ptr<void const>>;

// The objects waiting to be freed while one is, or null.
thread_local Later* t_later = nullptr;

// Takes the references an object held as it is freed. The first object freed on a thread frees
// them, one after another, when its destructor ends; the objects freed meanwhile add theirs.
class Freeing {
public:
    Freeing() = default;
    Freeing(Freeing const&) = delete;
    Freeing& operator=(Freeing const&) = delete;
    ~Freeing()
    {
        if (t_later != &m_later)
            return;
        while (!m_later.empty()) {
            auto next = std::move(m_later.back());
            m_later.pop_back();
            next.reset();
        }
        t_later = nullptr;
    }

    template <typename T>
    void take(std::shared_ptr<T>& ref)
    {
        if (!ref)
            return;
        // An object someone else holds too (a caller's message in a list of the render's) is not
        // freed here: letting go of it at once nests nothing. Should the other owner let go
        // meanwhile, its own destructor hands on what it holds as this one does.
        if (ref.use_count() > 1) {
            ref.reset();
            return;
        }
        if (!t_later)
            t_later = &m_later;
        t_later->push_back(std::move(ref));
    }
    void take(Value& value)
    {
        switch (value.index()) {
        case Value::index_of<ListRef>(): take(value.get<ListRef>()); return;
        case Value::index_of<DictRef>(): take(value.get<DictRef>()); return;
        case Value::index_of<FunctionRef>(): take(value.get<FunctionRef>()); return;
        case Value::index_of<LoopRef>(): take(value.get<LoopRef>()); return;
        default: return;
        }
    }

private:
    Later m_later;
};

} // namespace

ListObject::~ListObject()
{
    Freeing freeing;
    for (auto& item : items)
        freeing.take(item);
}

DictObject::~DictObject()
{
    Freeing freeing;
    for (auto& [key, item] : items) {
        freeing.take(key);
        freeing.take(item);
    }
}

Function::~Function()
{
    Freeing freeing;
    for (auto& item : bound)
        freeing.take(item);
    freeing.take(closure);
}

LoopObject::~LoopObject()
{
    Freeing freeing;
    freeing.take(items);
    if (last_changed)
        freeing.take(*last_changed);
}

Scope::~Scope()
{
    Freeing freeing;
    for (auto& [name, item] : vars)
        freeing.take(item);
    freeing.take(parent);
}

RenderObjects::RenderObjects()
    : m_previous(t_current)
{
    t_current = this;
}

RenderObjects::~RenderObjects()
{
    t_current = m_previous;
    collect();
}

void RenderObjects::note(Kind kind, std::weak_ptr<void> object)
{
    RenderObjects* self = t_current;
    if (!self)
        return;
    // Forget the objects already freed from time to time, so that a long render's list of
    // temporaries stays in proportion to what is alive.
    if (self->m_entries.size() >= self->m_next_sweep) {
        std::erase_if(self->m_entries, [](Entry const& e) { return e.object.expired(); });
        self->m_next_sweep = std::max<std::size_t>(1024, self->m_entries.size() * 2);
    }
    self->m_entries.push_back({kind, std::move(object)});
}

void RenderObjects::may_hold(Value const& value)
{
    if (t_current && object_of(value))
        t_current->m_may_cycle = true;
}

void RenderObjects::closes_over_scope()
{
    if (t_current)
        t_current->m_scope_cycles = true;
}

void RenderObjects::adopt(Value const& value)
{
    if (auto const* l = value.get_if<ListRef>())
        m_adopted.push_back({Kind::List, *l});
    else if (auto const* d = value.get_if<DictRef>())
        m_adopted.push_back({Kind::Dict, *d});
}

// Notes the caller's values as they are now, with everything they hold; done only when there
// may be cycles to look for, since a conversation's messages are many.
void RenderObjects::note_adopted()
{
    std::unordered_set<void const*> seen;
    std::vector<std::shared_ptr<void>> alive; // so that the items pending stay where they are
    std::vector<Value const*> pending;
    auto hold = [&](Kind kind, std::shared_ptr<void> object) {
        if (!seen.insert(object.get()).second)
            return;
        if (kind == Kind::List)
            for (auto const& item : static_cast<ListObject*>(object.get())->items)
                pending.push_back(&item);
        else
            for (auto const& [key, item] : static_cast<DictObject*>(object.get())->items) {
                pending.push_back(&key);
                pending.push_back(&item);
            }
        m_entries.push_back({kind, object});
        alive.push_back(std::move(object));
    };
    for (auto const& e : m_adopted)
        if (auto object = e.object.lock())
            hold(e.kind, std::move(object));
    while (!pending.empty()) {
        Value const& v = *pending.back();
        pending.pop_back();
        // Functions, loops and scopes the caller's values hold now were made by the render and
        // are noted already.
        if (auto const* l = v.get_if<ListRef>())
            hold(Kind::List, *l);
        else if (auto const* d = v.get_if<DictRef>())
            hold(Kind::Dict, *d);
    }
}

void RenderObjects::collect()
{
    // Objects that only ever held what was made before them cannot hold each other, but for the
    // scopes a macro closes over, which hold the macro: emptying the scopes, as below, breaks those.
    if (!m_may_cycle) {
        if (m_scope_cycles)
            for (auto& e : m_entries)
                if (e.kind == Kind::Scope)
                    if (auto object = e.object.lock())
                        empty(e.kind, object.get());
        m_entries.clear();
        return;
    }
    note_adopted();
    struct Node {
        Kind kind;
        std::shared_ptr<void> object;
        long outside = 0; // owners that are not noted objects
        bool reached = false;
    };
    std::vector<Node> nodes;
    std::unordered_map<void const*, std::size_t> index;
    for (auto& e : m_entries)
        if (auto object = e.object.lock()) {
            if (index.emplace(object.get(), nodes.size()).second) {
                long owners = object.use_count() - 1; // not the lock above
                nodes.push_back({e.kind, std::move(object), owners, false});
            }
        }
    m_entries.clear();
    for (auto& n : nodes)
        for_each_held(n.kind, n.object.get(), [&](void const* p) {
            if (auto it = index.find(p); it != index.end())
                --nodes[it->second].outside;
        });
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].outside > 0) {
            nodes[i].reached = true;
            pending.push_back(i);
        }
    while (!pending.empty()) {
        auto& n = nodes[pending.back()];
        pending.pop_back();
        for_each_held(n.kind, n.object.get(), [&](void const* p) {
            if (auto it = index.find(p); it != index.end() && !nodes[it->second].reached) {
                nodes[it->second].reached = true;
                pending.push_back(it->second);
            }
        });
    }
    // Scopes are emptied even where a macro the caller kept still holds one: no macro can run after
    // its render, and its scope would hold the macro itself.
    for (auto& n : nodes)
        if (!n.reached || n.kind == RenderObjects::Kind::Scope)
            empty(n.kind, n.object.get());
}

} // namespace qlm::gguf::jinja
