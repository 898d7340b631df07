"""A new interpreter for a test that needs one: nothing referenced or
imported yet, with the environment a user has."""

import os
import subprocess
import sys
import textwrap


def run_fresh(code, env=None):
    """Run ``code`` in a new interpreter (nothing referenced yet), with the
    environment a user has: no variable of the bridge's set; ``env`` adds
    variables (None: removes). Returns the finished process."""
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("PYTHONNET_")}
    for key, value in (env or {}).items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, env=environment)
    assert result.returncode == 0, result.stderr
    return result
