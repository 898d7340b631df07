// Files held open and locked by this process, for the machinery's records.
//
// The lock is the system's advisory lock on the whole file: flock where the
// interpreter has fcntl, else a lock of the file's first byte with msvcrt's
// locking (Windows).  Either is released by the system when the descriptor
// is closed or the process ends, kill -9 included, so a record whose lock
// anyone can take is one whose writer is gone.  Locks are only ever tried,
// never waited for.
#pragma once

#include "refs.hpp"

namespace norvex {

// Whether the system can lock files.
bool FileLocksAvailable();

class LockedFile {
public:
    LockedFile() = default;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() { Close(); }

    // Creates `path` exclusively (no link or file of that name is opened),
    // readable and writable by its owner only, and locks it.  Errors raise.
    void Create(py::handle path);

    // Opens the regular file at `path` (a link is not followed, a FIFO not
    // waited on) and takes its lock: false when there is nothing to open,
    // it is no regular file, or another holder has the lock.
    bool TakeUnheld(py::handle path);

    // The file's first `size` bytes, or fewer when it is shorter.
    Object Read(Py_ssize_t size);

    // Writes `data` and flushes it to disk.
    void Write(py::handle data);

    // Whether `path` still names this file (no other file was put there).
    bool Names(py::handle path);

    // Unlinks `path`, this file, while the lock is held where the system
    // allows it (else right after the close), then closes it.
    void Remove(py::handle path);

    // Closes the file, and so releases its lock; a failure is dropped.
    void Close() noexcept;

    explicit operator bool() const { return static_cast<bool>(fd_); }

private:
    bool Lock();

    Object fd_;
};

}  // namespace norvex
