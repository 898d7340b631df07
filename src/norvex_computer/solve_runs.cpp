#include "solve_runs.hpp"

#include "bindings/object_model.hpp"
#include "interpreter.hpp"

namespace norvex::exports {
namespace {

// The solve that holds the turn: its thread (0: none), how deep its calls of
// the solve functions are nested, whether one of its runs was stopped.
struct Turn {
    unsigned long owner = 0;
    int depth = 0;
    bool stopped = false;
} g_turn;

// The worker run a front-end has started and waits for.  A worker body
// running on that run's thread belongs to it, and stores into `_Solution_`
// only while its run is the live one.  Threads of stopped runs that were not
// waited for (a second interrupt during that wait) are kept in a list: a
// worker body on one of them does nothing.
struct Runs {
    uint64_t last = 0;
    uint64_t live = 0;         // 0: no run may store
    unsigned long worker = 0;  // the thread of the live run's worker, once it runs
    ProcessRef thread;         // the thread object of the current run
    ProcessRef adapter;        // the live run's solver adapter, once made
    ProcessRef solution;       // what the live run's worker stored in `_Solution_`
    ProcessRef strays;         // list of thread objects of stopped runs not waited for
} g_runs;
constexpr uint64_t kStoppedRun = UINT64_MAX;

Name kCurrentThread{"current_thread"};
Name kEnumerate{"enumerate"};
Name kSleep{"sleep"};

constexpr const char* kBusy =
    "Another solve is running in this process: norvex_computer solves one model at a time per process. "
    "Use norvex_computer.batch to run several solves at once.";

// Whether the calling thread runs as `thread` (a host thread object).
bool IsCurrentThread(py::handle thread) {
    return CallMethod(InterpreterModule("threading"), kCurrentThread).ptr() == thread.ptr();
}

// Waits until `thread` has ended, by the threading module's list of running
// threads: an interrupted join leaves the thread object marked as ended
// while it still runs, so neither join nor is_alive can tell any more.
void WaitForEnd(py::handle thread) {
    Object threading = InterpreterModule("threading");
    Object time = InterpreterModule("time");
    Object pause = Require(PyFloat_FromDouble(0.02));
    while (Require(PySequence_Contains(CallMethod(threading, kEnumerate).ptr(), thread.ptr())) == 1) {
        CallMethod(time, kSleep, pause);
    }
}

// Forgets the run (with the interpreter lock).
void EndRun() {
    g_runs.live = 0;
    g_runs.worker = 0;
    g_runs.thread.reset();
    g_runs.adapter.reset();
    g_runs.solution.reset();
}

// A run stopped just after its worker stored its solution: the solve was
// interrupted all the same, and its sandbox goes, so the solution goes too.
void DropStoppedSolution(const Namespace& ns) {
    Object stored = py::reinterpret_borrow<Object>(g_runs.solution.get());
    g_runs.solution.reset();
    if (!stored || stored.is_none() || ns.get(names::Solution).ptr() != stored.ptr()) {
        return;
    }
    ns.set(names::Solution, None());
    bindings::Dispose(stored);
}

// Remembers the thread of a stopped run that may still run its worker.
void RememberStray(py::handle thread) {
    if (!g_runs.strays) {
        g_runs.strays.reset(Require(PyList_New(0)));
    }
    Require(PyList_Append(g_runs.strays.ptr(), thread.ptr()));
}

// The wait for the worker ended by an exception: the run is stopped (no
// more stores, its program killed) and its worker waited for, so that
// nothing of this run happens after the exception goes on.  A second
// exception during that wait goes on instead, the run already stopped and
// its thread remembered as one whose worker does nothing.
void StopRun(const Namespace& ns, py::handle thread, bool started) {
    Object adapter = py::reinterpret_borrow<Object>(g_runs.adapter.get());
    g_runs.live = 0;
    g_runs.adapter.reset();
    g_turn.stopped = true;
    try {
        if (adapter) {
            bindings::Dispose(adapter);
        }
        if (started) {
            WaitForEnd(thread);
        }
        DropStoppedSolution(ns);
    } catch (ForcedUnwind&) {
        throw;
    } catch (py::error_already_set& error) {
        Handling handling(error);
        EndRun();
        RememberStray(thread);
        throw;
    }
    EndRun();
    if (!started) {
        RememberStray(thread);  // a start that was interrupted may have started it
    }
}

}  // namespace

SolveTurn::SolveTurn() {
    const unsigned long me = PyThread_get_thread_ident();
    if (g_turn.owner != 0 && g_turn.owner != me && !(g_runs.worker != 0 && g_runs.worker == me)) {
        Raise(PyExc_RuntimeError, kBusy);
    }
    if (g_turn.owner == 0) {
        g_turn.owner = me;
        g_turn.stopped = false;
    }
    owned_ = g_turn.owner == me;
    if (owned_) {
        ++g_turn.depth;
    }
}

SolveTurn::~SolveTurn() {
    // Plain C++ state only: this also runs while a thread is unwound without
    // the interpreter.
    if (owned_ && --g_turn.depth == 0) {
        g_turn.owner = 0;
    }
}

bool SolveWasStopped() { return g_turn.stopped; }

Object RunWorker(const Namespace& ns, const Name& worker, py::handle velm, py::handle velmFilename,
                 py::handle directory) {
    Object Thread = GetAttr(ns.get(names::threading), member::Thread);
    Object kwargs = Require(PyDict_New());
    Require(PyDict_SetItem(kwargs.ptr(), member::target.ptr(), ns.get(worker).ptr()));
    Object arguments = Require(PyTuple_Pack(3, velm.ptr(), velmFilename.ptr(), directory.ptr()));
    Require(PyDict_SetItem(kwargs.ptr(), member::args.ptr(), arguments.ptr()));
    Object no_arguments = Require(PyTuple_New(0));
    Object sta_thread = Require(PyObject_Call(Thread.ptr(), no_arguments.ptr(), kwargs.ptr()));
    // The `daemon` attribute: same effect as the deprecated setDaemon(True).
    SetAttr(sta_thread, member::daemon, Py_True);
    g_runs.live = ++g_runs.last;
    g_runs.worker = 0;
    g_runs.thread.reset(sta_thread);
    bool started = false;
    try {
        CallMethod(sta_thread, member::start);
        started = true;
        CallMethod(sta_thread, member::join);
    } catch (ForcedUnwind&) {
        throw;  // the thread is ending without the interpreter: no host call
    } catch (py::error_already_set& error) {
        Handling handling(error);
        StopRun(ns, sta_thread, started);
        throw;
    } catch (...) {
        StopRun(ns, sta_thread, started);
        throw;
    }
    EndRun();
    return ns.get(names::Solution);
}

WorkerRun::WorkerRun() {
    const unsigned long me = PyThread_get_thread_ident();
    if (me == g_turn.owner) {
        return;  // called directly by the solving thread
    }
    if (g_runs.thread && IsCurrentThread(g_runs.thread.get())) {
        run_ = g_runs.live != 0 ? g_runs.live : kStoppedRun;
        if (run_ == g_runs.live) {
            g_runs.worker = me;
        }
        return;
    }
    if (g_runs.strays) {
        ForEachUntil(g_runs.strays.get(), [&](const Object& thread) {
            if (IsCurrentThread(thread)) {
                run_ = kStoppedRun;
                return true;
            }
            return false;
        });
    }
}

WorkerRun::~WorkerRun() {
    if (run_ != 0 && run_ == g_runs.live && PyGILState_Check()) {
        g_runs.adapter.reset();
    }
}

bool WorkerRun::live() const { return run_ == 0 || run_ == g_runs.live; }

void WorkerRun::set_solution(const Namespace& ns, py::handle value) const {
    if (live()) {
        ns.set(names::Solution, value);
        if (run_ != 0) {
            g_runs.solution.reset(py::reinterpret_borrow<Object>(value));
        }
    }
}

bool WorkerRun::keep_adapter(py::handle solver) const {
    if (!live()) {
        bindings::Dispose(solver);
        return false;
    }
    if (run_ != 0) {
        g_runs.adapter.reset(py::reinterpret_borrow<Object>(solver));
    }
    return true;
}

}  // namespace norvex::exports
