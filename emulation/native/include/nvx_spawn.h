/* Child processes of the solver adapters: started without a shell, tied to
   the thread that starts them, their output kept in anonymous memory files.
   Plain C interface; no function throws. Errors are negative errno values. */
#ifndef NVX_SPAWN_H
#define NVX_SPAWN_H

#include <stddef.h>

#include "norvex_pipestress.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An anonymous file for a child's output: its descriptor, or -errno. */
NVX_API int nvx_output_open(void);

/* Read up to `size` bytes of an output file from `offset`: the count read
   (0 at the end), or -errno. */
NVX_API long nvx_output_read(int fd, void *buffer, size_t size, long offset);

NVX_API int nvx_close(int fd);

/* Start `argv[0]` with the `argc` arguments of `argv` in `directory`:
   standard input from /dev/null, standard output and error into `out_fd`
   and `err_fd`, no other descriptor inherited, default signal handling.
   The child is killed when the calling thread ends, the process's end
   included, so it never outlives the caller. Returns the child's pid, or
   -errno when it could not be started (the program missing or not
   executable, the directory missing, ...). */
NVX_API int nvx_spawn(int argc, const char *const *argv, const char *directory,
                      int out_fd, int err_fd);

/* Reap the child if it has ended, without blocking: 1 and *status set (the
   exit code, or minus the signal number that ended it), 0 while it runs,
   or -errno. */
NVX_API int nvx_try_wait(int pid, int *status);

/* Kill the child (SIGKILL): 0, or -errno. */
NVX_API int nvx_kill(int pid);

#ifdef __cplusplus
}
#endif

#endif
