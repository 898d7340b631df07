"""python -m norvex_computer.batch JOBS.csv --installation DIR [...]"""

import sys

from norvex_computer.batch.cli import main


# Not when a spawned worker process imports this module under another name.
if __name__ == "__main__":
    sys.exit(main())
