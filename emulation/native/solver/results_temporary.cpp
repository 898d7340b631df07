#include "results_temporary.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "model.h"
#include "replace_file.h"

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
#ifdef _WIN32
  std::size_t slash = path.find_last_of("/\\:");
#else
  std::size_t slash = path.find_last_of('/');
#endif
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

}  // namespace

std::string new_run_id() { return hex_digits(32); }

#ifndef _WIN32
namespace {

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
  if (replace_file(path_.c_str(), target_.c_str()) != 0)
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

#else  // _WIN32

// Windows: the temporary is opened with every sharing mode (so that it can
// be renamed while open) and stays open until committed or removed; the
// writer's lock is LockFileEx's exclusive lock of one byte far beyond any
// data (byte-range locks there bar reads of the range, this one bars none),
// released by the system when its holder dies. Files have no owner or mode
// bits to check or keep here.
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

bool lock_now(HANDLE handle) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

bool delete_pending(HANDLE handle) {
  FILE_STANDARD_INFO info{};
  return !::GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) ||
         info.DeletePending;
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

// Removes one stale temporary when every check holds.
void remove_if_stopped(const std::string &path) {
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  char start[sizeof kResultsStart - 1];
  DWORD got = 0;
  OVERLAPPED at{};
  bool stopped =
      ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      lock_now(handle) && ::ReadFile(handle, start, sizeof start, &got, &at) &&
      (got == 0 || (got == sizeof start && std::memcmp(start, kResultsStart, sizeof start) == 0));
  // Deleted through this handle, the lock still held: the very file
  // checked goes, whatever its name is by now.
  if (stopped) {
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    ::SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
  }
  ::CloseHandle(handle);
}

}  // namespace

ResultsTemporary::ResultsTemporary(const std::string &target) : target_(target) {
  const std::string directory = directory_of(target);
  int error = 0;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    path_ = directory + kPrefix + hex_digits(kDigits) + kSuffix;
    HANDLE handle = ::CreateFileA(path_.c_str(), GENERIC_WRITE | GENERIC_READ | DELETE, kShareAll, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error = errno_of(::GetLastError());
      if (error == EEXIST) continue;
      break;
    }
    // Locked, and not deleted meanwhile by a clean-up that found it
    // unlocked between the two steps (another name is then tried).
    if (!lock_now(handle) || delete_pending(handle)) {
      error = EEXIST;
      ::CloseHandle(handle);
      continue;
    }
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
      error = EMFILE;
      ::CloseHandle(handle);
      break;
    }
  }
  if (fd_ < 0) {
    path_.clear();
    throw IoError("cannot write a temporary file beside " + target_ + ": " +
                  std::strerror(error ? error : EEXIST));
  }
}

ResultsTemporary::~ResultsTemporary() {
  if (fd_ >= 0) ::_close(fd_);
  if (!path_.empty()) ::DeleteFileA(path_.c_str());
}

// Stays open, and so locked, until commit().
void ResultsTemporary::finish() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_))))
    throw IoError("cannot write " + path_ + ": " + std::strerror(errno_of(::GetLastError())));
}

void ResultsTemporary::commit() {
  if (replace_file(path_.c_str(), target_.c_str()) != 0)
    throw IoError("cannot replace " + target_ + ": " + std::strerror(errno));
  path_.clear();
  ::_close(fd_);
  fd_ = -1;
}

void remove_stopped_temporaries(const std::string &directory) {
  WIN32_FIND_DATAA found;
  HANDLE listing = ::FindFirstFileA((directory + kPrefix + "*" + kSuffix).c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    if (is_temporary_name(found.cFileName)) remove_if_stopped(directory + found.cFileName);
  } while (::FindNextFileA(listing, &found));
  ::FindClose(listing);
}

#endif  // _WIN32

}  // namespace nvx
