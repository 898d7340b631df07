// The temporary files the results are written through, and the clean-up of
// those a stopped run left behind.
//
// A temporary has a short name of fixed length in its target's directory
// (".nvxres." + 16 hexadecimal digits + ".tmp"), so any name the file system
// takes for a target leaves room for it. It is created exclusively (a link
// or a file planted there is never followed or reused) and its writer holds
// an exclusive lock on it until it is renamed into place or removed: a file
// of that name that nobody holds a lock on belongs to a run that stopped.
#pragma once

#include <string>

namespace nvx {

class ResultsTemporary {
 public:
  // Creates a temporary beside `target` (mode 0600 until finish()).
  explicit ResultsTemporary(const std::string &target);
  ResultsTemporary(const ResultsTemporary &) = delete;
  ResultsTemporary &operator=(const ResultsTemporary &) = delete;
  // Removes the temporary unless it was committed.
  ~ResultsTemporary();

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  // Everything is written: gives the temporary the mode of the file it will
  // replace (or the umask's for a new one) and closes it for writing; the
  // lock stays until commit() or removal.
  void finish();
  // Renames the temporary over its target.
  void commit();

 private:
  std::string target_, path_;
  int fd_ = -1;    // for writing, until finish()
  int lock_ = -1;  // holds the lock until the temporary is gone
};

// Removes the temporaries of stopped runs from `directory`: files of the
// temporaries' name pattern that are regular files of this user, that no
// writer holds locked, and that are empty or start like a results file.
// Anything else of that name is left alone. Failures are ignored.
void remove_stopped_temporaries(const std::string &directory);

// A new run identifier: 32 lower-case hexadecimal digits from the system's
// random source.
std::string new_run_id();

}  // namespace nvx
