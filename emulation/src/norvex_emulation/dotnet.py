"""The emulated .NET base library: exceptions, argument checking, cultures,
threads and points.

Everything here is what the ``System``, ``System.IO``, ``System.Globalization``,
``System.Threading`` and ``System.Windows`` namespaces of the bridge expose,
plus a few helpers the rest of the emulation builds on.
"""

import enum
import math
import numbers
import os
import threading

# ---------------------------------------------------------------------------
# Exceptions
# ---------------------------------------------------------------------------


class DotNetException(Exception):
    """Base of every .NET exception raised through the bridge.

    It derives from the host's ``Exception`` so that ``except Exception``
    catches it, as it catches a real bridge's exceptions."""

    def __init__(self, message=None, *args):
        if message is None:
            message = "Exception of type '%s' was thrown." % self.FullName
        super().__init__(message, *args)

    @property
    def Message(self):
        return str(self.args[0]) if self.args else ""

    @property
    def FullName(self):
        return "System." + type(self).__name__

    def ToString(self):
        return "%s: %s" % (self.FullName, self.Message)

    def __str__(self):
        return self.Message


class SystemException(DotNetException):
    pass


class ArgumentException(SystemException):
    def __init__(self, message=None, paramName=None):
        if paramName:
            message = "%s (Parameter '%s')" % (
                message or "Value does not fall within the expected range.",
                paramName)
        super().__init__(message)
        self.ParamName = paramName


class ArgumentNullException(ArgumentException):
    def __init__(self, paramName=None, message=None):
        super().__init__(message or "Value cannot be null.", paramName)


class ArgumentOutOfRangeException(ArgumentException):
    def __init__(self, paramName=None, message=None):
        super().__init__(
            message or "Specified argument was out of the range of valid values.",
            paramName)


class InvalidOperationException(SystemException):
    pass


class ObjectDisposedException(InvalidOperationException):
    def __init__(self, objectName=None, message=None):
        text = message or "Cannot access a disposed object."
        if objectName:
            text += "\nObject name: '%s'." % objectName
        super().__init__(text)
        self.ObjectName = objectName


class NotSupportedException(SystemException):
    pass


class UnauthorizedAccessException(SystemException):
    pass


class BadImageFormatException(SystemException):
    pass


class IOException(SystemException):
    @property
    def FullName(self):
        return "System.IO." + type(self).__name__


class FileNotFoundException(IOException):
    def __init__(self, message=None, fileName=None):
        super().__init__(message or "Unable to find the specified file.")
        self.FileName = fileName


class DirectoryNotFoundException(IOException):
    pass


class FileLoadException(IOException):
    pass


class InvalidDataException(SystemException):
    @property
    def FullName(self):
        return "System.IO." + type(self).__name__


class CultureNotFoundException(ArgumentException):
    @property
    def FullName(self):
        return "System.Globalization." + type(self).__name__


class NoMatchingOverloadError(TypeError):
    """The bridge's report that no overload of a method accepts the
    arguments of a call (a host ``TypeError``, as a real bridge gives)."""


# Exceptions by namespace, as the bridge exposes them.
SYSTEM_EXCEPTIONS = (
    DotNetException, SystemException, ArgumentException, ArgumentNullException,
    ArgumentOutOfRangeException, InvalidOperationException,
    ObjectDisposedException, NotSupportedException,
    UnauthorizedAccessException, BadImageFormatException)
IO_EXCEPTIONS = (IOException, FileNotFoundException,
                 DirectoryNotFoundException, FileLoadException,
                 InvalidDataException)

# ---------------------------------------------------------------------------
# Argument checking
# ---------------------------------------------------------------------------


class _Kind:
    """One .NET parameter type: a name and a test on host values."""

    def __init__(self, name, test):
        self.name = name
        self.test = test

    def __repr__(self):
        return self.name


def _is_int(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


# A .NET string is a reference type: null is accepted at the overload level
# and rejected, when the method needs a value, by the method itself.
String = _Kind("String", lambda v: v is None or isinstance(v, str))
Int32 = _Kind("Int32", lambda v: _is_int(v) and -2**31 <= v < 2**31)
Double = _Kind("Double", _is_real)
Boolean = _Kind("Boolean", lambda v: isinstance(v, bool))
Object = _Kind("Object", lambda v: True)


def Ref(cls, nullable=True):
    """A parameter of an emulated reference type (null allowed unless told)."""
    return _Kind(cls.__name__,
                 lambda v: (nullable and v is None) or isinstance(v, cls))


def Value(cls):
    """A parameter of an emulated value type or enum (null refused)."""
    return _Kind(cls.__name__, lambda v: isinstance(v, cls))


def check_overload(method, args, *signatures):
    """Pick the signature that accepts ``args`` and return its index.

    ``method`` names the method as the bridge does ("Model..ctor",
    "Model.LoadFromFile"); each signature is a sequence of parameter kinds.
    When none accepts the arguments, raise NoMatchingOverloadError with the
    bridge's message, for example
    "No method matches given arguments for Model..ctor: (<class 'int'>)".
    """
    for index, signature in enumerate(signatures):
        if len(signature) == len(args) and all(
                kind.test(value) for kind, value in zip(signature, args)):
            return index
    shown = ", ".join(repr(type(value)) for value in args)
    raise NoMatchingOverloadError(
        "No method matches given arguments for %s: (%s)" % (method, shown))


def checked_property(name, kind, attribute, convert=None, doc=None):
    """A .NET property kept in `attribute`: its setter checks the value as
    the bridge checks an argument of type `kind` (raising the failed-overload
    error, named after the class's `_NAME` or its own name), then stores it,
    converted when `convert` is given."""

    def get(self):
        return getattr(self, attribute)

    def set(self, value):
        owner = getattr(self, "_NAME", type(self).__name__)
        check_overload(owner + "." + name, (value,), (kind,))
        setattr(self, attribute, value if convert is None else convert(value))

    return property(get, set, doc=doc)


def require_text(value, name, allow_empty=False):
    """Refuse null (ArgumentNullException) and, unless allowed, the empty
    string (ArgumentException), as .NET methods taking a path or name do."""
    if value is None:
        raise ArgumentNullException(name)
    if not allow_empty and value == "":
        raise ArgumentException("The value cannot be an empty string.", name)
    return value


# ---------------------------------------------------------------------------
# Simple value types
# ---------------------------------------------------------------------------


class Point:
    """System.Windows.Point: two double-precision coordinates."""

    __slots__ = ("_x", "_y")

    def __init__(self, *args):
        if args:
            check_overload("Point..ctor", args, (Double, Double))
            self._x, self._y = float(args[0]), float(args[1])
        else:
            self._x = self._y = 0.0

    X = checked_property("X", Double, "_x", float)
    Y = checked_property("Y", Double, "_y", float)

    def __eq__(self, other):
        if not isinstance(other, Point):
            return NotImplemented
        return (self._x, self._y) == (other._x, other._y)

    def __hash__(self):
        return hash((self._x, self._y))

    def ToString(self):
        return "%s,%s" % (_format_g(self._x), _format_g(self._y))

    def __repr__(self):
        return "Point(%r, %r)" % (self._x, self._y)


def _format_g(value):
    return ("%.15g" % value) if math.isfinite(value) else str(value)


class Tuple:
    """System.Tuple of two items."""

    __slots__ = ("Item1", "Item2")

    def __init__(self, item1, item2):
        self.Item1 = item1
        self.Item2 = item2

    def __eq__(self, other):
        if not isinstance(other, Tuple):
            return NotImplemented
        return (self.Item1, self.Item2) == (other.Item1, other.Item2)

    def __hash__(self):
        return hash((self.Item1, self.Item2))

    def __repr__(self):
        return "(%r, %r)" % (self.Item1, self.Item2)


# ---------------------------------------------------------------------------
# Cultures
# ---------------------------------------------------------------------------


class NumberFormatInfo:
    """The number formatting of a culture (read-only in the emulation)."""

    def __init__(self, decimal_separator, group_separator):
        self._decimal = decimal_separator
        self._group = group_separator

    @property
    def NumberDecimalSeparator(self) -> str:
        return self._decimal

    @property
    def NumberGroupSeparator(self) -> str:
        return self._group


# name -> (English name, decimal separator, group separator)
_CULTURES = {
    "": ("Invariant Language (Invariant Country)", ".", ","),
    "en-US": ("English (United States)", ".", ","),
    "en-GB": ("English (United Kingdom)", ".", ","),
    "fr-FR": ("French (France)", ",", "\u202f"),
    "de-DE": ("German (Germany)", ",", "."),
}
_BY_LOWER = {name.lower(): name for name in _CULTURES}
_BY_LOWER["invariant"] = ""


class _CultureInfoType(type):
    @property
    def InvariantCulture(cls):
        return cls("")

    @property
    def CurrentCulture(cls):
        return Thread.CurrentThread.CurrentCulture

    @property
    def CurrentUICulture(cls):
        return Thread.CurrentThread.CurrentUICulture


class CultureInfo(metaclass=_CultureInfoType):
    """System.Globalization.CultureInfo for a handful of cultures.

    Names are matched without regard to letter case; "" and "invariant"
    give the invariant culture."""

    def __init__(self, *args):
        check_overload("CultureInfo..ctor", args, (String,))
        name = require_text(args[0], "name", allow_empty=True)
        canonical = _BY_LOWER.get(name.lower())
        if canonical is None:
            raise CultureNotFoundException(
                "Culture is not supported.", "name")
        english, decimal, group = _CULTURES[canonical]
        self._name = canonical
        self._english = english
        self._number_format = NumberFormatInfo(decimal, group)

    @property
    def Name(self) -> str:
        return self._name

    @property
    def EnglishName(self) -> str:
        return self._english

    @property
    def NumberFormat(self) -> NumberFormatInfo:
        return self._number_format

    def ToString(self):
        return self._name

    def __eq__(self, other):
        if not isinstance(other, CultureInfo):
            return NotImplemented
        return self._name == other._name

    def __hash__(self):
        return hash(self._name)

    def __repr__(self):
        return "CultureInfo(%r)" % self._name


def _initial_default_culture():
    name = os.environ.get("NORVEX_EMULATION_CULTURE", "").strip()
    return CultureInfo(name) if name else CultureInfo("en-US")


_default_culture = _initial_default_culture()


def set_default_culture(name):
    """Set the process default culture: the culture of every thread that has
    not set its own (threads started later included). Takes a culture name
    or a CultureInfo; returns the CultureInfo now in force."""
    global _default_culture
    culture = name if isinstance(name, CultureInfo) else CultureInfo(name)
    _default_culture = culture
    return culture


def default_culture():
    return _default_culture


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------

_thread_state = threading.local()


class _ThreadType(type):
    @property
    def CurrentThread(cls):
        thread = getattr(_thread_state, "thread", None)
        if thread is None:
            thread = _thread_state.thread = cls._for_host_thread()
        return thread


class Thread(metaclass=_ThreadType):
    """System.Threading.Thread: one object per host thread, reached through
    ``Thread.CurrentThread``. A thread whose culture was never set follows
    the process default culture."""

    def __init__(self, *args):
        raise NotSupportedException(
            "The emulation does not start .NET threads; use the host's "
            "threading module.")

    @classmethod
    def _for_host_thread(cls):
        thread = object.__new__(cls)
        thread._culture = None
        thread._ui_culture = None
        thread._ident = threading.get_ident()
        thread._name = threading.current_thread().name
        return thread

    @property
    def ManagedThreadId(self) -> int:
        return self._ident

    @property
    def Name(self) -> str:
        return self._name

    @property
    def CurrentCulture(self) -> CultureInfo:
        return self._culture or _default_culture

    @CurrentCulture.setter
    def CurrentCulture(self, value):
        self._culture = self._check_culture("CurrentCulture", value)

    @property
    def CurrentUICulture(self) -> CultureInfo:
        return self._ui_culture or _default_culture

    @CurrentUICulture.setter
    def CurrentUICulture(self, value):
        self._ui_culture = self._check_culture("CurrentUICulture", value)

    @staticmethod
    def _check_culture(name, value):
        check_overload("Thread." + name, (value,), (Ref(CultureInfo),))
        if value is None:
            raise ArgumentNullException("value")
        return value


def current_culture():
    """The calling host thread's current .NET culture."""
    return Thread.CurrentThread.CurrentCulture


def current_ui_culture():
    return Thread.CurrentThread.CurrentUICulture


# ---------------------------------------------------------------------------
# Enumerations
# ---------------------------------------------------------------------------


class DotNetEnum(enum.Enum):
    """Base of the emulated .NET enumerations: members convert to int."""

    def __int__(self):
        return self.value

    def ToString(self):
        return self.name


# Types of the base namespaces, as the bridge exposes them.
NAMESPACES = {
    "System": {cls.__name__: cls for cls in SYSTEM_EXCEPTIONS + (Tuple,)},
    "System.IO": {cls.__name__: cls for cls in IO_EXCEPTIONS},
    "System.Globalization": {
        "CultureInfo": CultureInfo, "NumberFormatInfo": NumberFormatInfo,
        "CultureNotFoundException": CultureNotFoundException},
    "System.Threading": {"Thread": Thread},
    "System.Windows": {"Point": Point},
}
NAMESPACES["System"]["Exception"] = DotNetException
