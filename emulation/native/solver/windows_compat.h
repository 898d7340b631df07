// Included first in every source of the solver programs built for Windows
// (see CMakeLists.txt): the C runtime there has no such flags, and never
// passes descriptors to child programs it does not start itself, nor has
// symbolic links to follow.
#ifndef NVX_WINDOWS_COMPAT_H
#define NVX_WINDOWS_COMPAT_H

#include <fcntl.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif

#endif
