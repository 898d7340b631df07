// What an exported function is made of: its bound arguments (Args), its
// body's type (Impl) and its row (Export).  The list of exports is
// exports.def; the rows are made from it in norvex_core.cpp, the name
// constants in export_names.hpp, so that a source that neither defines the
// table nor calls an export by name is not rebuilt when the list changes.
#pragma once

#include "namespace.hpp"

#include <array>
#include <cstddef>

namespace norvex {

// Sizes the parameter array of each row and caps Args::bind. addProject uses all six slots, so a
// function with a seventh parameter needs this raised first; until then its row does not compile.
inline constexpr std::size_t kMaxParameters = 6;

// The bound arguments of one call, in parameter order (borrowed references,
// valid for the duration of the call).  A body names them at once:
//     auto [directory, folderName] = args.bind<2>();
class Args {
public:
    // Keeps the pointer only: the array behind it belongs to the caller and must outlive this
    // object and its copies.
    explicit Args(PyObject* const* values) : values_(values) {}

    // Copies the first N slots into an array that a structured binding can take apart; the number
    // of names in the brackets must equal N or the code does not compile. The handles own nothing,
    // so a body that keeps an argument beyond the call must take its own reference.
    template <std::size_t N>
    std::array<py::handle, N> bind() const {
        // Checks N against the general limit, not against the function's own row. The body must
        // ask for no more than its row's parameter_count, since only that many slots are filled:
        // inspectClass lists two names and uses bind<2>.
        static_assert(N <= kMaxParameters, "more parameters than a row holds");
        std::array<py::handle, N> bound;
        for (std::size_t i = 0; i < N; ++i) {
            bound[i] = values_[i];
        }
        return bound;
    }

private:
    PyObject* const* values_;
};

// Runs after the arguments were bound and, for a guarded function, after the
// set-up check.  Returns the result (None() for None) or throws.
using Impl = Object (*)(const Namespace& ns, const Args& args);

// One row of the table. It is filled by position, so the order of the fields is part of the format
// of each entry in kExports. There is no field for default values.
struct Export {
    // A reference to the Name in names.hpp, not a copy, so the row and the code that looks the
    // function up share one object, which must outlive the table.
    const Name& name;
    // The order is the positional order of the call and also the order in which Args::bind hands
    // the values out. Renaming an entry changes the keyword that scripts must write.
    Name parameters[kMaxParameters];  // unused slots stay empty
    const char* description;          // the docstring after its signature line ("" for none)
    // False for setup_norvex_computer, which has to be callable before any set-up exists, and for
    // helpers such as find_first_file, FindSolverPaths and disposeSolution.
    bool guarded;
    Impl impl;

    // Counts the names before the first empty slot, so names must be packed from the left; one
    // placed after a gap would not be counted. setup_norvex_computer gives 2, createPipingVelm
    // with its empty list gives 0.
    std::size_t parameter_count() const {
        std::size_t n = 0;
        // The bound is tested first, because a full row has no empty slot to stop at: for
        // addProject the loop ends at n = 6 without reading parameters[6].
        while (n < kMaxParameters && !parameters[n].empty()) {
            ++n;
        }
        return n;
    }
};

}  // namespace norvex
