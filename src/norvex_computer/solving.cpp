// Solving: solve entry, piping and structure solves, solver runs, solution lifetime.
//
// The solver runs happen on a worker thread made and joined by the piping and
// structure front-ends (solve_runs.hpp: one solve at a time, runs stopped
// when their wait is interrupted); the worker's only output is `_Solution_`.
// Every helper, variable and host module is read from the module namespace
// at the moment of use.
#include "bindings/object_model.hpp"
#include "decks.hpp"
#include "export_names.hpp"
#include "exports.hpp"
#include "interpreter.hpp"
#include "solve_runs.hpp"

namespace norvex::exports {
namespace {

// A sandbox directory is private to its owner: it sits in the shared
// temporary directory and holds the user's model.
constexpr long kPrivateDirectoryMode = 0700;

Object Zero() { return Require(PyLong_FromLong(0)); }

// os.mkdir(path): whether this call made the directory (false where it
// exists already or cannot be made so: the copy then makes it, as always).
bool MadeDirectory(py::handle path) {
    try {
        CallMethod(InterpreterModule("os"), member::mkdir, path);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        return false;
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
    Object frefilename = FindDeck(ns, Concat(ns.stem(filename), text::fre), [&] {
        Object join = ns.os_path_function(member::join);
        return Call(join, ModelDirectory(ns, filename), text::conception.get());
    });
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
        // An interrupted solve leaves no sandbox behind: one whose run was
        // stopped (its solution is gone too), or one interrupted before its
        // run began, while no solution of it is current.
        if (made && (SolveWasStopped() || !error.matches(PyExc_Exception))) {
            Handling handling(error);
            if (Equals(ns.get(names::Solution), None())) {
                RemoveMadeTree(ns, directory);
            }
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
        // back on a machine with a decimal comma.  Before any set-up there is
        // none to apply, and the run meets the set-up error where it would.
        if (NotEquals(ns.get(names::CultureInfo), None())) {
            bindings::ApplyCulture(ns);
        }
        Object studyname = ns.stem_of_name(velmFilename);
        // os.path.join(directory, studyname + ".fre")
        Object join = ns.os_path_function(member::join);
        Object frefile = FindDeck(ns, Call(join, directory, Concat(studyname, text::fre)),
                                  [&] { return ns.join(directory, text::conception.get()); });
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
        bindings::ApplyCulture(ns);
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
        auto copy = [&] {
            Object copytree = GetAttr(ns.get(names::shutil), member::copytree);
            Object kwargs = Require(PyDict_New());
            Require(PyDict_SetItem(kwargs.ptr(), member::dirs_exist_ok.ptr(), Py_True));
            Object positional = Require(PyTuple_Pack(2, directory.ptr(), tempDirectory.ptr()));
            Require(PyObject_Call(copytree.ptr(), positional.ptr(), kwargs.ptr()));
        };
        // A copy that fails part-way is removed when the new directory is
        // provably this call's: made here, exclusively, before the copy.  A
        // directory already at that name is copied into as the copy does, and
        // never removed.
        if (MadeDirectory(tempDirectory)) {
            RemovedOnFailure(ns, tempDirectory, copy);
        } else {
            copy();
        }
        return tempDirectory;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return Str("");
    }
}

}  // namespace norvex::exports
