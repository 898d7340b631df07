/*
 * Runs two callables, the second on a helper thread where one can be had, and brings that one's
 * exception back through a local exception_ptr, read only after the join.
 */
#include "two_threads.h"

#include <cxxabi.h>

#include <exception>
#include <system_error>
#include <thread>

namespace nvx {

void run_together(const std::function<void()> &own,
                  const std::function<void()> &beside) {
  std::exception_ptr beside_error;
  auto run_beside = [&] {
    try {
      beside();
    } catch (abi::__forced_unwind &) {
      // glibc cancels a thread by unwinding it with this type and aborts the process if a handler
      // swallows it.
      throw;
    } catch (...) {
      beside_error = std::current_exception();
    }
  };
  std::thread second;
  if (std::thread::hardware_concurrency() > 1) {
    try {
      second = std::thread(run_beside);
    } catch (const std::system_error &) {
      // No thread to be had: both run here.
    }
  }
  // Joins when own() throws; destroying a thread that is still joinable would call std::terminate.
  struct Joined {
    std::thread &thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{second};
  // Taken before the join, which makes the thread unjoinable in either case.
  const bool alone = !second.joinable();
  own();
  if (second.joinable()) second.join();
  if (alone) run_beside();
  if (beside_error) std::rethrow_exception(beside_error);
}

}  // namespace nvx
