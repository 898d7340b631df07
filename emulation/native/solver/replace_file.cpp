/*
 * Renames a file over its target and reports failure through errno on either platform, so callers
 * need one error path.
 */
#include "replace_file.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace nvx {

int replace_file(const char *source, const char *target) {
#ifdef _WIN32
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of becoming a copy.
  if (::MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  DWORD error = ::GetLastError();
  errno = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
          : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                                                                           : EIO;
  return -1;
#else
  return std::rename(source, target);
#endif
}

}  // namespace nvx
