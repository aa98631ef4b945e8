#pragma once

#include "core/base/result.hpp"

#include <string>

namespace qlm {

// A library that only some features use, opened when one of them first needs it instead of by
// the loader at every start (its own dependencies come with it). It stays open for the process's
// life, so the functions taken from it never dangle.
class SharedLibrary {
public:
    // The library by its versioned file name ("libcurl.so.4"), looked up as the loader would.
    static Result<SharedLibrary> open(char const* soname);

    // Sets `slot` to the library's function `name`, typed as the library's own header declares it.
    template <typename Fn>
    Result<> bind(Fn& slot, char const* name) const
    {
        auto address = QLM_TRY(lookup(name));
        slot = reinterpret_cast<Fn>(address);
        return {};
    }

private:
    SharedLibrary(void* handle, std::string soname)
        : m_handle(handle)
        , m_soname(std::move(soname))
    {
    }
    Result<void*> lookup(char const* name) const;

    void* m_handle = nullptr;
    std::string m_soname;
};

// A table of a library's functions is a struct of members named as the functions are, listed once
// as FUNCTIONS(X) with X(name) for each: QLM_LIBRARY_MEMBER declares the members, typed as the
// library's header declares them, and QLM_LIBRARY_BIND, in a function that holds `library` and
// `table`, binds one, returning the failure.
#define QLM_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define QLM_LIBRARY_BIND(name) QLM_TRY(library.bind(table.name, #name));

// A table of a library's functions, bound by `Bind` at the first call in the process (thread-safe);
// a failure stays the answer of every later call.
template <typename Functions, Result<Functions> (*Bind)()>
Result<Functions const*> load_once()
{
    static Result<Functions> const loaded = Bind();
    if (!loaded)
        return fail(loaded.error());
    return &*loaded;
}

} // namespace qlm

// Defines `Result<Table const*> load()`: the library `soname` opened once for the process, the
// functions FUNCTIONS lists bound into a Table.
#define QLM_DEFINE_LIBRARY_LOAD(Table, load, soname, FUNCTIONS)                                              \
    namespace {                                                                                              \
    ::qlm::Result<Table> bind_##Table()                                                                      \
    {                                                                                                        \
        auto const library = QLM_TRY(::qlm::SharedLibrary::open(soname));                                    \
        Table table;                                                                                         \
        FUNCTIONS(QLM_LIBRARY_BIND)                                                                          \
        return table;                                                                                        \
    }                                                                                                        \
    }                                                                                                        \
    ::qlm::Result<Table const*> load()                                                                       \
    {                                                                                                        \
        return ::qlm::load_once<Table, bind_##Table>();                                                      \
    }
