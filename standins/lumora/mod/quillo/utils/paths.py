"""Stand-in for the platform's user paths `lumora.mod.quillo.utils.paths`.

The current user is `User.user_id` (environment variable LUMORA_USER_ID, default "local");
assign it to switch users. A user's directory is `setting.USERS_PATH/<user id>`, created
when first asked for. `WORK_DIR` (LUMORA_WORK_DIR, default the directory current at import)
is where the current directory returns when a user context ends.
"""
import os
import shutil
import tempfile

from lumora.mod.quillo import setting

WORK_DIR = os.environ.get("LUMORA_WORK_DIR") or os.getcwd()


class User(object):
    user_id = os.environ.get("LUMORA_USER_ID") or "local"


def get_user_id():
    return User.user_id


def _plain(name, what):
    name = str(name)
    if not name or name in (".", "..") or "/" in name or "\\" in name or "\0" in name:
        raise ValueError("%s must be one plain path component, got %r" % (what, name))
    return name


def get_user_path(relative=None):
    """The current user's directory, or `relative` inside it (which must stay inside)."""
    home = os.path.join(setting.USERS_PATH, _plain(get_user_id(), "user id"))
    os.makedirs(home, exist_ok=True)
    if relative is None:
        return home
    relative = os.fspath(relative)
    target = os.path.normpath(os.path.join(home, relative))
    if os.path.isabs(relative) or os.path.commonpath([home, target]) != os.path.normpath(home):
        raise ValueError("path %r leaves the user directory" % (relative,))
    return target


class TempDir(object):
    """A fresh temporary directory for the block: entering changes into it (and gives its
    path), leaving changes back and removes it. Errors are not suppressed."""

    def __enter__(self):
        self._old = os.getcwd()
        self.path = tempfile.mkdtemp(prefix="lumora-")
        os.chdir(self.path)
        return self.path

    def __exit__(self, exc_type, exc, tb):
        os.chdir(self._old)
        shutil.rmtree(self.path, ignore_errors=True)
        return False
