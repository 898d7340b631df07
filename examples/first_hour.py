"""A first look at norvex_computer: import it and list what it offers."""

import norvex_computer as cc


def main():
    print("norvex_computer exports:")
    for name in cc.__all__:
        doc = (getattr(cc, name).__doc__ or "").splitlines()
        print(f"  {doc[0] if doc else name}")


if __name__ == "__main__":
    main()
