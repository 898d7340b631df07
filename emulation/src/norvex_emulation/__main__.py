"""Command line of the emulation: ``python -m norvex_emulation install DIR``."""

import argparse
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
    args = parser.parse_args(argv)
    import clr  # noqa: F401  (the bridge: .NET exceptions below)
    from System import Exception as DotNetException
    try:
        installation = create_installation(args.directory)
    except (InstallationError, OSError, DotNetException) as error:
        print("norvex-emulation: %s" % error, file=sys.stderr)
        return 1
    print(installation.instructions())
    return 0


if __name__ == "__main__":
    sys.exit(main())
