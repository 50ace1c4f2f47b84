"""What a Slurm node gives the processes the kit runs there, for the
benchmark's tasks and a campaign's share alike."""
import os


def scratch_base(environ=None):
    """The node's scratch directory: $SLURM_TMPDIR where the site sets it,
    else $TMPDIR, else /tmp."""
    environ = os.environ if environ is None else environ
    for name in ("SLURM_TMPDIR", "TMPDIR"):
        value = environ.get(name)
        if value and os.path.isdir(value):
            return value
    return "/tmp"
