// Solve runs: one solve at a time per process, and the worker thread of each
// solver run, started, waited for and, when the wait is interrupted, stopped.
//
// `_Solution_` and `_tempDirectory_` are process-wide, so a solve, or a
// disposeSolution, started on another thread while one runs is refused at
// once.  A wait for the worker that ends by an exception (Ctrl-C, a signal
// handler's exception) stops the run before the exception goes on: the
// adapter is disposed (its program killed), the worker is waited for, and a
// worker whose run was stopped, also one whose body had not begun yet,
// stores and starts nothing.
//
// Everything here is read and changed with the interpreter lock held.
#pragma once

#include "namespace.hpp"

#include <cstdint>

namespace norvex::exports {

// Held by each solve function for its call: the first call on a thread takes
// the process's solve, nested calls on the same thread share it (solve calls
// solvePipingModel, ...), a call on any other thread is refused with
// RuntimeError (the worker of the running solve excepted).
class SolveTurn {
public:
    SolveTurn();
    ~SolveTurn();
    SolveTurn(const SolveTurn&) = delete;
    SolveTurn& operator=(const SolveTurn&) = delete;

private:
    bool owned_ = false;
};

// Whether a run of the solve that holds the turn was stopped.
bool SolveWasStopped();

// Runs the worker bound to `worker` on a new daemon thread with (velm,
// velmFilename, directory), waits for it and returns what it left in
// `_Solution_`; an interrupted wait stops the run, then goes on.
Object RunWorker(const Namespace& ns, const Name& worker, py::handle velm, py::handle velmFilename,
                 py::handle directory);

// What a worker body knows of its run: nothing when called directly (it then
// stores as always), else the run whose thread it runs on.
class WorkerRun {
public:
    WorkerRun();
    ~WorkerRun();
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    // False once the run was stopped: nothing more is stored or started.
    bool live() const;
    // `_Solution_` = value, while the run is live.
    void set_solution(const Namespace& ns, py::handle value) const;
    // Hands the adapter to the waiting thread, which disposes it when the
    // wait is interrupted.  False (the adapter disposed) when the run was
    // already stopped.
    bool keep_adapter(py::handle solver) const;

    // An operation of the adapter (build, run); when the run is stopped
    // meanwhile, the adapter's complaint about its disposal ends the run
    // quietly (-1).
    template <class Operation>
    Object adapter_call(Operation operation) const {
        try {
            return operation();
        } catch (py::error_already_set& e) {
            if (live() || !e.matches(PyExc_Exception)) {
                throw;
            }
            return Require(PyLong_FromLong(-1));
        }
    }

private:
    uint64_t run_ = 0;
};

}  // namespace norvex::exports
