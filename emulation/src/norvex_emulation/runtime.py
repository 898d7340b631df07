"""Runtime configuration of the .NET bridge, applied at interpreter start by
the ``norvex_emulation_runtime.pth`` file the package installs, so that
``import clr`` needs no step of the user's.

- The bridge (pythonnet) hosts Mono, the runtime of this platform (on
  Windows .NET Core, from PyPI's dotnetcore2); a choice the user made
  through pythonnet's own variables is kept.
- Mono suspends threads for its garbage collector preemptively (with
  signals). Its default on this platform, hybrid suspension, deadlocks when
  several host threads call into .NET at once: a thread that holds the
  interpreter lock while the collector runs (converting an argument, say)
  waits for a thread that Mono cannot stop while it waits inside the
  runtime (seen with solves on several threads: about one run in two hung).
  A value the user set is kept.
- Mono 6.8 (Debian's) is older than the release pythonnet's loader asks for,
  and the loader warns about it at every start; the object model is tested
  on that runtime, so that one warning is filtered (no other).
- pythonnet shuts the runtime down when the interpreter exits. On Mono that
  aborts every thread still inside a .NET call, and a daemon thread so
  aborted (a solver worker when Ctrl-C ends a script) makes the runtime dump
  an unhandled exception and the process exit with status 1 instead of the
  host's KeyboardInterrupt. Once ``clr`` is imported, that shutdown is taken
  off the interpreter's exit handlers: the runtime ends with the process,
  as it does under the product.
"""

import os
import sys
import warnings


def _dotnet_root():
    """The .NET Core runtime of PyPI's dotnetcore2 package, found without
    importing it, or None."""
    from importlib.machinery import PathFinder
    spec = PathFinder.find_spec("dotnetcore2")
    if spec is None or not spec.submodule_search_locations:
        return None
    root = os.path.join(list(spec.submodule_search_locations)[0], "bin")
    return root if os.path.isdir(root) else None


if os.name == "nt":
    # On Windows the bridge hosts .NET Core (CoreCLR), from the dotnetcore2
    # package unless the user names another, with the runtime
    # configuration of the emulation (.NET Core 3.1 or a later release).
    if "PYTHONNET_RUNTIME" not in os.environ:
        os.environ["PYTHONNET_RUNTIME"] = "coreclr"
        root = _dotnet_root()
        if root is not None:
            os.environ.setdefault("PYTHONNET_CORECLR_DOTNET_ROOT", root)
        os.environ.setdefault("PYTHONNET_CORECLR_RUNTIME_CONFIG", os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "coreclr.runtimeconfig.json"))
else:
    os.environ.setdefault("PYTHONNET_RUNTIME", "mono")
os.environ.setdefault("MONO_THREADS_SUSPEND", "preemptive")
warnings.filterwarnings(
    "ignore", message=r"Hosting Mono versions before v6\.12 is known to be problematic",
    category=UserWarning)


def keep_runtime_to_the_end():
    """Take the bridge's shutdown and its loader's Mono clean-up off the exit
    handlers (after the bridge is loaded; harmless when it is not)."""
    import atexit
    for module, handler in (("pythonnet", "unload"), ("clr_loader.mono", "_release")):
        function = getattr(sys.modules.get(module), handler, None)
        if function is not None:
            atexit.unregister(function)


class _BridgeImport:
    """Meta-path finder that sees the first ``import clr`` through: the
    normal finders find and load the bridge, then its exit-time shutdown is
    removed. It steps aside after that one import."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "clr":
            return None
        try:
            sys.meta_path.remove(cls)
        except ValueError:
            pass
        from importlib.machinery import PathFinder
        spec = PathFinder.find_spec(name, path)
        if spec is None or spec.loader is None:
            return spec
        spec.loader = _LoaderThen(spec.loader)
        return spec


class _LoaderThen:
    def __init__(self, loader):
        self._loader = loader

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        keep_runtime_to_the_end()

    def __getattr__(self, name):
        return getattr(self._loader, name)


if "clr" in sys.modules:
    keep_runtime_to_the_end()
elif _BridgeImport not in sys.meta_path:
    sys.meta_path.insert(0, _BridgeImport)
