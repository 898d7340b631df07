"""find_first_file against the same steps written in plain Python.

The main case walks a directory of 100,000 entries whose only match is the
name the listing returns last, so every name is lower-cased and tested.
Directory listings come in the file system's own order, so each entry gets
its own ending and the benchmark searches for the ending of whichever name
is listed last.  The listing itself is most of the time of both sides; the
row with the listing served from memory times the walk alone.

    PYTHONPATH=build/<dir>/stage python3 bench/bench_find_first_file.py [entries]
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from timing import paired, print_table  # noqa: E402

from norvex_computer import norvex_core  # noqa: E402


REFERENCE = """
def reference(directory, ext):
    for f in os.listdir(directory):
        if f.lower().endswith(ext) and os.path.isfile(os.path.join(directory, f)):
            return os.path.join(directory, f)
    return ""
"""


def make_reference(os_module):
    """The plain-Python steps, reading `os_module` as its global `os`."""
    namespace = {"os": os_module}
    exec(REFERENCE, namespace)
    return namespace["reference"]


class MemoryListing:
    """`os` whose listing comes from memory, to time the walk alone."""

    def __init__(self, directory):
        self.names = os.listdir(directory)
        self.path = os.path

    def listdir(self, directory):
        return list(self.names)


def populate(directory, count):
    """`count` empty files named Part<i>.D<i> (each with its own ending)."""
    for i in range(count):
        with open(os.path.join(directory, "Part%06d.D%06d" % (i, i)), "wb"):
            pass


def case(label, directory, ext, expected, number, repeat, os_module=os):
    norvex_core.os = os_module
    reference = make_reference(os_module)
    ours = norvex_core.find_first_file(directory, ext)
    theirs = reference(directory, ext)
    if ours != theirs or ours != expected:
        raise SystemExit("%s: results differ: %r, %r, expected %r" % (label, ours, theirs, expected))
    return paired(label, lambda: norvex_core.find_first_file(directory, ext), lambda: reference(directory, ext),
                  number=number, rounds=repeat)


def main():
    entries = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rows = []
    with tempfile.TemporaryDirectory() as big, tempfile.TemporaryDirectory() as small:
        populate(big, entries)
        last = os.listdir(big)[-1]
        ext = os.path.splitext(last)[1].lower()
        rows.append(case("%d entries, only match listed last" % entries, big, ext,
                         os.path.join(big, last), number=3, repeat=15))
        rows.append(case("%d entries, no match" % entries, big, ".velm", "", number=3, repeat=15))
        rows.append(case("%d entries, match last, walk alone" % entries, big, ext,
                         os.path.join(big, last), number=3, repeat=15, os_module=MemoryListing(big)))
        norvex_core.os = os

        populate(small, 10)
        last = os.listdir(small)[-1]
        ext = os.path.splitext(last)[1].lower()
        rows.append(case("10 entries, only match listed last", small, ext,
                         os.path.join(small, last), number=2000, repeat=15))
    print_table("find_first_file: norvex_core / plain Python", rows, "Python")


if __name__ == "__main__":
    main()
