"""The fast path of the results reader: the long runs of records that the
programs write (a summary's ELEMENT, REACTION and WARNING lines, a load
case block's DISPLACEMENT, SUPPORT-REACTION and paired END-FORCES and STRESS
lines) are checked and converted a run at a time, by numpy's text reader
and the regular expression engine, instead of line by line.

It gives the results only where the text holds nothing the line reader
would refuse and where it reads to the same values; anywhere else it gives
None, and the caller reads the text line by line, which then names the
faulty line. Every other line goes through the line reader's own steps.

Why a run reads as the line reader reads it: the run's lines are split at
each line's keyword, so a piece holding a line break is a line of another
record, which numpy's reader refuses; that reader splits a piece at single
spaces and takes each field when it is whole an integer (the ids) or a
decimal number or a word of infinity or "not a number" (white space around
it stripped), which is what the number syntax takes plus those words,
whose values are not finite and refused here; and it converts a number as
the host's float does (the same correctly rounded conversion)."""

import gc
import re
from contextlib import contextmanager

import numpy

_SUMMARY_RUNS = {
    "ELEMENT": re.compile(r"(?:ELEMENT [^\n]*\n)*"),
    # The support kind, the second field, holds no white space.
    "REACTION": re.compile(r"(?:REACTION [^ \n]+ [!-~]+ [^\n]*\n)*"),
    "WARNING": re.compile(r"(?:WARNING [^\n]*\n)*")}
_REACTION_KIND = re.compile(r"^REACTION [^ ]+ ([^ ]+) ", re.M)


def _fields(*columns):
    return numpy.dtype([("id", "i8")] + [
        (name, "f8", (count,)) if count > 1 else (name, "f8")
        for name, count in columns])


_ELEMENT = _fields(("length", 1), ("mass", 1), ("growth", 1))
_REACTION = _fields(("angle", 1), ("fx", 1), ("fy", 1), ("fz", 1))
# The parts of a load case block in the programs' order: keyword, key in the
# case, the fields of a row. END-FORCES rows hold their STRESS line too.
_CASE_PARTS = (
    ("DISPLACEMENT", "displacements", _fields(("values", 6))),
    ("SUPPORT-REACTION", "reactions", _fields(("values", 6))),
    ("END-FORCES", "forces", numpy.dtype(
        [("id", "i8"), ("values", "f8", (12,)), ("id2", "i8"),
         ("values2", "f8", (2,))])))


@contextmanager
def _collector_paused():
    """The cyclic collector held off while the results' lists are made, and
    what it tracks then moved to its oldest generation at once: the results
    are long-lived, and a collection of the young generations would walk
    every one of their millions of lists to find nothing. Not moved when
    the process has frozen objects of its own (which moving would free)."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if not gc.get_freeze_count():
            gc.freeze()
            gc.unfreeze()
        if collecting:
            gc.enable()


def _rows(text, begin, end, keyword, dtype, stress=False, usecols=None):
    """The records text[begin:end] (whole lines, each `keyword`, a space and
    fields after single spaces) as a structured array of `dtype`, a row a
    line (with `stress`, each line and the STRESS line after it); ValueError
    when a line is of another record or has another number of fields, or a
    field is not of its kind or not finite. With `usecols`, the fields of
    those columns of a line of `len(usecols) + 1` fields (the other one
    checked by the caller)."""
    prefix = keyword + " "
    if not text.startswith(prefix, begin):
        raise ValueError("not a run of " + keyword)
    body = text[begin + len(prefix):end - 1]
    if stress:
        body = body.replace("\nSTRESS ", " ")
    pieces = body.split("\n" + prefix)
    if usecols is not None and \
            body.count(" ") != len(pieces) * (len(usecols) + 1) - 1:
        raise ValueError("not a run of " + keyword)
    table = numpy.loadtxt(pieces, dtype=dtype, delimiter=" ", comments=None,
                          quotechar=None, ndmin=1, usecols=usecols)
    if table.shape != (len(pieces),) or not all(
            numpy.isfinite(table[name]).all()
            for name in dtype.names if dtype[name].base.kind == "f"):
        raise ValueError("not a run of " + keyword)
    return table


class _Runs:
    """The runs the fast path reads, each giving the offset after it."""

    def __init__(self, text, reading, integer_range):
        self.text, self.reading, self.range = text, reading, integer_range

    def ids(self, column):
        """The ids of a column; ValueError for one outside the range."""
        low, high = self.range
        if column.size and not (low <= column.min() and column.max() <= high):
            raise ValueError("an id out of range")
        return column.tolist()

    def summary(self, pos):
        """A run of summary records at `pos`, or None."""
        text, results = self.text, self.reading.results
        for keyword, run in _SUMMARY_RUNS.items():
            if text.startswith(keyword + " ", pos):
                end = run.match(text, pos).end()
                break
        else:
            return None
        if end == pos:
            return None
        if keyword == "ELEMENT":
            table = _rows(text, pos, end, keyword, _ELEMENT)
            results["elements"] += [
                {"id": i, "length": length, "mass": mass, "growth": growth}
                for i, length, mass, growth in zip(
                    self.ids(table["id"]), table["length"].tolist(),
                    table["mass"].tolist(), table["growth"].tolist())]
        elif keyword == "REACTION":
            table = _rows(text, pos, end, keyword, _REACTION,
                          usecols=(0, 2, 3, 4, 5))
            results["reactions"] += [
                {"node": node, "type": kind, "angle": angle, "fx": fx,
                 "fy": fy, "fz": fz}
                for node, kind, angle, fx, fy, fz in zip(
                    self.ids(table["id"]),
                    _REACTION_KIND.findall(text, pos, end),
                    *(table[name].tolist() for name in _REACTION.names[1:]))]
        else:
            results["warnings"] += text[pos + 8:end - 1].split("\nWARNING ")
        self.reading.seen.add(keyword)
        return end

    def case(self, pos):
        """The load case block from `pos` (after its CASE line) to its
        END-CASE, when its records stand as the programs write them:
        DISPLACEMENT, SUPPORT-REACTION, END-FORCES each followed by its
        STRESS, then BALANCE; else None."""
        text, case = self.text, self.reading.case
        balance = text.find("\nBALANCE ", pos - 1) + 1
        stop = text.find("\n", balance)
        if balance == 0 or stop < 0 or \
                not text.startswith("\nEND-CASE\n", stop):
            return None         # no BALANCE line, or it is not the last
        # Where each part starts (an absent part: where the next one does).
        starts = [pos] + [None] * (len(_CASE_PARTS) - 1) + [balance]
        for part, (keyword, _, _) in enumerate(_CASE_PARTS[1:], 1):
            at = text.find("\n%s " % keyword, pos - 1, balance)
            starts[part] = at + 1 if at >= 0 else None
        for part in range(len(starts) - 2, 0, -1):
            if starts[part] is None:
                starts[part] = starts[part + 1]
        for (keyword, key, dtype), begin, end in zip(_CASE_PARTS, starts,
                                                     starts[1:]):
            if begin == end:
                continue
            stress = key == "forces"
            table = _rows(text, begin, end, keyword, dtype, stress)
            if stress:
                _into(case["stress"], self.ids(table["id2"]),
                      table["values2"].tolist())
            _into(case[key], self.ids(table["id"]), table["values"].tolist())
        self.reading.case_block([text[balance:stop], "END-CASE"], 0)
        return stop + len("\nEND-CASE\n")


def _into(items, ids, rows):
    """Adds the rows by id; ValueError for an id given twice."""
    count = len(items) + len(ids)
    items.update(zip(ids, rows))
    if len(items) != count:
        raise ValueError("an id given twice")


def read(text, reading, integer_range):
    """The results of `text` (a results file's text, its header checked)
    read by runs into `reading` (a fresh line reader), or None where the
    line reader must read it."""
    try:
        with _collector_paused():
            return _read(_Runs(text, reading, integer_range))
    except ValueError:      # ResultsError and UnicodeDecodeError included
        return None


def _read(runs):
    text, reading = runs.text, runs.reading
    pos = text.find("\n") + 1
    if pos == 0:
        return None
    length = len(text)
    while pos < length:
        if reading.case is not None:
            end = runs.case(pos)
        elif reading.ended:
            return None
        else:
            end = runs.summary(pos)
        if end is not None:
            pos = end
            continue
        stop = text.find("\n", pos)
        if stop < 0:
            stop = length
        line = text[pos:stop]
        if reading.case is not None:
            reading.case_block([line], 0)
        else:
            reading.line(0, line)
        pos = stop + 1
    # The line number only names a missing record, which is read again.
    return reading.finish(0)
