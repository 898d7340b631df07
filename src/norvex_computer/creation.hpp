// A project directory made so that a kill at any moment leaves either no
// directory at the user's path, or one the next creation of that path
// recognises and finishes.
//
// The directory is made under a short hidden staging name beside its place
// (".creating-" and 12 hexadecimal digits, whatever the project's name, so
// every name the file system takes works), with a locked record in it that
// names the project directory; then it is renamed into place, and the
// record goes once the project is stored.  A record that no process holds
// (LockedFile) marks what a killed creation left:
// - a staging directory: its record and the directory go, nothing else (a
//   directory with anything else in it stays);
// - the project directory without a stored project: the creation goes on
//   in it, so nothing the user put there since is lost;
// - the project directory with a stored project: only the record goes.
// Where the system cannot lock files, or the last component is "." or
// "..", the directory is made with os.makedirs and taken as it stands.
#pragma once

#include "file_lock.hpp"
#include "namespace.hpp"

#include <vector>

namespace norvex {

class ProjectCreation {
public:
    ProjectCreation(const Namespace& ns, py::handle projectDirectory);

    // Whether a directory holds a stored project.
    using StoredTest = bool (*)(const Namespace& ns, py::handle projectDirectory);

    // `projectDirectory` exists: whether it is what a killed creation left
    // without a stored project, now held by this creation to go on in.
    bool TakeOverKilled(StoredTest stored);

    // Makes `projectDirectory` as os.makedirs would, with its errors: false
    // when another creation put a directory there first.
    bool Make();

    // The project is stored: the record goes.
    void Finish();

    // A later step failed: a directory this creation made goes again with
    // the parents made with it; one it took over stays as it was.
    void Abandon();

private:
    Object MakeStaging(py::handle head, py::handle record);
    void RemoveStaging(py::handle staging);

    const Namespace& ns_;
    Object target_;
    Object os_;
    LockedFile record_;
    bool made_ = false;
    std::vector<Object> made_parents_;
};

}  // namespace norvex
