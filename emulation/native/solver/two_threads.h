// Work shared by two threads for the length of one call.
#pragma once

#include <functional>

namespace nvx {

// Runs `beside` on a second thread while this one runs `own`, and joins it
// before returning: no thread outlives the call. Without a second core, or
// when no thread can be started, this thread runs `own`, then `beside`.
// What both use and either changes, they guard themselves. An exception of
// either is rethrown once both are done, `own`'s first.
void run_together(const std::function<void()> &own,
                  const std::function<void()> &beside);

}  // namespace nvx
