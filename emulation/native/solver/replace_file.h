// Putting a finished temporary file in place of its target in one step.
#ifndef NVX_REPLACE_FILE_H
#define NVX_REPLACE_FILE_H

namespace nvx {

// 0, or -1 with errno set: rename(2); on Windows the system's own call,
// since the C runtime's rename there refuses an existing target.
int replace_file(const char *source, const char *target);

}  // namespace nvx

#endif
