/*
 * Stores JSON trees in single heap blocks: a container's items follow a header with size and
 * capacity, and long text follows its length. Copying, freeing and comparing a tree go through
 * shared algorithms that keep pending work in lists. Objects hold their members sorted by key
 * without duplicates; binary search and comparison by position both rely on this, adopt() sets it
 * up for a batch and insert_at() keeps it for one member. Blocks are raw memory, so items are
 * constructed and destroyed by hand, and at rest a block's size must count exactly its live items.
 */
#include "core/json/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace qlm::json {

namespace detail {

// The characters share one allocation with the header, so a single delete frees both. No
// terminating zero is stored; readers must go by `size`.
HeapText* HeapText::make(std::string_view text)
{
    auto* heap = static_cast<HeapText*>(::operator new(sizeof(HeapText) + text.size()));
    heap->size = text.size();
    std::memcpy(heap->data(), text.data(), text.size());
    return heap;
}

void HeapText::release(HeapText* text) noexcept
{
    ::operator delete(text);
}

template <typename Item>
static Block<Item>* allocate_block(std::size_t capacity)
{
    // No item is constructed here, so size starts at 0 and whoever fills the block must raise it.
    auto* block = static_cast<Block<Item>*>(::operator new(sizeof(Block<Item>) + capacity * sizeof(Item)));
    block->size = 0;
    block->capacity = capacity;
    return block;
}

// Gives back memory only; the items must already have been destroyed.
template <typename Item>
static void free_block(Block<Item>* block) noexcept
{
    ::operator delete(block);
}

// Moves the items of `from` into a new block of `capacity` and frees `from`.
template <typename Item>
static Block<Item>* grow_block(Block<Item>* from, std::size_t capacity)
{
    // `capacity` must not be below from->size. A container that has no block yet passes null and
    // gets an empty one.
    auto* to = allocate_block<Item>(capacity);
    if (from) {
        Item* source = from->items();
        Item* target = to->items();
        for (std::size_t i = 0; i < from->size; ++i) {
            // Each item is destroyed as soon as it has been moved, because free_block() runs no
            // destructors.
            new (target + i) Item(std::move(source[i]));
            source[i].~Item();
        }
        to->size = from->size;
        free_block(from);
    }
    return to;
}

// A work list whose first items stay on the stack, so that freeing an everyday tree allocates
// nothing.
template <typename Item, std::size_t INLINE>
class WorkList {
public:
    bool empty() const noexcept { return m_size == 0; }
    // `m_size` counts both parts, and the vector is used only while the inline slots are full.
    // With INLINE at 32, the 33rd item is the first to go to the vector.
    void push(Item item)
    {
        if (m_size < INLINE)
            m_inline[m_size] = item;
        else
            m_more.push_back(item);
        ++m_size;
    }
    // Needs a list that is not empty. After the decrement `m_size` is the index of the top item:
    // going from 33 to 32 takes it from the vector, from 32 to 31 from the inline slots.
    Item pop() noexcept
    {
        --m_size;
        if (m_size < INLINE)
            return m_inline[m_size];
        Item item = m_more.back();
        m_more.pop_back();
        return item;
    }

private:
    Item m_inline[INLINE];
    std::size_t m_size = 0;
    std::vector<Item> m_more;
};

// The algorithms over whole trees. Each keeps its own work list instead of recursing, so a tree of
// any depth is handled with a bounded stack.
struct Tree {
    // A container without a block owns nothing and counts as flat. One with a reserved but empty
    // block counts as deep, since that block has to be freed too.
    static bool is_deep(Value const& value) noexcept
    {
        return (value.kind() == Kind::Array && value.array().m_block)
            || (value.kind() == Kind::Object && value.object().m_block);
    }

    // Frees a container block; nested containers are collected on a list instead of recursed into.
    template <typename Item>
    static void destroy(Block<Item>* root) noexcept
    {
        // When no item holds a block, the item destructors cannot lead back here, so a plain loop
        // is enough and no work list is set up.
        if (!any_deep(root)) {
            destroy_flat(root);
            return;
        }
        // The block pointer loses its type so that arrays and objects can share one list; `kind`
        // tells which cast restores it.
        struct Pending {
            Kind kind;
            void* block;
        };
        WorkList<Pending, 32> work;
        work.push({std::is_same_v<Item, Value> ? Kind::Array : Kind::Object, root});
        while (!work.empty()) {
            Pending next = work.pop();
            // Takes the nested block out before the item's destructor runs. The container then
            // holds null and its destructor frees nothing, which is what prevents recursion. For
            // [[1],[2]] the outer block queues both inner blocks and is freed, then each inner
            // block is popped and freed in turn.
            auto detach = [&](Value& value) {
                if (value.kind() == Kind::Array && value.array().m_block)
                    work.push({Kind::Array, std::exchange(value.array().m_block, nullptr)});
                else if (value.kind() == Kind::Object && value.object().m_block)
                    work.push({Kind::Object, std::exchange(value.object().m_block, nullptr)});
            };
            if (next.kind == Kind::Array) {
                auto* block = static_cast<Block<Value>*>(next.block);
                for (std::size_t i = 0; i < block->size; ++i) {
                    detach(block->items()[i]);
                    block->items()[i].~Value();
                }
                free_block(block);
            } else {
                auto* block = static_cast<Block<Member>*>(next.block);
                for (std::size_t i = 0; i < block->size; ++i) {
                    detach(block->items()[i].value);
                    block->items()[i].~Member();
                }
                free_block(block);
            }
        }
    }

    static bool any_deep(Block<Value>* block) noexcept
    {
        for (std::size_t i = 0; i < block->size; ++i)
            if (is_deep(block->items()[i]))
                return true;
        return false;
    }
    static bool any_deep(Block<Member>* block) noexcept
    {
        for (std::size_t i = 0; i < block->size; ++i)
            if (is_deep(block->items()[i].value))
                return true;
        return false;
    }
    template <typename Item>
    static void destroy_flat(Block<Item>* block) noexcept
    {
        for (std::size_t i = 0; i < block->size; ++i)
            block->items()[i].~Item();
        free_block(block);
    }

    // Copies a container block; nested containers are queued and filled in place, since every
    // copied block is made at its final size and never moves.
    struct PendingCopy {
        Value const* from;
        Value* to;
    };

    // `target` is raw memory, and every branch constructs a value in it.
    static void copy_shallow(Value const& source, Value* target, std::vector<PendingCopy>& work)
    {
        if (source.kind() == Kind::Array && source.array().m_block) {
            // An empty array holds the place until clone() fills it, so the target is a valid
            // value from the start.
            new (target) Value(Array());
            work.push_back({&source, target});
        } else if (source.kind() == Kind::Object && source.object().m_block) {
            new (target) Value(Object());
            work.push_back({&source, target});
        } else if (source.kind() == Kind::String) {
            // Text may lie on the heap, where copying the bytes would give one allocation two
            // owners; this makes a separate copy.
            new (target) Value(source.string());
        } else {
            // Scalars and containers without a block own nothing, so their bytes can be copied as
            // they are.
            new (target) Value();
            target->copy_bytes(source);
        }
    }

    static Block<Value>* fill(Block<Value> const* source, std::vector<PendingCopy>& work)
    {
        auto* target = allocate_block<Value>(source->size);
        for (std::size_t i = 0; i < source->size; ++i) {
            copy_shallow(source->items()[i], target->items() + i, work);
            // Raised only after the item exists, so size never covers unconstructed memory.
            target->size = i + 1;
        }
        return target;
    }

    static Block<Member>* fill(Block<Member> const* source, std::vector<PendingCopy>& work)
    {
        auto* target = allocate_block<Member>(source->size);
        for (std::size_t i = 0; i < source->size; ++i) {
            Member* member = target->items() + i;
            // Key and value are constructed separately in place, because a nested container is
            // queued by the final address of its value.
            new (&member->key) Key(source->items()[i].key);
            copy_shallow(source->items()[i].value, &member->value, work);
            target->size = i + 1;
        }
        return target;
    }

    template <typename Item>
    static Block<Item>* clone(Block<Item> const* source)
    {
        // The list works as a stack, but the order does not matter, since each entry carries its
        // own target. For {"a":[1],"b":[2]} the root is filled with two empty arrays, then b's
        // array gets its block, then a's. `source` must not be null.
        std::vector<PendingCopy> work;
        Block<Item>* root = fill(source, work);
        while (!work.empty()) {
            PendingCopy next = work.back();
            work.pop_back();
            if (next.from->kind() == Kind::Array)
                next.to->array().m_block = fill(next.from->array().m_block, work);
            else
                next.to->object().m_block = fill(next.from->object().m_block, work);
        }
        return root;
    }

    // Makes `to`, a null value, a copy of `from`.
    static void copy(Value const& from, Value& to)
    {
        if (from.kind() == Kind::Array && from.array().m_block) {
            to.set_kind(Kind::Array);
            // Starts with a null block, so `to` is a valid empty array while clone() runs.
            new (to.m_bytes) Array();
            to.array().m_block = clone(from.array().m_block);
        } else if (from.kind() == Kind::Object && from.object().m_block) {
            to.set_kind(Kind::Object);
            new (to.m_bytes) Object();
            to.object().m_block = clone(from.object().m_block);
        } else if (from.kind() == Kind::String) {
            // The temporary makes the new copy of the text and `to` takes over its bytes. Marking
            // the temporary as null then keeps its destructor from freeing heap text that `to` now
            // owns.
            Value text(from.string());
            to.copy_bytes(text);
            text.set_kind(Kind::Null);
        } else {
            to.copy_bytes(from);
        }
    }

    // Decides scalars and strings completely, but containers only by kind and size; their items
    // are left to equal(). Kinds must match, so a 1 held as U64 differs from a 1 held as F64.
    static bool shallow_equal(Value const& a, Value const& b) noexcept
    {
        if (a.kind() != b.kind())
            return false;
        switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return a.bool_value() == b.bool_value();
        case Kind::U64: return a.u64() == b.u64();
        case Kind::I64: return a.i64() == b.i64();
        case Kind::F64: return a.f64() == b.f64();
        case Kind::String: return a.string() == b.string();
        case Kind::Array: return a.array().size() == b.array().size();
        case Kind::Object: return a.object().size() == b.object().size();
        }
        return false;
    }

    static bool equal(Value const& a, Value const& b)
    {
        if (!shallow_equal(a, b))
            return false;
        // Here `a` is a scalar, a string or a container without a block. In the last case both
        // sizes are 0, so nothing is left to compare.
        if (!is_deep(a))
            return true;
        std::vector<std::pair<Value const*, Value const*>> work {{&a, &b}};
        while (!work.empty()) {
            auto [x, y] = work.back();
            work.pop_back();
            // Past this check both sides have the same kind and size, so the loops below can index
            // `y` by the size of `x`.
            if (!shallow_equal(*x, *y))
                return false;
            if (x->kind() == Kind::Array) {
                for (std::size_t i = 0; i < x->array().size(); ++i)
                    work.push_back({&x->array()[i], &y->array()[i]});
            } else if (x->kind() == Kind::Object) {
                // Sorted members let keys be compared position by position: {"a":1,"b":2} equals
                // {"b":2,"a":1}, because both are stored as a, b.
                auto const* left = x->object().begin();
                auto const* right = y->object().begin();
                for (std::size_t i = 0; i < x->object().size(); ++i) {
                    if (left[i].key != right[i].key)
                        return false;
                    work.push_back({&left[i].value, &right[i].value});
                }
            }
        }
        return true;
    }
};

} // namespace detail

// Key

void Key::make_heap(std::string_view text)
{
    auto* heap = detail::HeapText::make(text);
    // The pointer fills the first word, where heap_text() reads it back; the tag takes the top
    // byte of the second.
    detail::store_words(m_bytes, reinterpret_cast<std::uintptr_t>(heap), static_cast<std::uint64_t>(HEAP_TAG) << 56);
}

Key& Key::operator=(Key const& other)
{
    // The copy is completed in a temporary before the old key is given up, so a failed allocation
    // leaves this key unchanged. The copy assignments of Array, Object and Value follow the same
    // order.
    if (this != &other)
        *this = Key(other);
    return *this;
}


detail::HeapText* Key::heap_text() const noexcept
{
    // Meaningful only while the key's text is on the heap.
    detail::HeapText* heap;
    std::memcpy(&heap, m_bytes, sizeof heap);
    return heap;
}

void Key::release_heap() noexcept
{
    detail::HeapText::release(heap_text());
}

// Array

Array::Array(std::initializer_list<Value> values)
{
    if (values.size() == 0)
        return;
    m_block = detail::allocate_block<Value>(values.size());
    // An initializer list gives only const access, so the values are copied, not moved.
    for (auto const& value : values)
        new (m_block->items() + m_block->size++) Value(value);
}

Array::Array(Array const& other)
{
    if (other.m_block)
        m_block = detail::Tree::clone(other.m_block);
}

Array& Array::operator=(Array const& other)
{
    if (this != &other)
        *this = Array(other);
    return *this;
}

Array& Array::operator=(Array&& other) noexcept
{
    if (this != &other) {
        // `other` may sit inside this array, as when an array is replaced by one of its own
        // elements. Its block is therefore taken first; the old block goes to `taken` by the swap
        // and is freed at the end of this scope, when nothing needed is left in it.
        Array taken(std::move(other));
        std::swap(m_block, taken.m_block);
    }
    return *this;
}

Array::~Array()
{
    if (m_block)
        detail::Tree::destroy(m_block);
}

void Array::reserve(std::size_t capacity)
{
    if (capacity > this->capacity())
        m_block = detail::grow_block(m_block, capacity);
}

Value& Array::push_back(Value value)
{
    // Capacity goes 4, 8, 16 and so on, which keeps the average cost of appending constant. Growth
    // frees the old block and ends references to its items; `value` is the function's own object,
    // so appending a copy of an existing element still works.
    if (size() == capacity())
        m_block = detail::grow_block(m_block, std::max<std::size_t>(4, capacity() * 2));
    return *new (m_block->items() + m_block->size++) Value(std::move(value));
}

void Array::pop_back() noexcept
{
    // Needs at least one item. The capacity is kept.
    m_block->items()[--m_block->size].~Value();
}

void Array::clear() noexcept
{
    if (m_block) {
        // The block itself goes as well, so reserved capacity is lost.
        detail::Tree::destroy(m_block);
        m_block = nullptr;
    }
}

// Moves the values of the range in their order into a block of exactly that size. The moved-from
// values remain the caller's to destroy.
Array Array::adopt(Value* first, Value* last)
{
    Array array;
    auto count = static_cast<std::size_t>(last - first);
    if (count == 0)
        return array;
    array.m_block = detail::allocate_block<Value>(count);
    Value* target = array.m_block->items();
    for (std::size_t i = 0; i < count; ++i)
        new (target + i) Value(std::move(first[i]));
    array.m_block->size = count;
    return array;
}

bool operator==(Array const& a, Array const& b) noexcept
{
    if (a.size() != b.size())
        return false;
    // Each element comparison goes through Tree::equal(), which handles nested containers by its
    // work list.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

// Object

Object::Object(std::initializer_list<Member> members)
{
    // The list's members are const, while adopt() reorders its range and moves from it, so it is
    // given copies.
    std::vector<Member> copies(members.begin(), members.end());
    *this = adopt(copies.data(), copies.data() + copies.size());
}

Object::Object(Object const& other)
{
    if (other.m_block)
        m_block = detail::Tree::clone(other.m_block);
}

Object& Object::operator=(Object const& other)
{
    if (this != &other)
        *this = Object(other);
    return *this;
}

Object& Object::operator=(Object&& other) noexcept
{
    if (this != &other) {
        Object taken(std::move(other));
        std::swap(m_block, taken.m_block);
    }
    return *this;
}

Object::~Object()
{
    if (m_block)
        detail::Tree::destroy(m_block);
}

// Gives the first member whose key is not less than `key`, the end position if there is none, or
// null without a block. Members before `first` are less than `key`, and those from `first + count`
// on are not. Among a, c, e the key d first meets c and moves on to e with count 1; e is not less,
// so the result is e, where d would be inserted.
Member* Object::lower_bound(std::string_view key) const noexcept
{
    if (!m_block)
        return nullptr;
    Member* first = m_block->items();
    std::size_t count = m_block->size;
    while (count > 0) {
        std::size_t half = count / 2;
        if (first[half].key.view() < key) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

// The same search with the probe already made into a Key. Key::before() must order keys as the
// text comparison in lower_bound() does, since members are inserted by one search and looked up by
// the other. The object must have a block.
Member* Object::lower_bound_inline(Key const& probe) const noexcept
{
    Member* first = m_block->items();
    std::size_t count = m_block->size;
    while (count > 0) {
        std::size_t half = count / 2;
        if (Key::before(first[half].key, probe)) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

Value* Object::find(std::string_view key) noexcept
{
    // Most keys looked up are short: no call to compare texts at each step.
    if (m_block && key.size() <= Key::INLINE_CAPACITY) {
        Key const probe(key);
        Member* at = lower_bound_inline(probe);
        // The end must be ruled out first, because no live member stands there.
        return at != end() && at->key.same_as_inline(probe) ? &at->value : nullptr;
    }
    Member* at = lower_bound(key);
    if (at && at != end() && at->key.view() == key)
        return &at->value;
    return nullptr;
}

Value const* Object::find(std::string_view key) const noexcept
{
    // The search changes nothing; the cast only lets both overloads share one body.
    return const_cast<Object*>(this)->find(key);
}

// `position` must come from lower_bound() for this same key, which must not be present yet;
// neither order nor duplicates are checked here. Null is accepted when there is no block.
Member& Object::insert_at(Member* position, Key key, Value value)
{
    // Kept as an index because growing frees the block that `position` points into.
    std::size_t index = position ? static_cast<std::size_t>(position - begin()) : 0;
    if (size() == (m_block ? m_block->capacity : 0))
        m_block = detail::grow_block(m_block, std::max<std::size_t>(4, size() * 2));
    Member* items = m_block->items();
    // Shifting starts at the end so that each target slot is free. Inserting at index 1 of 3 moves
    // 2 to 3, then 1 to 2, and leaves slot 1 raw for the new member.
    for (std::size_t i = m_block->size; i > index; --i) {
        new (items + i) Member(std::move(items[i - 1]));
        items[i - 1].~Member();
    }
    ++m_block->size;
    return *new (items + index) Member {std::move(key), std::move(value)};
}

// A missing key is added with a null value. The reference lasts until an insertion or removal
// moves the members.
Value& Object::operator[](std::string_view key)
{
    Member* at = lower_bound(key);
    if (at && at != end() && at->key.view() == key)
        return at->value;
    return insert_at(at, Key(key), Value()).value;
}

Value& Object::insert_or_assign(std::string_view key, Value value)
{
    Member* at = lower_bound(key);
    if (at && at != end() && at->key.view() == key) {
        at->value = std::move(value);
        return at->value;
    }
    return insert_at(at, Key(key), std::move(value)).value;
}

bool Object::erase(std::string_view key) noexcept
{
    Member* at = lower_bound(key);
    if (!at || at == end() || at->key.view() != key)
        return false;
    Member* items = m_block->items();
    auto index = static_cast<std::size_t>(at - items);
    // Destroying the member makes its slot raw; each later one is then moved down by one, which
    // frees the next slot and keeps the key order.
    items[index].~Member();
    for (std::size_t i = index + 1; i < m_block->size; ++i) {
        new (items + i - 1) Member(std::move(items[i]));
        items[i].~Member();
    }
    --m_block->size;
    return true;
}

void Object::clear() noexcept
{
    if (m_block) {
        detail::Tree::destroy(m_block);
        m_block = nullptr;
    }
}

void Object::reserve(std::size_t capacity)
{
    if (capacity > (m_block ? m_block->capacity : 0))
        m_block = detail::grow_block(m_block, capacity);
}

// Accepts members in any order and with repeated keys. The caller's range may be reordered and is
// moved from, but its members remain the caller's to destroy.
Object Object::adopt(Member* first, Member* last)
{
    Object object;
    auto count = static_cast<std::size_t>(last - first);
    if (count == 0)
        return object;
    auto less = [](Member const& a, Member const& b) { return Key::before(a.key, b.key); };
    // The test is strict, so two equal neighbours also count as unsorted. If `sorted` holds, there
    // are no duplicates either, and the count below can be skipped.
    bool sorted = true;
    for (std::size_t i = 1; i < count && sorted; ++i)
        sorted = less(first[i - 1], first[i]);
    if (!sorted) {
        // Stable, so that of several members with one key the last one given stays last.
        if (count <= 24) {
            for (std::size_t i = 1; i < count; ++i) {
                if (!less(first[i], first[i - 1]))
                    continue;
                Member moving = std::move(first[i]);
                std::size_t j = i;
                // Stops at an equal key, which keeps members with the same key in the order given.
                for (; j > 0 && less(moving, first[j - 1]); --j)
                    first[j] = std::move(first[j - 1]);
                first[j] = std::move(moving);
            }
        } else {
            std::stable_sort(first, last, less);
        }
    }
    std::size_t kept = count;
    if (!sorted) {
        kept = 0;
        // Counts the last member of each run of equal keys: b:1, a:2, b:3 is sorted to a:2, b:1,
        // b:3, so 2 are kept.
        for (std::size_t i = 0; i < count; ++i)
            if (i + 1 == count || first[i].key.view() != first[i + 1].key.view())
                ++kept;
    }
    object.m_block = detail::allocate_block<Member>(kept);
    Member* target = object.m_block->items();
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A member followed by one with the same key is passed over, so b:3 wins over b:1. If
        // `kept` equals `count` there are no duplicates, and the keys need not be compared again.
        if (kept != count && i + 1 < count && first[i].key.view() == first[i + 1].key.view())
            continue;
        new (target + filled++) Member(std::move(first[i]));
    }
    object.m_block->size = filled;
    return object;
}

bool operator==(Object const& a, Object const& b) noexcept
{
    if (a.size() != b.size())
        return false;
    auto const* left = a.begin();
    auto const* right = b.begin();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (left[i].key != right[i].key || !(left[i].value == right[i].value))
            return false;
    return true;
}

// Value

Value::Value(double value) noexcept
{
    // JSON cannot express infinity or NaN, so they are stored as null, and as_f64() then gives no
    // number.
    if (!std::isfinite(value)) {
        set_words(0, kind_word(Kind::Null));
        return;
    }
    set_words(std::bit_cast<std::uint64_t>(value), kind_word(Kind::F64));
}

void Value::make_heap_string(std::string_view text)
{
    auto* heap = detail::HeapText::make(text);
    // The pointer goes into the first word, where string() and release_slow() read it back.
    set_words(reinterpret_cast<std::uintptr_t>(heap), (std::uint64_t(0xFF) << 48) | kind_word(Kind::String));
}

Value::Value(Array array) noexcept
{
    // The value takes over the block, and the null left behind keeps the parameter's destructor
    // from freeing it. An array without a block gives a zero word, which is an empty array.
    set_words(reinterpret_cast<std::uintptr_t>(std::exchange(array.m_block, nullptr)), kind_word(Kind::Array));
}

Value::Value(Object object) noexcept
{
    set_words(reinterpret_cast<std::uintptr_t>(std::exchange(object.m_block, nullptr)), kind_word(Kind::Object));
}

Value::Value(Value const& other)
{
    // Tree::copy() expects a null target, so the fresh bytes are set to null first.
    set_words(0, kind_word(Kind::Null));
    detail::Tree::copy(other, *this);
}

Value& Value::operator=(Value const& other)
{
    if (this != &other)
        *this = Value(other);
    return *this;
}


void Value::release_slow() noexcept
{
    switch (kind()) {
    case Kind::String:
        if (heap_string()) {
            detail::HeapText* heap;
            std::memcpy(&heap, m_bytes, sizeof heap);
            detail::HeapText::release(heap);
        }
        break;
    // The container lives in the value's own bytes, so its destructor has to be called by hand.
    case Kind::Array: array().~Array(); break;
    case Kind::Object: object().~Object(); break;
    default: break;
    }
    // With the kind back to null, a second release finds nothing to free.
    set_kind(Kind::Null);
}

std::string_view Value::string() const noexcept
{
    if (heap_string()) {
        detail::HeapText* heap;
        std::memcpy(&heap, m_bytes, sizeof heap);
        return {heap->data(), heap->size};
    }
    // Inline text is viewed inside the value itself, so the view ends when the value is moved,
    // changed or destroyed.
    return {m_bytes, static_cast<std::size_t>(static_cast<std::uint8_t>(m_bytes[SIZE_BYTE]))};
}

std::optional<bool> Value::as_bool() const noexcept
{
    if (is_bool())
        return bool_value();
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept
{
    if (is_u64())
        return u64();
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept
{
    if (is_i64())
        return i64();
    // An unsigned number is accepted if it fits: 9223372036854775807 is returned, while one more
    // gives nothing. Floats are refused even when whole.
    if (is_u64() && u64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(u64());
    return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept
{
    switch (kind()) {
    // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::U64: return static_cast<double>(u64());
    case Kind::I64: return static_cast<double>(i64());
    case Kind::F64: return f64();
    default: return std::nullopt;
    }
}

std::optional<std::string_view> Value::as_string() const noexcept
{
    if (is_string())
        return string();
    return std::nullopt;
}

Value const* Value::find(std::string_view key) const noexcept
{
    return is_object() ? object().find(key) : nullptr;
}

Value const& Value::operator[](std::string_view key) const noexcept
{
    // One shared null answers for a missing key and for a value that is not an object, so lookups
    // can be chained: v["a"]["b"] is null when "a" is absent. Only find() tells a missing member
    // from a stored null.
    static Value const null_value;
    Value const* found = find(key);
    return found ? *found : null_value;
}

bool operator==(Value const& a, Value const& b) noexcept
{
    return detail::Tree::equal(a, b);
}

} // namespace qlm::json
