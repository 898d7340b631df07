// Solving: solve entry, piping and structure solves, solver runs, solution lifetime.
//
// The solver runs happen on a worker thread made and joined by the piping and
// structure front-ends; the worker's only output is `_Solution_`.  Every
// helper, variable and host module is read from the module namespace at the
// moment of use.
//
// `_Solution_` and `_tempDirectory_` are process-wide, so one solve runs at a
// time per process: a solve, or a disposeSolution, started on another thread
// while one runs is refused at once.  A wait for the worker that ends by an exception (Ctrl-C,
// a signal handler's exception) stops the run before the exception goes on:
// the adapter is disposed (its program killed), the worker is waited for, and
// a worker that was stopped stores nothing.
#include "bindings/object_model.hpp"
#include "export_names.hpp"
#include "exports.hpp"
#include "interpreter.hpp"

#include <cstdint>

namespace norvex::exports {
namespace {

// A sandbox directory is private to its owner: it sits in the shared
// temporary directory and holds the user's model.
constexpr long kPrivateDirectoryMode = 0700;

Object Zero() { return Require(PyLong_FromLong(0)); }

// --- one solve at a time ------------------------------------------------------
//
// Everything below is read and changed with the interpreter lock held.

// The thread that runs the solve now (0: none) and how deep its calls of the
// solve functions are nested (solve calls solvePipingModel, ...).
unsigned long g_owner = 0;
int g_depth = 0;
// Whether a run of this solve was stopped by an interrupted wait.
bool g_stopped = false;

// The worker run a front-end has started and waits for.  A worker body
// running on that run's thread belongs to it, and stores into `_Solution_`
// only while its run is the live one.  Threads of stopped runs that were not
// waited for (a second interrupt during that wait) are kept in a list: a
// worker body on one of them does nothing.
uint64_t g_last_run = 0;
uint64_t g_live_run = 0;     // 0: no run may store
unsigned long g_worker = 0;  // the thread of the live run's worker, once it runs
ProcessRef g_run_thread;     // the thread object of the current run
ProcessRef g_run_adapter;    // the live run's solver adapter, once made
ProcessRef g_run_solution;   // what the live run's worker stored in `_Solution_`
ProcessRef g_stray_threads;  // list of thread objects of stopped runs not waited for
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

// Held by each solve function for its call: the first call on a thread takes
// the process's solve, nested calls on the same thread share it, a call on
// any other thread is refused (the worker of the running solve excepted).
class SolveTurn {
public:
    SolveTurn() {
        const unsigned long me = PyThread_get_thread_ident();
        if (g_owner != 0 && g_owner != me && !(g_worker != 0 && g_worker == me)) {
            Raise(PyExc_RuntimeError, kBusy);
        }
        if (g_owner == 0) {
            g_owner = me;
            g_stopped = false;
        }
        owned_ = g_owner == me;
        if (owned_) {
            ++g_depth;
        }
    }
    ~SolveTurn() {
        // Plain C++ state only: this also runs while a thread is unwound
        // without the interpreter.
        if (owned_ && --g_depth == 0) {
            g_owner = 0;
        }
    }
    SolveTurn(const SolveTurn&) = delete;
    SolveTurn& operator=(const SolveTurn&) = delete;

private:
    bool owned_ = false;
};

// What a worker body knows of its run: nothing when called directly (it
// then stores as always), else the run whose thread it runs on.
class WorkerRun {
public:
    WorkerRun() {
        const unsigned long me = PyThread_get_thread_ident();
        if (me == g_owner) {
            return;  // called directly by the solving thread
        }
        if (g_run_thread && IsCurrentThread(g_run_thread.get())) {
            run_ = g_live_run != 0 ? g_live_run : kStoppedRun;
            if (run_ == g_live_run) {
                g_worker = me;
            }
            return;
        }
        if (g_stray_threads) {
            ForEachUntil(g_stray_threads.get(), [&](const Object& thread) {
                if (IsCurrentThread(thread)) {
                    run_ = kStoppedRun;
                    return true;
                }
                return false;
            });
        }
    }
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    // False once the run was stopped: nothing more is stored or started.
    bool live() const { return run_ == 0 || run_ == g_live_run; }

    void set_solution(const Namespace& ns, py::handle value) const {
        if (live()) {
            ns.set(names::Solution, value);
            if (run_ != 0) {
                g_run_solution.reset(py::reinterpret_borrow<Object>(value));
            }
        }
    }

    // Hands the adapter to the waiting thread, which disposes it when the
    // wait is interrupted.  False (the adapter disposed) when the run was
    // already stopped.
    bool keep_adapter(py::handle solver) const {
        if (!live()) {
            bindings::Dispose(solver);
            return false;
        }
        if (run_ != 0) {
            g_run_adapter.reset(py::reinterpret_borrow<Object>(solver));
        }
        return true;
    }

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

    ~WorkerRun() {
        if (run_ != 0 && run_ == g_live_run && PyGILState_Check()) {
            g_run_adapter.reset();
        }
    }

private:
    uint64_t run_ = 0;
};

// Forgets the run (with the interpreter lock).
void EndRun() {
    g_live_run = 0;
    g_worker = 0;
    g_run_thread.reset();
    g_run_adapter.reset();
    g_run_solution.reset();
}

// A run stopped just after its worker stored its solution: the solve was
// interrupted all the same, and its sandbox goes, so the solution goes too.
void DropStoppedSolution(const Namespace& ns) {
    Object stored = py::reinterpret_borrow<Object>(g_run_solution.get());
    g_run_solution.reset();
    if (!stored || stored.is_none() || ns.get(names::Solution).ptr() != stored.ptr()) {
        return;
    }
    ns.set(names::Solution, None());
    bindings::Dispose(stored);
}

// Remembers the thread of a stopped run that may still run its worker.
void RememberStray(py::handle thread) {
    if (!g_stray_threads) {
        g_stray_threads.reset(Require(PyList_New(0)));
    }
    Require(PyList_Append(g_stray_threads.ptr(), thread.ptr()));
}

// The wait for the worker ended by an exception: the run is stopped (no
// more stores, its program killed) and its worker waited for, so that
// nothing of this run happens after the exception goes on.  A second
// exception during that wait goes on instead, the run already stopped and
// its thread remembered as one whose worker does nothing.
void StopRun(const Namespace& ns, py::handle thread, bool started) {
    Object adapter = py::reinterpret_borrow<Object>(g_run_adapter.get());
    g_live_run = 0;
    g_run_adapter.reset();
    g_stopped = true;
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

bool IsInstance(py::handle value, py::handle type) {
    return Require(PyObject_IsInstance(value.ptr(), type.ptr())) != 0;
}

// os.path.join(tempfile.gettempdir(), str(uuid.uuid4())): the join looked
// up first, then its arguments in order.
Object NewTemporaryPath(const Namespace& ns) {
    Object join = ns.os_path_function(member::join);
    Object temp = CallMethod(ns.get(names::tempfile), member::gettempdir);
    Object id = CallMethod(ns.get(names::uuid), member::uuid4);
    Object name = Require(PyObject_Str(id.ptr()));
    return Call(join, temp, name);
}

// shutil.copy(source, os.path.join(directory, os.path.basename(source)))
void CopyInto(const Namespace& ns, py::handle source, py::handle directory) {
    Object copy = GetAttr(ns.get(names::shutil), member::copy);
    Object join = ns.os_path_function(member::join);
    Object name = ns.basename(source);
    Call(copy, source, Call(join, directory, name));
}

// os.path.dirname(path), where an empty directory part stands for the
// current directory: a bare file name behaves as "./name" (the empty path
// is no directory to list, test or make).
Object ModelDirectory(const Namespace& ns, py::handle path) {
    Object directory = ns.dirname(path);
    if (Truth(directory)) {
        return directory;
    }
    if (PyBytes_Check(directory.ptr())) {
        return Require(PyBytes_FromString("."));
    }
    return GetAttr(ns.get(names::os), member::curdir);
}

// Runs `worker` on a new daemon thread with (velm, velmFilename, directory),
// waits for it and returns what it left in `_Solution_`.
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
    g_live_run = ++g_last_run;
    g_worker = 0;
    g_run_thread.reset(sta_thread);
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

// The checks shared by both front-ends: a model of the expected kind, then
// `_Solution_` cleared (without disposing what it held).
void CheckModelAndClear(const Namespace& ns, py::handle velm, const bindings::DotNetType& code,
                        const char* wrong_kind) {
    if (Equals(velm, None())) {
        Raise(PyExc_OSError, "Invalid velm.");
    }
    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    Object Code = bindings::Import(ns, code);
    if (!IsInstance(bindings::CalculationCode(velm), Code)) {
        Raise(PyExc_OSError, wrong_kind);
    }
    ns.set(names::Solution, None());
}

Object SolveWithAster(const Namespace& ns, py::handle velm, py::handle velmFilename, py::handle directory) {
    if (Equals(ns.get(names::Aster), None())) {
        return None();
    }
    bindings::LoadAssembly(ns, bindings::assembly::kSdk);
    bindings::LoadAssembly(ns, bindings::assembly::kHelper);
    bindings::LoadAssembly(ns, bindings::assembly::kAsterCore);
    return RunWorker(ns, names::AsterSolve, velm, velmFilename, directory);
}

// The body of a worker between pythoncom.CoInitialize() and
// pythoncom.CoUninitialize(); the shut-down runs however the body ends, and
// an exception of the body is raised again after it (or becomes the context
// of one raised by the shut-down).
template <class Body>
void WithCom(const Namespace& ns, Body body) {
    bindings::CoInitialize(ns);
    try {
        body();
    } catch (py::error_already_set& error) {
        Handling handling(error);
        bindings::CoUninitialize(ns);
        throw;
    } catch (ForcedUnwind&) {
        throw;  // the thread is ending without the interpreter: no host call
    } catch (...) {
        bindings::CoUninitialize(ns);
        throw;
    }
    bindings::CoUninitialize(ns);
}

}  // namespace

static Object SolveLoaded(const Namespace& ns, py::handle velmFilename, py::handle solvername, py::handle directory);

Object solve(const Namespace& ns, const Args& args) {
    auto [filename, solvername, sandbox] = args.bind<3>();
    SolveTurn turn;

    if (!ns.exists(filename)) {
        ns.print(Str("Invalid filename"));
        return None();
    }
    bindings::RequireCrossable(filename, "path");  // before the solution is disposed
    ns.call(names::disposeSolution);

    Object velmFilename = py::reinterpret_borrow<Object>(filename);
    Object frefilename = Concat(ns.stem(filename), text::fre);
    RecoverDeck(frefilename);
    if (!ns.exists(frefilename)) {
        Object join = ns.os_path_function(member::join);
        frefilename = Call(join, ModelDirectory(ns, filename), text::conception.get());
        RecoverDeck(frefilename);
    }
    Object find_first_file = ns.get(names::find_first_file);
    Object thffile = Call(find_first_file, ModelDirectory(ns, filename), text::thf.get());

    Object directory = Truth(sandbox) ? NewTemporaryPath(ns) : ModelDirectory(ns, filename);
    bool made = false;
    if (!ns.exists(directory)) {
        Object mode = Require(PyLong_FromLong(kPrivateDirectoryMode));
        CallMethod(ns.get(names::os), member::makedirs, directory, mode);
        // What this call made goes again when filling it fails.
        RemovedOnFailure(ns, directory, [&] {
            Object join = ns.os_path_function(member::join);
            velmFilename = Call(join, directory, ns.basename(filename));
            CallMethod(ns.get(names::shutil), member::copy, filename, velmFilename);
            if (ns.exists(frefilename)) {
                CopyInto(ns, frefilename, directory);
            }
            if (ns.exists(thffile)) {
                CopyInto(ns, thffile, directory);
            }
        });
        ns.set(names::tempDirectory, directory);
        made = true;
    }

    try {
        return SolveLoaded(ns, velmFilename, solvername, directory);
    } catch (ForcedUnwind&) {
        throw;
    } catch (py::error_already_set& error) {
        // A run of this solve that was stopped leaves no sandbox behind.
        if (made && g_stopped) {
            Handling handling(error);
            RemoveMadeTree(ns, directory);
        }
        throw;
    }
}

// The end of solve: the model loaded from `velmFilename` and solved in
// `directory` by the front-end of its kind.
static Object SolveLoaded(const Namespace& ns, py::handle velmFilename, py::handle solvername, py::handle directory) {
    Object velm = ns.call(names::loadVelm, velmFilename);
    if (!NotEquals(velm, None())) {
        ns.print(Str("Invalid velm"));
        return None();
    }
    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    auto [PipingCode, StructureCode] = bindings::Import(ns, bindings::type::PipingCode, bindings::type::StructureCode);
    if (IsInstance(bindings::CalculationCode(velm), PipingCode)) {
        ns.call(names::solvePipingModel, velm, velmFilename, solvername, directory);
        return ns.get(names::Solution);
    }
    if (IsInstance(bindings::CalculationCode(velm), StructureCode)) {
        ns.call(names::solveStructureModel, velm, velmFilename, directory);
        return ns.get(names::Solution);
    }
    return None();
}

Object disposeSolution(const Namespace& ns, const Args&) {
    // Another thread's running solve keeps its solution and its sandbox.
    SolveTurn turn;
    Object solution = ns.get(names::Solution);
    if (NotEquals(solution, None())) {
        bindings::Dispose(solution);
        ns.set(names::Solution, None());
    }
    try {
        Object directory = ns.get(names::tempDirectory);
        if (Truth(directory) && ns.isdir(directory)) {
            CallMethod(ns.get(names::shutil), member::rmtree, directory);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        Handling handling(e);
        ns.print(Str("Impossible to delete temp directory :"), e.value());
    }
    return None();
}

Object solvePipingModel(const Namespace& ns, const Args& args) {
    auto [velm, velmFilename, solvername, directory] = args.bind<4>();
    SolveTurn turn;
    // Here, not on the worker thread, so that the caller gets the error.
    bindings::RequireCrossable(velmFilename, "path");
    bindings::RequireCrossable(directory, "path");

    CheckModelAndClear(ns, velm, bindings::type::PipingCode, "The velm is not a piping model.");
    if (Equals(solvername, text::Aster.get())) {
        return SolveWithAster(ns, velm, velmFilename, directory);
    }
    if (Equals(solvername, text::PipeStress.get())) {
        if (Equals(ns.get(names::PipeStress), None())) {
            return None();
        }
        bindings::LoadAssembly(ns, bindings::assembly::kSdk);
        bindings::LoadAssembly(ns, bindings::assembly::kPipeStressCore);
        return RunWorker(ns, names::PipeStressSolve, velm, velmFilename, directory);
    }
    ns.print(Str("Invalid solver name. use 'Aster' or 'PipeStress'."));
    return None();
}

Object solveStructureModel(const Namespace& ns, const Args& args) {
    auto [velm, velmFilename, directory] = args.bind<3>();
    SolveTurn turn;
    bindings::RequireCrossable(velmFilename, "path");
    bindings::RequireCrossable(directory, "path");

    CheckModelAndClear(ns, velm, bindings::type::StructureCode, "The velm is not a structure model.");
    return SolveWithAster(ns, velm, velmFilename, directory);
}

// The worker bodies stop at the first step after their run was stopped: no
// deck is written, no program started, nothing stored.
Object PipeStressSolve(const Namespace& ns, const Args& args) {
    auto [velm, velmFilename, directory] = args.bind<3>();
    WorkerRun run;
    if (!run.live()) {
        return None();  // its run was stopped before this worker began
    }
    SolveTurn turn;

    run.set_solution(ns, None());
    WithCom(ns, [&] {
        // A deck this run writes is written with the thread's culture: the
        // set-up's en-US, as for the Aster run, so that the program reads it
        // back on a machine with a decimal comma.
        bindings::AddReference(ns, Str(bindings::assembly::kMscorlib));
        Object Thread = bindings::Import(ns, bindings::type::Thread);
        bindings::SetCurrentCulture(Thread, ns.get(names::CultureInfo));
        bindings::SetCurrentUICulture(Thread, ns.get(names::CultureInfo));
        Object studyname = ns.stem_of_name(velmFilename);
        // os.path.join(directory, studyname + ".fre")
        Object join = ns.os_path_function(member::join);
        Object frefile = Call(join, directory, Concat(studyname, text::fre));
        RecoverDeck(frefile);
        if (!ns.exists(frefile)) {
            frefile = ns.join(directory, text::conception.get());
            RecoverDeck(frefile);
        }
        if (!ns.exists(frefile)) {
            if (!run.live()) {
                return;
            }
            ns.call(names::writeFreFile, velm, velmFilename);
        }
        Object thffile = ns.call(names::find_first_file, directory, text::thf.get());
        Object PipeStressSolver = bindings::Import(ns, bindings::type::PipeStressSolver);
        Object Solution = bindings::Import(ns, bindings::type::Solution);
        Object solver =
            bindings::NewPipeStressSolver(PipeStressSolver, ns.get(names::PipeStress), velm, frefile, thffile);
        if (!run.keep_adapter(solver)) {
            return;
        }
        bindings::SetIgnoreWarnings(solver, Py_True);
        if (Equals(run.adapter_call([&] { return bindings::Run(solver); }), Zero()) && run.live()) {
            if (NotEquals(bindings::GetAnalysisModel(solver), None())) {
                run.set_solution(ns, bindings::NewSolution(Solution, solver));
            }
        } else {
            bindings::Dispose(solver);
        }
    });
    return None();
}

Object AsterSolve(const Namespace& ns, const Args& args) {
    auto [velm, velmFilename, directory] = args.bind<3>();
    WorkerRun run;
    if (!run.live()) {
        return None();  // its run was stopped before this worker began
    }
    SolveTurn turn;

    run.set_solution(ns, None());
    WithCom(ns, [&] {
        Object thffile = ns.call(names::find_first_file, directory, text::thf.get());
        bindings::AddReference(ns, Str(bindings::assembly::kMscorlib));
        Object Thread = bindings::Import(ns, bindings::type::Thread);
        bindings::SetCurrentCulture(Thread, ns.get(names::CultureInfo));
        bindings::SetCurrentUICulture(Thread, ns.get(names::CultureInfo));
        Object AsterSolver = bindings::Import(ns, bindings::type::AsterSolver);
        Object Solution = bindings::Import(ns, bindings::type::Solution);
        py::handle keepDistantModels = Py_False;
        Object solver =
            bindings::NewAsterSolver(AsterSolver, ns.get(names::Aster), velm, velmFilename, thffile, keepDistantModels);
        if (!run.keep_adapter(solver)) {
            return;
        }
        bindings::SetIgnoreWarnings(solver, Py_True);
        Object built = run.adapter_call([&] { return bindings::BuildAnalysisModel(solver, keepDistantModels); });
        if (!run.live() || Truth(Require(PyObject_RichCompare(built.ptr(), Zero().ptr(), Py_LT)))) {
            bindings::Dispose(solver);
            return;
        }
        if (Equals(run.adapter_call([&] { return bindings::Run(solver); }), Zero()) && run.live()) {
            run.set_solution(ns, bindings::NewSolution(Solution, solver));
        } else {
            bindings::Dispose(solver);
        }
    });
    return None();
}

Object copyDirectoryToTemp(const Namespace& ns, const Args& args) {
    auto [directory] = args.bind<1>();

    Object tempDirectory = NewTemporaryPath(ns);
    try {
        // A copy that fails part-way is removed: the new directory is this
        // call's alone.
        RemovedOnFailure(ns, tempDirectory, [&] {
            Object copytree = GetAttr(ns.get(names::shutil), member::copytree);
            Object kwargs = Require(PyDict_New());
            Require(PyDict_SetItem(kwargs.ptr(), member::dirs_exist_ok.ptr(), Py_True));
            Object positional = Require(PyTuple_Pack(2, directory.ptr(), tempDirectory.ptr()));
            Require(PyObject_Call(copytree.ptr(), positional.ptr(), kwargs.ptr()));
        });
        return tempDirectory;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return Str("");
    }
}

}  // namespace norvex::exports
