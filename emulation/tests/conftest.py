"""What every test of the emulation shares."""

import signal

# Children that the tests interrupt must start with SIGINT's default
# disposition.  Started from a shell without job control (`nohup ... &`),
# the suite has SIGINT ignored, which every child would inherit; handled
# here, SIGINT is back at its default in every program the suite starts.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
