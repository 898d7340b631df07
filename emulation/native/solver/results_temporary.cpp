#include "results_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "model.h"

namespace nvx {
namespace {

constexpr char kPrefix[] = ".nvxres.";
constexpr char kSuffix[] = ".tmp";
constexpr std::size_t kDigits = 16;
constexpr char kResultsStart[] = "NORVEX-RESULTS ";

std::string hex_digits(std::size_t count) {
  static std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  while (out.size() < count) {
    unsigned value = random();
    for (int i = 0; i < 8 && out.size() < count; ++i, value >>= 4)
      out += digits[value & 0xF];
  }
  return out;
}

std::string directory_of(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool is_temporary_name(const char *name) {
  std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  if (std::strlen(name) != prefix + kDigits + suffix ||
      std::strncmp(name, kPrefix, prefix) != 0 ||
      std::strcmp(name + prefix + kDigits, kSuffix) != 0)
    return false;
  for (std::size_t i = prefix; i < prefix + kDigits; ++i)
    if (!std::strchr("0123456789abcdef", name[i]) || name[i] == '\0') return false;
  return true;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The mode a results file gets: that of the file it replaces (a link is
// followed, as the rename replaces the link's own name), else the umask's.
mode_t results_mode(const std::string &target) {
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    return existing.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Removes one stale temporary when every check holds; `name` is in `dir`.
void remove_if_stopped(int dir, const char *name) {
  struct stat seen;
  if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid())
    return;
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened;
  char start[sizeof kResultsStart - 1];
  ssize_t got;
  bool stopped = ::fstat(fd, &opened) == 0 && same_file(seen, opened) &&
                 ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 ((got = ::pread(fd, start, sizeof start, 0)) == 0 ||
                  (got == static_cast<ssize_t>(sizeof start) &&
                   std::memcmp(start, kResultsStart, sizeof start) == 0)) &&
                 ::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
                 same_file(seen, opened);
  // Still holding the lock: no writer can take this name over meanwhile.
  if (stopped) ::unlinkat(dir, name, 0);
  ::close(fd);
}

}  // namespace

ResultsTemporary::ResultsTemporary(const std::string &target) : target_(target) {
  const std::string directory = directory_of(target);
  int error = 0;
  for (int attempt = 0; attempt < 100 && lock_ < 0; ++attempt) {
    path_ = directory + kPrefix + hex_digits(kDigits) + kSuffix;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error = errno;
      if (error == EEXIST || error == EINTR) continue;
      break;
    }
    // Locked, and still under its name: a clean-up that found it unlocked
    // between the two steps has removed it, and another name is tried.
    struct stat opened, named;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_, &opened) == 0 &&
        ::lstat(path_.c_str(), &named) == 0 && same_file(opened, named))
      lock_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lock_ < 0) {
      error = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (lock_ < 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    throw IoError("cannot write a temporary file beside " + target_ + ": " +
                  std::strerror(error ? error : EEXIST));
  }
}

ResultsTemporary::~ResultsTemporary() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (lock_ >= 0) ::close(lock_);
}

void ResultsTemporary::finish() {
  int fd = fd_;
  fd_ = -1;
  int status = ::fchmod(fd, results_mode(target_));
  int error = errno;
  if (::close(fd) != 0 || status != 0) {
    if (status == 0) error = errno;
    throw IoError("cannot write " + path_ + ": " + std::strerror(error));
  }
}

void ResultsTemporary::commit() {
  if (std::rename(path_.c_str(), target_.c_str()) != 0)
    throw IoError("cannot replace " + target_ + ": " + std::strerror(errno));
  path_.clear();
  ::close(lock_);
  lock_ = -1;
}

void remove_stopped_temporaries(const std::string &directory) {
  std::string where = directory.empty() ? "." : directory;
  DIR *listing = ::opendir(where.c_str());
  if (listing == nullptr) return;
  int dir = ::dirfd(listing);
  while (const struct dirent *entry = ::readdir(listing))
    if (is_temporary_name(entry->d_name)) remove_if_stopped(dir, entry->d_name);
  ::closedir(listing);
}

std::string new_run_id() { return hex_digits(32); }

}  // namespace nvx
