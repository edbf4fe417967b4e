"""Stand-in for the platform's user paths module (`lumora.mod.quillo.utils.paths`)."""
import os
import shutil
import tempfile


class TempDir:
    """A temporary working directory for the length of a `with` block."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="lumora-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        return False
