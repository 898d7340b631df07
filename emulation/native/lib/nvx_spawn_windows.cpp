// The child processes of nvx_spawn.h on Windows: a "descriptor" is a file
// handle's value, a pid the child's process id.  Output files are unnamed
// temporary files deleted when their last handle closes; every child runs in
// a job object of its own that kills it when the job's handle closes, which
// the system does when this process ends, however it ends.  Errors are the
// C runtime's errno values, negated, as on the other systems.
#include "nvx_spawn.h"

#include <windows.h>

#include <cerrno>
#include <cxxabi.h>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// The errno value of a Win32 error, for the callers' messages.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_INVALID_EXE_SIGNATURE:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

int LastError() { return -ErrnoOf(::GetLastError()); }

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

// UTF-8 to UTF-16; false for text that is not UTF-8.
bool Wide(const char *text, std::wstring &out) {
  out.clear();
  if (text == nullptr || text[0] == '\0') return true;
  int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (length <= 0) return false;
  out.resize(static_cast<size_t>(length));
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &out[0], length) != length)
    return false;
  out.resize(static_cast<size_t>(length - 1));
  return true;
}

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring &line, const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

struct Child {
  HANDLE process;
  HANDLE job;
  bool killed;
};

// The children started and not yet reaped, by process id.
std::mutex children_gate;
std::map<DWORD, Child> children;

// Spawns are one at a time: the standard handles are made inheritable for
// the start of one child only, so no other child inherits them.
std::mutex spawn_gate;

struct OwnedHandle {
  HANDLE value = nullptr;
  ~OwnedHandle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
  }
  HANDLE release() {
    HANDLE taken = value;
    value = nullptr;
    return taken;
  }
};

// An inheritable duplicate of `fd`'s handle for the child.
bool Inheritable(int fd, OwnedHandle &out) {
  HANDLE self = ::GetCurrentProcess();
  return ::DuplicateHandle(self, HandleOf(fd), self, &out.value, 0, TRUE, DUPLICATE_SAME_ACCESS) != 0;
}

int Start(int argc, const char *const *argv, const char *directory, int out_fd, int err_fd) {
  std::wstring program, line, folder, argument;
  if (!Wide(argv[0], program)) return -EINVAL;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr || !Wide(argv[i], argument)) return -EINVAL;
    if (i > 0) line += L' ';
    AppendQuoted(line, argument);
  }
  if (!Wide(directory, folder)) return -EINVAL;

  std::lock_guard<std::mutex> spawning(spawn_gate);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle input, output, error;
  input.value = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  if (input.value == INVALID_HANDLE_VALUE) return LastError();
  if (!Inheritable(out_fd, output) || !Inheritable(err_fd, error)) return LastError();

  OwnedHandle job;
  job.value = ::CreateJobObjectW(nullptr, nullptr);
  if (job.value == nullptr) return LastError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return LastError();

  // Only the three standard handles are handed to the program.
  HANDLE handed[3] = {input.value, output.value, error.value};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return LastError();
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { ::DeleteProcThreadAttributeList(list); }
  } list_end{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed,
                                   sizeof handed, nullptr, nullptr))
    return LastError();

  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = input.value;
  start.StartupInfo.hStdOutput = output.value;
  start.StartupInfo.hStdError = error.value;
  start.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  // Started suspended, so that it runs only once it is in its job.
  if (!::CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &start.StartupInfo,
                        &started))
    return LastError();
  OwnedHandle process, thread;
  process.value = started.hProcess;
  thread.value = started.hThread;
  if (!::AssignProcessToJobObject(job.value, process.value)) {
    int failure = LastError();
    ::TerminateProcess(process.value, 1);
    return failure;
  }
  try {
    std::lock_guard<std::mutex> held(children_gate);
    children[started.dwProcessId] = Child{process.value, job.value, false};
  } catch (abi::__forced_unwind &) {
    ::TerminateProcess(process.value, 1);
    throw; // a thread being ended passes through, or the process aborts
  } catch (...) {
    ::TerminateProcess(process.value, 1);
    return -ENOMEM;
  }
  process.release();
  job.release();
  ::ResumeThread(thread.value);
  return static_cast<int>(started.dwProcessId);
}

}  // namespace

extern "C" {

NVX_API int nvx_output_open(void) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return LastError();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::GetTempFileNameW(folder, L"nvx", 0, path) == 0) return LastError();
    // GetTempFileNameW made the file; it is opened again to be deleted on
    // close, so it goes with the last handle whatever happens.
    HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return static_cast<int>(reinterpret_cast<intptr_t>(file));
    DWORD error = ::GetLastError();
    ::DeleteFileW(path);
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_FILE_NOT_FOUND) return -ErrnoOf(error);
  }
  return -EEXIST;
}

NVX_API long nvx_output_read(int fd, void *buffer, size_t size, long offset) {
  if (offset < 0) return -EINVAL;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD count = 0;
  if (!::ReadFile(HandleOf(fd), buffer, want, &count, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return LastError();
  }
  return static_cast<long>(count);
}

NVX_API int nvx_close(int fd) { return ::CloseHandle(HandleOf(fd)) ? 0 : LastError(); }

NVX_API int nvx_spawn(int argc, const char *const *argv, const char *directory, int out_fd,
                      int err_fd) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return -EINVAL;
  try {
    return Start(argc, argv, directory, out_fd, err_fd);
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  } catch (abi::__forced_unwind &) {
    throw; // a thread being ended passes through, or the process aborts
  } catch (...) {
    return -EIO;
  }
}

NVX_API int nvx_try_wait(int pid, int *status) {
  Child child;
  {
    std::lock_guard<std::mutex> held(children_gate);
    auto found = children.find(static_cast<DWORD>(pid));
    if (found == children.end()) return -ECHILD;
    DWORD state = ::WaitForSingleObject(found->second.process, 0);
    if (state == WAIT_TIMEOUT) return 0;
    if (state != WAIT_OBJECT_0) return LastError();
    child = found->second;
    children.erase(found);
  }
  DWORD code = 1;
  ::GetExitCodeProcess(child.process, &code);
  ::CloseHandle(child.process);
  ::CloseHandle(child.job);
  if (status != nullptr) {
    // A child ended by nvx_kill reads as one ended by SIGKILL elsewhere.
    *status = child.killed ? -9 : static_cast<int>(code);
  }
  return 1;
}

NVX_API int nvx_kill(int pid) {
  if (pid <= 0) return -EINVAL;
  std::lock_guard<std::mutex> held(children_gate);
  auto found = children.find(static_cast<DWORD>(pid));
  if (found == children.end()) return -ESRCH;
  if (::WaitForSingleObject(found->second.process, 0) == WAIT_OBJECT_0) return 0;
  if (!::TerminateProcess(found->second.process, 1)) return LastError();
  found->second.killed = true;
  return 0;
}

}  // extern "C"
