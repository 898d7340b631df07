#include "decks.hpp"

#include "interpreter.hpp"

namespace norvex::exports {
namespace {

Name kLexists{"lexists"};
Name kLstat{"lstat"};
Name kChmod{"chmod"};
Name kMode{"st_mode"};
Name kMtime{"st_mtime_ns"};
Name kIsRegular{"S_ISREG"};
Name kPermissions{"S_IMODE"};

constexpr const char* kAsideTag = ".previous-";
constexpr Py_ssize_t kAsideDigits = 32;

// Whether `name` is `<prefix><32 lower-case hex digits>`, as AsideName makes.
bool IsAsideName(py::handle name, py::handle prefix) {
    if (!PyUnicode_Check(name.ptr())) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(prefix.ptr());
    if (PyUnicode_GET_LENGTH(name.ptr()) != length + kAsideDigits ||
        Require(static_cast<int>(PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, length, -1))) != 1) {
        return false;
    }
    for (Py_ssize_t i = length; i < length + kAsideDigits; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// An entry of AsideCopies: (path, lstat result).
Object PathOf(py::handle entry) { return py::reinterpret_borrow<Object>(PyTuple_GET_ITEM(entry.ptr(), 0)); }
Object StatusOf(py::handle entry) { return py::reinterpret_borrow<Object>(PyTuple_GET_ITEM(entry.ptr(), 1)); }

bool IsRegular(py::handle status) {
    return Truth(CallMethod(InterpreterModule("stat"), kIsRegular, GetAttr(status, kMode)));
}

// The moved-aside copies of `frefile` that are regular files, as a list of
// (path, lstat result); an empty list where the directory cannot be read.
Object AsideCopies(py::handle frefile) {
    Object copies = Require(PyList_New(0));
    if (!PyUnicode_Check(frefile.ptr())) {
        return copies;  // no aside name is ever made for other paths
    }
    Object os = InterpreterModule("os");
    Object path = GetAttr(os, member::path);
    Object directory = CallMethod(path, member::dirname, frefile);
    if (!Truth(directory)) {
        directory = GetAttr(os, member::curdir);
    }
    Object prefix = Concat(CallMethod(path, member::basename, frefile), Str(kAsideTag));
    Object listing;
    try {
        listing = CallMethod(os, member::listdir, directory);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        return copies;  // no directory to look in: nothing was moved aside there
    }
    ForEach(listing, [&](const Object& name) {
        if (!IsAsideName(name, prefix)) {
            return;
        }
        Object aside = CallMethod(path, member::join, directory, name);
        Object status;
        try {
            status = CallMethod(os, kLstat, aside);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) {
                throw;
            }
            return;  // gone meanwhile
        }
        if (IsRegular(status)) {
            Object entry = Require(PyTuple_Pack(2, aside.ptr(), status.ptr()));
            Require(PyList_Append(copies.ptr(), entry.ptr()));
        }
    });
    return copies;
}

void RemoveCopies(py::handle copies) {
    Object os = InterpreterModule("os");
    ForEach(copies, [&](const Object& entry) {
        try {
            CallMethod(os, member::remove, PathOf(entry));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) {
                throw;
            }
        }
    });
}

// The lstat result of the newest of `copies`, or an empty object.
Object NewestStatus(py::handle copies) {
    Object newest;
    Object newest_time;
    ForEach(copies, [&](const Object& entry) {
        Object status = StatusOf(entry);
        Object time = GetAttr(status, kMtime);
        if (!newest || Require(PyObject_RichCompareBool(time.ptr(), newest_time.ptr(), Py_GT)) == 1) {
            newest = status;
            newest_time = time;
        }
    });
    return newest;
}

// Gives the deck just written the permission bits `previous` (an lstat
// result) had; a failure leaves the deck as the writer made it.
void KeepMode(py::handle frefile, py::handle previous) {
    Object os = InterpreterModule("os");
    Object stat = InterpreterModule("stat");
    try {
        Object mode = CallMethod(stat, kPermissions, GetAttr(previous, kMode));
        Object now = CallMethod(os, kLstat, frefile);
        if (IsRegular(now) && NotEquals(CallMethod(stat, kPermissions, GetAttr(now, kMode)), mode)) {
            CallMethod(os, kChmod, frefile, mode);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
    }
}

// The name the previous deck is moved to while the writer runs: beside it,
// "<frefile>.previous-<random hex>".
Object AsideName(const Namespace& ns, py::handle frefile) {
    Object id = CallMethod(ns.get(names::uuid), member::uuid4);
    Object suffix = Message(kAsideTag, GetAttr(id, member::hex), "");
    return Require(PyNumber_Add(frefile.ptr(), suffix.ptr()));
}

// Moves the previous deck aside; the moved name, or an empty object when the
// move failed (ignored, as the removal it stands for: the writer then meets
// the file).
Object MoveAside(const Namespace& ns, py::handle frefile) {
    try {
        Object aside = AsideName(ns, frefile);
        CallMethod(ns.get(names::os), member::replace, frefile, aside);
        return aside;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return Object();
    }
}

}  // namespace

bool DeckLeftAside(py::handle frefile) {
    Object copies = AsideCopies(frefile);
    if (PyList_GET_SIZE(copies.ptr()) == 0) {
        return false;
    }
    Object path = GetAttr(InterpreterModule("os"), member::path);
    if (Truth(CallMethod(path, kLexists, frefile))) {
        RemoveCopies(copies);
        return false;
    }
    return true;
}

void ReplaceDeck(const Namespace& ns, py::handle frefile, const std::function<void()>& write) {
    // Only a file is moved aside: a directory at the deck's path stays where
    // it is, and the writer then fails on it.
    Object aside;
    if (Truth(ns.os_path(member::isfile, frefile))) {
        aside = MoveAside(ns, frefile);
    }
    UndoneOnFailure(write, [&] {
        if (aside) {
            CallMethod(ns.get(names::os), member::replace, aside, frefile);
        }
    });
    // What the new deck replaces: this call's copy, else the newest one a
    // killed writer left.
    Object copies = AsideCopies(frefile);
    Object previous;
    if (aside) {
        ForEachUntil(copies, [&](const Object& entry) {
            if (Equals(PathOf(entry), aside)) {
                previous = StatusOf(entry);
                return true;
            }
            return false;
        });
    } else {
        previous = NewestStatus(copies);
    }
    if (previous) {
        KeepMode(frefile, previous);
    }
    if (aside) {
        try {
            CallMethod(ns.get(names::os), member::remove, aside);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    RemoveCopies(AsideCopies(frefile));
}

}  // namespace norvex::exports
