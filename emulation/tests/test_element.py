"""The beam element alone, compiled with a small probe against the
analysis's own element code: its stiffness is symmetric with exactly the
six rigid-body motions as zero modes, and its axes are orthonormal and
right-handed, for axis-aligned, vertical and skewed elements."""

import subprocess

import pytest

from solver_cases import build_probe, tube_section

np = pytest.importorskip("numpy")


@pytest.fixture(scope="module")
def binary(tmp_path_factory):
    return build_probe(tmp_path_factory.mktemp("probe"), "element_probe.cpp",
                       "analysis_element.cpp")


@pytest.fixture(scope="module")
def probe(binary):
    def element(axis, length=None, od=0.1683, wt=0.00711, young=2.03e11,
                poisson=0.3):
        length = length or float(np.linalg.norm(axis))
        out = subprocess.run(
            [binary] + [repr(float(v)) for v in
                        (length, *axis, od, wt, young, poisson)],
            capture_output=True, text=True, check=True).stdout.split("\n")
        axes = np.array(out[0].split(), dtype=float).reshape(3, 3)
        k = np.array(out[1].split(), dtype=float).reshape(12, 12)
        return axes, k
    return element


AXES = {
    "along-x": (2.0, 0.0, 0.0),
    "along-minus-y": (0.0, -1.5, 0.0),
    "vertical-up": (0.0, 0.0, 3.0),
    "vertical-down": (0.0, 0.0, -0.7),
    "skewed": (1.0, -2.0, 0.5),
    "nearly-vertical": (1e-6, 0.0, 1.0),
    "short-and-stocky": (0.05, 0.05, 0.0),
}


def rigid_modes(axis):
    """The six rigid-body motions of an element from the origin to `axis`,
    in global axes: three translations, three rotations about the origin."""
    b = np.array(axis, dtype=float)
    modes = []
    for i in range(3):
        t = np.zeros(3)
        t[i] = 1.0
        modes.append(np.concatenate([t, np.zeros(3), t, np.zeros(3)]))
    for i in range(3):
        w = np.zeros(3)
        w[i] = 1.0
        modes.append(np.concatenate([np.zeros(3), w, np.cross(w, b), w]))
    return np.array(modes).T


@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
def test_axes_are_orthonormal_and_right_handed_along_the_element(probe, axis):
    axes, _ = probe(axis)
    assert axes @ axes.T == pytest.approx(np.eye(3), abs=1e-12)
    assert np.linalg.det(axes) == pytest.approx(1.0, abs=1e-12)
    unit = np.array(axis) / np.linalg.norm(axis)
    assert axes[0] == pytest.approx(unit, abs=1e-12)
    # Local y stays horizontal, except for vertical elements (global y).
    expected_y = abs(unit[2]) > 1 - 1e-9 and [0, 1, 0] or None
    if expected_y:
        assert axes[1] == pytest.approx(expected_y, abs=1e-12)
    else:
        assert axes[1][2] == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("axis", AXES.values(), ids=AXES.keys())
def test_stiffness_is_symmetric_with_the_six_rigid_motions_free(probe, axis):
    axes, k = probe(axis)
    scale = np.abs(k).max()
    assert np.abs(k - k.T).max() <= 1e-12 * scale
    # Exactly six zero modes, and the rest positive: stable, no spurious
    # mechanism inside the element.
    values = np.linalg.eigvalsh(k)
    assert np.sum(np.abs(values) < 1e-9 * values.max()) == 6
    assert values.min() > -1e-9 * values.max()
    # In global axes the rigid motions are exactly those zero modes.
    t = np.kron(np.eye(4), axes)
    stiffness = t.T @ k @ t
    modes = rigid_modes(axis)
    assert np.abs(stiffness @ modes).max() <= 1e-9 * scale


def test_stiffness_terms_of_a_slender_element(probe):
    # Slender, so shear hardly matters: the classic terms EA/L, GJ/L,
    # 12EI/L^3, 4EI/L within the shear correction.
    length, od, wt, young, poisson = 20.0, 0.1683, 0.00711, 2.03e11, 0.3
    _, k = probe((length, 0, 0), od=od, wt=wt, young=young, poisson=poisson)
    inner = od - 2 * wt
    area = np.pi / 4 * (od ** 2 - inner ** 2)
    inertia = np.pi / 64 * (od ** 4 - inner ** 4)
    g = young / (2 * (1 + poisson))
    assert k[0, 0] == pytest.approx(young * area / length, rel=1e-12)
    assert k[3, 3] == pytest.approx(g * 2 * inertia / length, rel=1e-12)
    for i, j in ((1, 1), (2, 2)):
        assert k[i, j] == pytest.approx(12 * young * inertia / length ** 3,
                                        rel=1e-3)
    for i in (4, 5, 10, 11):
        assert k[i, i] == pytest.approx(4 * young * inertia / length, rel=1e-3)


OD, WT, NU = 0.1683, 0.00711, 0.3


@pytest.mark.parametrize("end, axial, moment, expected", [
    # No axial force, or only round-off in it of either sign, at either
    # end: the tensile fibre's stress, whatever the round-off's sign.
    (0, 0.0, 1000.0, "bending"),
    (0, 1e-9, 1000.0, "bending"),
    (0, -1e-9, 1000.0, "bending"),
    (1, 1e-9, 1000.0, "bending"),
    (1, -1e-9, 1000.0, "bending"),
    # A real axial force decides: tension at the to end is +N, at the from
    # end -N; the fibre where both add up is reported.
    (1, 2e4, 1000.0, "tension"),
    (1, -2e4, 1000.0, "compression"),
    (0, 2e4, 1000.0, "compression"),
    (0, -2e4, 1000.0, "tension"),
], ids=["no-force", "from-end-plus", "from-end-minus", "to-end-plus",
        "to-end-minus", "to-end-tension", "to-end-compression",
        "from-end-compression", "from-end-tension"])
def test_end_stress_sign_follows_the_axial_force_not_its_round_off(
        binary, end, axial, moment, expected):
    area, inertia, _ = tube_section(OD, WT, NU)
    # The moment shared between the two bending axes.
    my, mz = 0.6 * moment, 0.8 * moment
    out = subprocess.run(
        [binary, "stress"] + [repr(float(v)) for v in
                                       (OD, WT, NU, end, axial, 0, 0, 0, my, mz)],
        capture_output=True, text=True, check=True).stdout
    bending = moment * OD / 2 / inertia
    tension = axial if end == 1 else -axial
    value = {"bending": bending, "tension": tension / area + bending,
             "compression": tension / area - bending}[expected]
    assert float(out) == pytest.approx(value, rel=1e-12)
