"""Command line of the emulation: ``python -m norvex_emulation install DIR``,
``python -m norvex_emulation plot MODEL.velm [--results [FILE]]``."""

import argparse
import os
import sys

from norvex_emulation.install import InstallationError, create_installation


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="norvex-emulation",
        description="Tools of the emulated Norvex platform.")
    commands = parser.add_subparsers(dest="command", required=True)
    install = commands.add_parser(
        "install", help="lay out a complete emulated installation in DIR")
    install.add_argument("directory", metavar="DIR")
    picture = commands.add_parser(
        "plot", help="draw a model (velm document), with results if asked, "
        "into a PNG picture")
    picture.add_argument("model", metavar="MODEL.velm")
    picture.add_argument("--results", nargs="?", const="", metavar="FILE",
                         help="full results to draw (.asfull or .psfull); "
                         "without FILE, those the last solve wrote beside the model")
    picture.add_argument("--case", metavar="CASE", default="OPE",
                         help="load case drawn, one that the results name "
                         "(SUS, EXP, OPE; default OPE)")
    picture.add_argument("-o", "--output", metavar="PICTURE.png",
                         help="picture to write (MODEL.png beside the model)")
    args = parser.parse_args(argv)
    if args.command == "plot":
        return _plot(args)
    import clr  # noqa: F401  (the bridge: .NET exceptions below)
    from System import Exception as DotNetException
    try:
        installation = create_installation(args.directory)
    except (InstallationError, OSError, DotNetException) as error:
        print("norvex-emulation: %s" % error, file=sys.stderr)
        return 1
    print(installation.instructions())
    return 0


def _plot(args):
    from norvex_emulation import plot
    output = args.output or os.path.splitext(args.model)[0] + ".png"
    try:
        results = None
        if args.results is not None:
            results = args.results or plot.find_results(args.model)
        scale = plot.plot(args.model, output, results, args.case)
    except (plot.PlotError, OSError) as error:
        print("norvex-emulation: %s" % error, file=sys.stderr)
        return 1
    print("picture: %s" % output)
    if scale is not None:
        print("case %s, deflection drawn %g times its size" % (args.case, scale))
    return 0


if __name__ == "__main__":
    sys.exit(main())
