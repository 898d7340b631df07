#include "nvx_spawn.h"

#include <cerrno>
#include <cxxabi.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A failure of the child before exec: its errno value goes to the parent.
[[noreturn]] void fail(int report, int error) {
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// What the child runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void child(const char *program, char *const *argv, const char *directory, int out_fd,
                        int err_fd, int report, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(report, errno);
  if (::getppid() != parent) ::_exit(127);  // the caller is gone already
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Dispositions set to "ignore" survive exec; the host ignores these two.
  for (int signal_number : {SIGPIPE, SIGXFSZ}) {
    ::signal(signal_number, SIG_DFL);
  }
  int input = ::open("/dev/null", O_RDONLY);
  if (input < 0) fail(report, errno);
  if (::dup2(input, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(report, errno);
  // Nothing else open is handed to the program; `report` closes on exec.
  struct rlimit limit {};
  int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                        limit.rlim_cur < 65536
                    ? static_cast<int>(limit.rlim_cur)
                    : 65536;
#ifdef SYS_close_range
  bool ranged = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report) - 1u, 0u) == 0 &&
                ::syscall(SYS_close_range, static_cast<unsigned>(report) + 1u, ~0u, 0u) == 0;
#else
  bool ranged = false;
#endif
  if (!ranged) {
    for (int fd = 3; fd < highest; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  if (directory != nullptr && directory[0] != '\0' && ::chdir(directory) != 0) fail(report, errno);
  ::execv(program, argv);
  fail(report, errno);
}

}  // namespace

extern "C" {

NVX_API int nvx_output_open(void) {
  int fd = static_cast<int>(::syscall(SYS_memfd_create, "nvx-output", MFD_CLOEXEC));
  if (fd >= 0) return fd;
  // No anonymous memory files: an unnamed file in the temporary directory.
  const char *folder = std::getenv("TMPDIR");
  std::string base = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
  fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  return fd >= 0 ? fd : -errno;
}

NVX_API long nvx_output_read(int fd, void *buffer, size_t size, long offset) {
  while (true) {
    ssize_t count = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (count >= 0) return static_cast<long>(count);
    if (errno != EINTR) return -errno;
  }
}

NVX_API int nvx_close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

NVX_API int nvx_spawn(int argc, const char *const *argv, const char *directory, int out_fd,
                      int err_fd) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || out_fd < 0 || err_fd < 0) return -EINVAL;
  // Everything the child needs is made before the fork.
  std::vector<char *> arguments;
  try {
    for (int i = 0; i < argc; ++i) {
      if (argv[i] == nullptr) return -EINVAL;
      arguments.push_back(const_cast<char *>(argv[i]));
    }
    arguments.push_back(nullptr);
  } catch (abi::__forced_unwind &) {
    throw; // a thread being ended passes through, or the process aborts
  } catch (...) {
    return -ENOMEM;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -error;
  }
  if (pid == 0) {
    ::close(report[0]);
    child(arguments[0], arguments.data(), directory, out_fd, err_fd, report[1], parent);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t count;
  do {
    count = ::read(report[0], &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  ::close(report[0]);
  if (count == static_cast<ssize_t>(sizeof error)) {
    // The program did not start: collect the child and report why.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -error;
  }
  return static_cast<int>(pid);
}

NVX_API int nvx_try_wait(int pid, int *status) {
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(static_cast<pid_t>(pid), &raw, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return -errno;
  if (result == 0) return 0;
  if (status != nullptr) {
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? -WTERMSIG(raw) : -1;
  }
  return 1;
}

NVX_API int nvx_kill(int pid) {
  if (pid <= 0) return -EINVAL;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : -errno;
}

}  // extern "C"
