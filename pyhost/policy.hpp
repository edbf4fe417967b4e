// Storage policy the modules share: names that become path components, and state files
// replaced atomically. Host mechanics live in pyhost.hpp; these are rules about files.
#pragma once

#include "pyhost/pyhost.hpp"

#include <string>

namespace pyhost {

// Files made whole before they have a name. `open_unnamed` opens a new file in `dir` that has
// no name yet (O_TMPFILE), for writing; -1 with errno EOPNOTSUPP where the file system cannot,
// and everywhere when the environment variable LUMORA_FS_FALLBACKS is set (read once), so
// tests can take the paths of file systems without it. `link_unnamed` gives such a file the
// name `path`: 0, or -1 with errno (EEXIST when the name is taken). Neither needs the GIL.
int open_unnamed(const std::string& dir, int mode);
int link_unnamed(int fd, const std::string& path);

// Replaces the file at `path` with the text `text` atomically: it is written (in the host's
// default encoding) to a new file `<path>.<12 hex digits>.tmp` beside it, synced and renamed
// over `path`, so a crash leaves the old content or the new one, never a torn file. The new
// file keeps the permission bits of the regular file it replaces, within `mode` (so 0600
// keeps a secret owner-only); a new one is created with `mode` (less the umask). Either way
// the file has its final bits from the moment it has a name. A missing directory
// raises the host's FileNotFoundError; no temporary file is left behind.
//
// The writer holds a shared flock on the directory from before its temporary can have a name
// until the rename, and an exclusive one on the temporary itself. After a successful replace,
// and only while no writer holds the directory (an exclusive lock on it is had at once),
// temporaries of the same name pattern whose own lock is free (their writer died) are removed:
// a live writer's never is, with or without O_TMPFILE. When the temporary's name vanishes
// anyway (something that ignores the locks took it), the write starts again (a few times) and
// then raises FileNotFoundError: a write never silently fails to land.
void replace_file(py::handle path, py::handle text, int mode = 0666);

// The exact `str` that `name` (text or path-like, converted once) stands for, when it is one
// plain path component: not empty, not "." or "..", no path separator or NUL, not absolute.
// A `str` subclass is copied into an exact `str` before the test, so none of its methods
// takes part. Anything else raises ValueError (TypeError when it is not text) naming `what`,
// before any path is built from it. Callers build paths only from the returned text.
py::object plain_component(py::handle name, const char* what);

}  // namespace pyhost
