"""Runtime configuration of the .NET bridge, applied at interpreter start by
the ``norvex_emulation_runtime.pth`` file the package installs, so that
``import clr`` needs no step of the user's.

The bridge (pythonnet) hosts Mono, the runtime of this platform.  A choice
the user made through pythonnet's own variables is kept.  Mono 6.8 (Debian's)
is older than the release pythonnet's loader asks for and makes it warn at
every start; the object model is tested on that runtime, so that one warning
is filtered (other warnings of the loader are not).
"""

import os
import warnings

os.environ.setdefault("PYTHONNET_RUNTIME", "mono")
warnings.filterwarnings(
    "ignore", message=r"Hosting Mono versions before v6\.12 is known to be problematic",
    category=UserWarning)
