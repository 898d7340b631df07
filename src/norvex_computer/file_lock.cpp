/*
 * Holds one file open and locked by calling Python's os, fcntl and msvcrt modules, with the
 * descriptor kept as a Python integer in fd_. Create and TakeUnheld are the two ways in: each
 * closes whatever was held before, opens a descriptor and keeps it only if Lock succeeds, so once
 * either returns, a non-empty fd_ means the lock is held. Read, Write, Names and Remove work on
 * that descriptor and do not check that there is one.
 */
#include "file_lock.hpp"

#include "calls.hpp"
#include "interpreter.hpp"

#include <initializer_list>

namespace norvex {
namespace {

// flags of os.open; a flag the system lacks counts as none.
Object Flags(py::handle os, std::initializer_list<const Name*> flags) {
    Object value = Require(PyLong_FromLong(0));
    // On Linux O_BINARY is missing and on Windows O_NOFOLLOW is, so one list serves both. With
    // LOCK_EX = 2 and LOCK_NB = 4 the result is 6.
    for (const Name* flag : flags) {
        Object bit = py::reinterpret_steal<Object>(PyObject_GetAttr(os.ptr(), flag->ptr()));
        if (!bit) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            continue;
        }
        value = Require(PyNumber_Or(value.ptr(), bit.ptr()));
    }
    return value;
}

bool IsOSError(py::error_already_set& error) { return error.matches(PyExc_OSError); }

}  // namespace

// Where neither module exists, Lock raises the ImportError for msvcrt instead of answering false.
bool FileLocksAvailable() {
    return static_cast<bool>(InterpreterModuleIfAny("fcntl")) || static_cast<bool>(InterpreterModuleIfAny("msvcrt"));
}

// Any OSError counts as not locked, whether from contention or another cause; other exceptions
// pass through.
bool LockedFile::Lock() {
    try {
        if (Object fcntl = InterpreterModuleIfAny("fcntl")) {
            Object operation = Flags(fcntl, {&member::LOCK_EX, &member::LOCK_NB});
            CallMethod(fcntl, member::flock, fd_, operation);
            return true;
        }
        // msvcrt locks from the file position on: always the first byte.
        Object os = InterpreterModule("os");
        Object start = Require(PyLong_FromLong(0));
        CallMethod(os, member::lseek, fd_, start, start);
        Object msvcrt = InterpreterModule("msvcrt");
        Object one = Require(PyLong_FromLong(1));
        // LK_NBLCK fails at once instead of retrying, and the byte may lie past the end, so an
        // empty file can be locked too.
        CallMethod(msvcrt, member::locking, fd_, GetAttr(msvcrt, member::LK_NBLCK), one);
        return true;
    } catch (py::error_already_set& error) {
        if (!IsOSError(error)) {
            throw;
        }
        return false;
    }
}

void LockedFile::Create(py::handle path) {
    Close();
    Object os = InterpreterModule("os");
    Object flags = Flags(os, {&member::O_RDWR, &member::O_CREAT, &member::O_EXCL, &member::O_NOFOLLOW,
                              &member::O_BINARY, &member::O_CLOEXEC});
    Object mode = Require(PyLong_FromLong(0600));
    fd_ = CallMethod(os, member::open, path, flags, mode);
    // Another process can open and lock the new file between the open and this call; the file then
    // stays on disk.
    if (!Lock()) {
        Close();
        PyErr_Format(PyExc_BlockingIOError, "the new file %R is locked by another process", path.ptr());
        throw py::error_already_set();
    }
}

bool LockedFile::TakeUnheld(py::handle path) {
    Close();
    Object os = InterpreterModule("os");
    // O_RDWR: msvcrt's lock wants a descriptor open for writing.
    Object flags = Flags(os, {&member::O_RDWR, &member::O_NOFOLLOW, &member::O_NONBLOCK, &member::O_BINARY,
                              &member::O_CLOEXEC});
    try {
        fd_ = CallMethod(os, member::open, path, flags);
    } catch (py::error_already_set& error) {
        if (!IsOSError(error)) {
            throw;
        }
        return false;
    }
    // The type is read from the open descriptor, not the path, so a file swapped in after the open
    // cannot change the answer.
    Object mode = GetAttr(CallMethod(os, member::fstat, fd_), member::st_mode);
    if (!PyObject_IsTrue(CallMethod(InterpreterModule("stat"), member::S_ISREG, mode).ptr()) || !Lock()) {
        Close();
        return false;
    }
    return true;
}

// Leaves the offset after the bytes read: Read(32) on a 10-byte file returns 10 bytes, and a
// following Write starts at 10.
Object LockedFile::Read(Py_ssize_t size) {
    Object os = InterpreterModule("os");
    Object start = Require(PyLong_FromLong(0));
    CallMethod(os, member::lseek, fd_, start, start);
    Object count = Require(PyLong_FromSsize_t(size));
    return CallMethod(os, member::read, fd_, count);
}

void LockedFile::Write(py::handle data) {
    Object os = InterpreterModule("os");
    Object written = CallMethod(os, member::write, fd_, data);
    // os.write may accept fewer bytes than given; those stay in the file, and the fsync is
    // skipped.
    if (Require(PyLong_AsSsize_t(written.ptr())) != PyBytes_Size(data.ptr())) {
        PyErr_SetString(PyExc_OSError, "short write of a record");
        throw py::error_already_set();
    }
    CallMethod(os, member::fsync, fd_);
}

bool LockedFile::Names(py::handle path) {
    Object os = InterpreterModule("os");
    try {
        // lstat describes a link itself, so a link to this file does not count as the file.
        Object there = CallMethod(os, member::lstat, path);
        Object mine = CallMethod(os, member::fstat, fd_);
        return PyObject_IsTrue(CallMethod(GetAttr(os, member::path), member::samestat, there, mine).ptr()) == 1;
    } catch (py::error_already_set& error) {
        if (!IsOSError(error)) {
            throw;
        }
        return false;
    }
}

void LockedFile::Remove(py::handle path) {
    Object os = InterpreterModule("os");
    try {
        CallMethod(os, member::remove, path);
    } catch (py::error_already_set& error) {
        // Windows refuses to unlink a file that is open.
        if (!error.matches(PyExc_PermissionError) || !InterpreterModuleIfAny("msvcrt")) {
            throw;
        }
        // Closing gives up the lock before the second attempt, whose failure reaches the caller
        // with fd_ already empty.
        Close();
        CallMethod(os, member::remove, path);
    }
    Close();
}

void LockedFile::Close() noexcept {
    // A thread ended without the interpreter (ForcedUnwind) leaves the
    // descriptor to the process's end.
    if (!fd_ || !PyGILState_Check()) {
        return;
    }
    // An exception on its way out stays as it is; a failure of the close is
    // dropped (the descriptor is gone either way).
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        CallMethod(InterpreterModule("os"), member::close, fd_);
    } catch (py::error_already_set&) {
    }
    PyErr_Restore(type, value, traceback);
    // Cleared even after a failed close, so a later Close cannot hit a descriptor number the
    // system has reused.
    fd_ = Object();
}

}  // namespace norvex
