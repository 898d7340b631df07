#include "creation.hpp"

#include "interpreter.hpp"

#include <utility>

namespace norvex {
namespace {

constexpr char kStagingPrefix[] = ".creating-";
constexpr Py_ssize_t kStagingDigits = 12;
constexpr char kRecordHeader[] = "norvex-project-creation\n";
constexpr int kAttempts = 100;

bool RaisedOSError(py::error_already_set& error) { return error.matches(PyExc_OSError); }

Object Join(py::handle os, py::handle a, py::handle b) {
    return CallMethod(GetAttr(os, member::path), member::join, a, b);
}

// (head, tail) of `path` as os.makedirs splits it: a trailing separator
// does not count.
std::pair<Object, Object> SplitAsMakedirs(py::handle os, py::handle path) {
    Object os_path = GetAttr(os, member::path);
    auto [head, tail] = Unpack2(CallMethod(os_path, member::split, path));
    if (!Truth(tail)) {
        auto [outer, last] = Unpack2(CallMethod(os_path, member::split, head));
        return {std::move(outer), std::move(last)};
    }
    return {std::move(head), std::move(tail)};
}

// The record of a creation: a fixed first line, then the project
// directory's last component, as bytes.
Object RecordOf(py::handle os, py::handle tail) {
    Object header = Require(PyBytes_FromString(kRecordHeader));
    Object name = CallMethod(os, member::fsencode, tail);
    Object newline = Require(PyBytes_FromString("\n"));
    return Concat(Concat(header, name), newline);
}

// Whether `record` is a whole record, whatever directory it names.
bool IsWholeRecord(py::handle record) {
    if (!PyBytes_Check(record.ptr())) {
        return false;
    }
    const Py_ssize_t size = PyBytes_GET_SIZE(record.ptr());
    const Py_ssize_t header = sizeof kRecordHeader - 1;
    const char* data = PyBytes_AS_STRING(record.ptr());
    return size > header + 1 && std::char_traits<char>::compare(data, kRecordHeader, header) == 0 &&
           data[size - 1] == '\n';
}

bool IsStagingName(py::handle entry) {
    if (!PyUnicode_Check(entry.ptr())) {
        return false;
    }
    const Py_ssize_t prefix = sizeof kStagingPrefix - 1;
    if (PyUnicode_GetLength(entry.ptr()) != prefix + kStagingDigits) {
        return false;
    }
    for (Py_ssize_t i = 0; i < prefix + kStagingDigits; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(entry.ptr(), i);
        bool fits = i < prefix ? c == static_cast<Py_UCS4>(kStagingPrefix[i])
                               : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!fits) {
            return false;
        }
    }
    return true;
}

Object MarkerIn(py::handle os, py::handle directory) { return Join(os, directory, text::creation_marker.get()); }

// os.rmdir, whose failure (a directory not empty, or gone) is an answer.
void RemoveIfEmpty(py::handle os, py::handle directory) {
    try {
        CallMethod(os, member::rmdir, directory);
    } catch (py::error_already_set& error) {
        if (!RaisedOSError(error)) {
            throw;
        }
    }
}

// Removes the staging directories that killed creations left in `head`:
// an empty one, or one holding only a whole record no process holds.
void RemoveDeadStagings(py::handle os, py::handle head) {
    Object entries;
    try {
        entries = CallMethod(os, member::listdir, Truth(head) ? py::handle(head) : GetAttr(os, member::curdir));
    } catch (py::error_already_set& error) {
        if (!RaisedOSError(error)) {
            throw;
        }
        return;  // the creation itself reports what is wrong with `head`
    }
    Object stat = InterpreterModule("stat");
    ForEach(entries, [&](py::handle entry) {
        if (!IsStagingName(entry)) {
            return;
        }
        Object staging = Join(os, head, entry);
        try {
            Object mode = GetAttr(CallMethod(os, member::lstat, staging), member::st_mode);
            if (!Truth(CallMethod(stat, member::S_ISDIR, mode))) {
                return;
            }
        } catch (py::error_already_set& error) {
            if (!RaisedOSError(error)) {
                throw;
            }
            return;
        }
        Object marker = MarkerIn(os, staging);
        LockedFile record;
        // No record (killed before it was made), or one a creation holds:
        // only an empty directory goes.
        if (record.TakeUnheld(marker)) {
            // A record not yet whole may be one a creation has just made
            // and not yet locked: it stays.
            if (!IsWholeRecord(record.Read(4096)) || !record.Names(marker)) {
                return;
            }
            try {
                record.Remove(marker);
            } catch (py::error_already_set& error) {
                if (!RaisedOSError(error)) {
                    throw;
                }
                return;
            }
        }
        RemoveIfEmpty(os, staging);
    });
}

// The error os.makedirs(target) gives for `error`, a failure of a step made
// in its stead: the same error number and text, naming `target`.
[[noreturn]] void RaiseForTarget(py::error_already_set& error, py::handle target) {
    if (!RaisedOSError(error)) {
        throw;
    }
    Object number = GetAttr(error.value(), member::errno_);
    if (Equals(number, None())) {
        throw;
    }
    Object message = GetAttr(error.value(), member::strerror);
#ifdef _WIN32
    // Windows' errors carry the system's own number, which OSError shows.
    Object winerror = GetAttr(error.value(), member::winerror);
    Object raised = Equals(winerror, None())
                        ? Call(py::handle(PyExc_OSError), number, message, target)
                        : Call(py::handle(PyExc_OSError), number, message, target, winerror);
#else
    Object raised = Call(py::handle(PyExc_OSError), number, message, target);
#endif
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
}

// The ancestors of `path` that do not exist, nearest first: os.makedirs
// makes them along with `path`.
std::vector<Object> MissingAncestors(const Namespace& ns, py::handle path) {
    std::vector<Object> missing;
    Object current = py::reinterpret_borrow<Object>(path);
    for (;;) {
        Object parent = ns.dirname(current);
        if (!Truth(parent) || Equals(parent, current) || ns.exists(parent)) {
            return missing;
        }
        missing.push_back(parent);
        current = std::move(parent);
    }
}

}  // namespace

ProjectCreation::ProjectCreation(const Namespace& ns, py::handle projectDirectory)
    : ns_(ns), target_(py::reinterpret_borrow<Object>(projectDirectory)), os_(InterpreterModule("os")) {}

bool ProjectCreation::TakeOverKilled(StoredTest stored) {
    if (!FileLocksAvailable()) {
        return false;
    }
    auto [head, tail] = SplitAsMakedirs(os_, target_);
    Object marker = MarkerIn(os_, target_);
    if (!record_.TakeUnheld(marker)) {
        return false;
    }
    Object expected = RecordOf(os_, tail);
    Object found = record_.Read(Require(PyObject_Length(expected.ptr())) + 1);
    if (!Equals(found, expected) || !record_.Names(marker)) {
        record_.Close();
        return false;
    }
    if (stored(ns_, target_)) {
        // Killed after the object model stored the project: it is complete.
        record_.Remove(marker);
        return false;
    }
    return true;
}

bool ProjectCreation::Make() {
    auto [head, tail] = SplitAsMakedirs(os_, target_);
    made_parents_ = MissingAncestors(ns_, target_);
    if (!FileLocksAvailable() || Equals(tail, GetAttr(os_, member::curdir)) ||
        Equals(tail, GetAttr(os_, member::pardir))) {
        CallMethod(ns_.get(names::os), member::makedirs, target_);
        made_ = true;
        return true;
    }
    // The parents as os.makedirs makes them, with its errors.
    if (Truth(head) && !Truth(CallMethod(GetAttr(os_, member::path), member::exists, head))) {
        Object mode = Require(PyLong_FromLong(0777));
        CallMethod(os_, member::makedirs, head, mode, py::handle(Py_True));
    }
    RemoveDeadStagings(os_, head);
    Object staging = MakeStaging(head, RecordOf(os_, tail));
    try {
        CallMethod(os_, member::rename, staging, target_);
    } catch (ForcedUnwind&) {
        throw;
    } catch (py::error_already_set& error) {
        Handling handling(error);
        RemoveStaging(staging);
        if (RaisedOSError(error) &&
            Truth(CallMethod(GetAttr(os_, member::path), member::exists, target_))) {
            return false;
        }
        RaiseForTarget(error, target_);
    } catch (...) {
        RemoveStaging(staging);
        throw;
    }
    made_ = true;
    return true;
}

// A new staging directory in `head` (os.mkdir: its mode follows the umask,
// as os.makedirs makes it) holding `record`, written and locked.
Object ProjectCreation::MakeStaging(py::handle head, py::handle record) {
    for (int attempt = 1;; ++attempt) {
        Object digits = Require(PySequence_GetSlice(
            GetAttr(CallMethod(InterpreterModule("uuid"), member::uuid4), member::hex).ptr(), 0, kStagingDigits));
        Object staging = Join(os_, head, Concat(Str(kStagingPrefix), digits));
        try {
            CallMethod(os_, member::mkdir, staging);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_FileExistsError) && attempt < kAttempts) {
                continue;
            }
            RaiseForTarget(error, target_);
        }
        try {
            record_.Create(MarkerIn(os_, staging));
            record_.Write(record);
            return staging;
        } catch (ForcedUnwind&) {
            throw;
        } catch (py::error_already_set& error) {
            Handling handling(error);
            RemoveStaging(staging);
            // Another creation's clean-up took the empty staging away, or
            // looked at the record before it was locked: a new one.
            if ((error.matches(PyExc_FileNotFoundError) || error.matches(PyExc_BlockingIOError)) &&
                attempt < kAttempts) {
                continue;
            }
            RaiseForTarget(error, target_);
        } catch (...) {
            RemoveStaging(staging);
            throw;
        }
    }
}

// Removes a staging directory of this creation: its record, then the
// directory when nothing else is in it; errors are dropped.
void ProjectCreation::RemoveStaging(py::handle staging) {
    try {
        if (record_) {
            record_.Remove(MarkerIn(os_, staging));
        }
        RemoveIfEmpty(os_, staging);
    } catch (ForcedUnwind&) {
        throw;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
    record_.Close();
}

void ProjectCreation::Finish() {
    if (record_) {
        record_.Remove(MarkerIn(os_, target_));
    }
}

void ProjectCreation::Abandon() {
    record_.Close();
    if (!made_) {
        return;  // taken over: left for the next creation, as it was
    }
    RemoveMadeTree(ns_, target_);
    for (const Object& parent : made_parents_) {
        try {
            CallMethod(ns_.get(names::os), member::rmdir, parent);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
}

}  // namespace norvex
