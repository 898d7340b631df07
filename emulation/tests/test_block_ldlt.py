"""The block LDLT of the analysis alone, compiled with a small probe: on
block-sparse symmetric systems whose factors fill in (rings, grids, nodes
in a scrambled order), with held degrees of freedom, against a dense solve
of the free degrees of freedom and the pivots of their scalar LDLT."""

import subprocess
import zlib

import pytest

from solver_cases import build_probe

np = pytest.importorskip("numpy")


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    binary = build_probe(tmp_path_factory.mktemp("probe"),
                         "block_ldlt_probe.cpp", "block_ldlt.cpp")

    def run(nodes, links, masks, blocks, diagonal, loads):
        """`links` as given to the factorisation (pairs may repeat),
        `blocks[l]` the part of the matrix that link l adds (rows of its
        first node, columns of its second)."""
        numbers = lambda values: " ".join(repr(float(v)) for v in values)  # noqa: E731
        text = ["%d %d" % (nodes, len(links)), " ".join(map(str, masks))]
        for (a, b), value in zip(links, blocks):
            text.append("%d %d " % (a, b) + numbers(value.ravel()))
        for d in diagonal:
            text.append(numbers(d.ravel()))
        text.append(str(loads.shape[1]))
        for column in loads.T:
            text.append(numbers(column))
        out = subprocess.run([binary], input="\n".join(text) + "\n",
                             capture_output=True, text=True, check=True)
        lines = out.stdout.split("\n")
        if lines[0] == "singular":
            return None, None
        x = np.array([line.split() for line in lines[1:1 + loads.shape[1]]],
                     dtype=float).T
        return float(lines[0]), x
    return run


def scalar_pivots(a):
    """The pivots of the LDLT of `a` without pivoting."""
    a = a.copy()
    pivots = []
    for j in range(a.shape[0]):
        pivots.append(a[j, j])
        a[j + 1:, j + 1:] -= np.outer(a[j + 1:, j], a[j, j + 1:]) / a[j, j]
    return np.array(pivots)


def grid(side):
    at = lambda i, j: i * side + j  # noqa: E731
    links = [(at(i, j), at(i, j + 1)) for i in range(side) for j in range(side - 1)]
    links += [(at(i, j), at(i + 1, j)) for i in range(side - 1) for j in range(side)]
    return side * side, links


SHAPES = {
    "chain": (6, [(k, k + 1) for k in range(5)]),
    "ring": (7, [(k, (k + 1) % 7) for k in range(7)]),
    "grid": grid(4),
    "star-and-a-loose-pair": (7, [(0, k) for k in range(1, 5)] + [(5, 6)]),
    "links-given-twice": (5, [(0, 1), (1, 0), (1, 2), (2, 3), (3, 2), (3, 4), (4, 0)]),
}


def system(nodes, links, rng, scramble):
    """A symmetric positive definite matrix with the links' block pattern,
    the nodes renamed at random when `scramble`."""
    names = rng.permutation(nodes) if scramble else np.arange(nodes)
    links = [(int(names[a]), int(names[b])) for a, b in links]
    n = 6 * nodes
    a = np.zeros((n, n))
    for p, q in set(tuple(sorted(link)) for link in links):
        b = np.zeros((n, 12))
        b[6 * p:6 * p + 6] = rng.normal(size=(6, 12))
        b[6 * q:6 * q + 6] = rng.normal(size=(6, 12))
        a += b @ b.T
    a += np.eye(n)
    blocks = []
    for p, q in links:
        block = a[6 * p:6 * p + 6, 6 * q:6 * q + 6]
        # A pair given twice adds its block in two halves.
        share = sum(1 for link in links if set(link) == {p, q})
        blocks.append(block / share)
    diagonal = [a[6 * k:6 * k + 6, 6 * k:6 * k + 6] for k in range(nodes)]
    return links, a, blocks, diagonal


@pytest.mark.parametrize("scramble", [False, True], ids=["in-order", "scrambled"])
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_solves_like_a_dense_factorisation(probe, shape, scramble):
    # A seed of the shape's name that is the same in every run (hash() of a
    # text changes from one interpreter to the next).
    rng = np.random.default_rng(zlib.crc32(shape.encode()) + scramble)
    nodes, links = SHAPES[shape]
    links, a, blocks, diagonal = system(nodes, links, rng, scramble)
    # Held degrees of freedom: all of one node, none of another, some of
    # the rest; the matrix keeps numbers in their rows and columns, which
    # must play no part.
    masks = [0, 63] + [int(m) for m in rng.integers(1, 63, size=nodes - 2)]
    free = np.array([masks[k] >> d & 1 for k in range(nodes) for d in range(6)],
                    dtype=bool)
    loads = rng.normal(size=(6 * nodes, 2))
    ratio, x = probe(nodes, links, masks, blocks, diagonal, loads)
    expected = np.zeros_like(loads)
    reduced = a[np.ix_(free, free)]
    expected[free] = np.linalg.solve(reduced, loads[free])
    assert np.abs(x - expected).max() <= 1e-10 * np.abs(expected).max()
    assert not x[~free].any()
    pivots = np.abs(scalar_pivots(reduced))
    assert ratio == pytest.approx(pivots.min() / pivots.max(), rel=1e-9)


def test_singular_matrix_is_refused(probe):
    # The second node's third degree of freedom is free but nothing holds
    # it: a zero pivot.
    rng = np.random.default_rng(7)
    links, a, blocks, diagonal = system(3, [(0, 1), (1, 2)], rng, False)
    blocks[0][:, 2] = 0.0   # rows of node 0, columns of node 1
    blocks[1][2, :] = 0.0   # rows of node 1, columns of node 2
    diagonal[1][2, :] = diagonal[1][:, 2] = 0.0
    ratio, x = probe(3, links, [63, 63, 63], blocks, diagonal,
                     np.ones((18, 1)))
    assert ratio is None and x is None
