#include "pyhost/policy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace pyhost {

// ---------------------------------------------------------------------------------------
// Files

namespace {

// LUMORA_FS_FALLBACKS set (not empty, not "0"): act as on a file system without O_TMPFILE.
bool fs_fallbacks() {
  static std::atomic<int> known{-1};
  int v = known.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* e = std::getenv("LUMORA_FS_FALLBACKS");
    v = e && *e && std::strcmp(e, "0") != 0;
    known.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

constexpr size_t kHexDigits = 12;  // six random bytes name a temporary
constexpr char kTmpSuffix[] = ".tmp";
constexpr size_t kTmpSuffixLen = sizeof(kTmpSuffix) - 1;

// Runs a system call with the GIL released, and again when a signal interrupts it once the
// signal's handlers have run (an error they raise is thrown), as the host's os functions do.
template <class F>
long blocking(F f) {
  for (;;) {
    long r;
    int err;
    Py_BEGIN_ALLOW_THREADS
    r = f();
    err = errno;
    Py_END_ALLOW_THREADS
    if (r >= 0 || err != EINTR) {
      errno = err;
      return r;
    }
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  }
}

[[noreturn]] void raise_errno(PyObject* filename = nullptr, PyObject* filename2 = nullptr) {
  if (filename)
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename, filename2);
  else
    PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

// The file-system bytes of a path object (str, bytes or path-like).
py::object fs_bytes(py::handle path) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &out)) throw py::error_already_set();
  return steal(out);
}

// UTF-8 mode is fixed when the interpreter starts, so it is read once.
bool utf8_mode() {
  static std::atomic<int> known{-1};
  int v = known.load(std::memory_order_relaxed);
  if (v < 0) {
    PyObject* flags = PySys_GetObject("flags");  // borrowed; null without an error when gone
    v = flags ? pyhost::truthy(pyhost::getattr(flags, "utf8_mode"_id)) : 0;
    known.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

// `text` in the encoding open() uses when none is given: UTF-8 in UTF-8 mode, otherwise
// the current locale's, strictly; a non-text is refused as a text file's write() does.
py::object encode_default(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  std::string encoding = "utf-8";
  if (!utf8_mode()) {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset && *codeset) encoding = codeset;
  }
  return steal(PyUnicode_AsEncodedString(text.ptr(), encoding.c_str(), "strict"));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The directory as writers of its state files hold it: shared from before a temporary can
// have a name until it is renamed, so a clean-up that has it exclusively knows that every
// temporary in it is abandoned. -1 where it cannot be opened or locked (no clean-up then).
int hold_directory(const std::string& dir, int how) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, how) == 0) return fd;
  const int err = errno;  // EINTR: the caller's loop runs the signal handlers and asks again
  close(fd);
  errno = err;
  return -1;
}

// Removes from the directory of `target` the temporaries `<base>.<12 hex>.tmp` of writers
// that died before their rename, only while no writer holds the directory, and each only
// once its own lock is had without blocking (a writer that does not know the directory lock
// still keeps its file). Best effort, with the GIL released: a failure only leaves a file.
void remove_abandoned(const std::string& dir, const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return;
  const size_t want = base.size() + 1 + kHexDigits + kTmpSuffixLen;
  const int held = hold_directory(dir, LOCK_EX | LOCK_NB);
  if (held < 0) return;
  DIR* d = fdopendir(held);
  if (!d) {
    close(held);
    return;
  }
  const int dfd = dirfd(d);
  while (const struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strlen(n) != want || std::memcmp(n, base.data(), base.size()) != 0 || n[base.size()] != '.' ||
        std::memcmp(n + want - kTmpSuffixLen, kTmpSuffix, kTmpSuffixLen) != 0)
      continue;
    bool hex = true;
    for (size_t i = base.size() + 1; i < base.size() + 1 + kHexDigits; ++i)
      hex = hex && ((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'));
    if (!hex) continue;
    const int fd = openat(dfd, n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    // Removed only while locked, and only if the name still is the file that was locked.
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dfd, n, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named))
      unlinkat(dfd, n, 0);
    close(fd);
  }
  closedir(d);  // and with it the directory's lock
}

// A fresh temporary name `<target>.<12 hex digits>.tmp`: the object in the type of the
// caller's path (str or bytes), and its file-system bytes.
std::pair<py::object, std::string> temporary_name(const py::object& target) {
  unsigned char random[kHexDigits / 2];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) raise_errno();
  static const char digits[] = "0123456789abcdef";
  char hex[kHexDigits + 1];
  for (size_t i = 0; i < sizeof random; ++i) {
    hex[2 * i] = digits[random[i] >> 4];
    hex[2 * i + 1] = digits[random[i] & 15];
  }
  hex[kHexDigits] = 0;
  py::object name;
  if (PyUnicode_Check(target.ptr())) {
    name = steal(PyUnicode_FromFormat("%U.%s%s", target.ptr(), hex, kTmpSuffix));
  } else {
    std::string joined(PyBytes_AS_STRING(target.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(target.ptr())));
    joined += std::string(".") + hex + kTmpSuffix;
    name = steal(PyBytes_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(joined.size())));
  }
  return {name, PyBytes_AS_STRING(fs_bytes(name).ptr())};
}

// The writer's temporary. Where the file system allows, it is opened unnamed (O_TMPFILE),
// locked, given its mode and written, and linked under its name only just before the
// rename: a clean-up never finds it unlocked while its writer lives, and a killed writer
// leaves nothing. Elsewhere it is created by name and locked at once, and the writer checks
// that the name still is its file.
class Temporary {
 public:
  Temporary(const py::object& target, const std::string& dir, int mode, int keep) : target_(target) {
    fd_ = static_cast<int>(blocking([&] { return static_cast<long>(open_unnamed(dir, mode)); }));
    if (fd_ >= 0) {
      if (flock(fd_, LOCK_EX) < 0 || (keep >= 0 && fchmod(fd_, static_cast<mode_t>(keep)) < 0)) raise_errno();
      return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) raise_errno(temporary_name(target_).first.ptr());
    for (int attempt = 0; fd_ < 0; ++attempt) {
      auto [obj, name] = temporary_name(target_);
      const char* c = name.c_str();
      const int fd = static_cast<int>(
          blocking([&] { return static_cast<long>(open(c, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)); }));
      if (fd < 0) raise_errno(obj.ptr());
      fd_ = fd;
      name_ = name;
      name_obj_ = obj;
      if (blocking([&] { return static_cast<long>(flock(fd, LOCK_EX)); }) < 0) raise_errno(obj.ptr());
      if (keep >= 0 && fchmod(fd, static_cast<mode_t>(keep)) < 0) raise_errno(obj.ptr());
      if (!still_named()) {
        // A clean-up took it between its creation and the lock: start again under a new name.
        close(fd_);
        fd_ = -1;
        if (attempt == 7) {
          errno = ENOENT;
          raise_errno(obj.ptr());
        }
      }
    }
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (fd_ < 0) return;
    if (!renamed_ && !name_.empty()) unlink(name_.c_str());
    close(fd_);
  }

  int fd() const { return fd_; }

  // Names the temporary (if it has no name yet) and renames it over `target`. False when
  // its name vanished first (something that ignores the lock removed it): nothing was
  // replaced, and the caller starts again.
  bool publish(const char* target, py::handle shown_target) {
    if (name_.empty()) link();
    const char* c = name_.c_str();
    if (blocking([&] { return static_cast<long>(::rename(c, target)); }) == 0) {
      renamed_ = true;
      return true;
    }
    if (errno == ENOENT && !still_named()) return false;
    raise_errno(name_obj_.ptr(), shown_target.ptr());
  }

  py::handle name() const { return name_obj_; }

 private:
  void link() {
    for (int attempt = 0;; ++attempt) {
      auto [obj, name] = temporary_name(target_);
      if (link_unnamed(fd_, name) == 0) {
        name_ = name;
        name_obj_ = obj;
        return;
      }
      if (errno != EEXIST || attempt == 7) raise_errno(obj.ptr());
    }
  }

  bool still_named() const {
    struct stat held, named;
    return fstat(fd_, &held) == 0 && lstat(name_.c_str(), &named) == 0 && same_file(held, named);
  }

  const py::object& target_;
  int fd_ = -1;
  std::string name_;
  py::object name_obj_;
  bool renamed_ = false;
};

}  // namespace

int open_unnamed(const std::string& dir, int mode) {
  if (fs_fallbacks()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int link_unnamed(int fd, const std::string& path) {
  if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return -1;
  // Without CAP_DAC_READ_SEARCH an empty path is refused; the descriptor's /proc entry is not.
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
}

void replace_file(py::handle path, py::handle text, int mode) {
  const py::object target = steal(PyOS_FSPath(path.ptr()));
  const py::object target_bytes = fs_bytes(target);
  const std::string target_s(PyBytes_AS_STRING(target_bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(target_bytes.ptr())));
  const size_t slash = target_s.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_s.substr(0, slash);

  // The new file keeps the permission bits of the one it replaces, never wider than `mode`
  // (a secret stays owner-only); a new one gets `mode` less the umask.
  struct stat old;
  const int keep = lstat(target_s.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? static_cast<int>(old.st_mode & mode & 0777) : -1;

  const py::object data = encode_default(text);
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) close(fd);
    }
  } held{static_cast<int>(blocking([&] { return static_cast<long>(hold_directory(dir, LOCK_SH)); }))};
  for (int attempt = 0;; ++attempt) {
    Temporary tmp(target, dir, mode, keep);
    const char* p = PyBytes_AS_STRING(data.ptr());
    size_t left = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
    const int fd = tmp.fd();
    while (left > 0) {
      const long n = blocking([&] { return static_cast<long>(write(fd, p, left)); });
      if (n < 0) raise_errno();
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Synced before the rename: a crash must not leave an empty file under the old name.
    if (blocking([&] { return static_cast<long>(fsync(fd)); }) < 0) raise_errno();
    if (tmp.publish(target_s.c_str(), path)) break;
    if (attempt == 3) {
      errno = ENOENT;
      raise_errno(tmp.name().ptr(), path.ptr());
    }
  }
  close(held.fd);
  held.fd = -1;
  Py_BEGIN_ALLOW_THREADS
  remove_abandoned(dir, target_s);
  Py_END_ALLOW_THREADS
}

// ---------------------------------------------------------------------------------------
// Names

py::object plain_component(py::handle name, const char* what) {
  const py::object fs = steal(PyOS_FSPath(name.ptr()));  // __fspath__ is asked once
  if (!PyUnicode_Check(fs.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be text, not %.200s", what, Py_TYPE(fs.ptr())->tp_name);
    throw py::error_already_set();
  }
  // An exact copy of a subclass's characters: none of its methods takes part from here on.
  const py::object text = PyUnicode_CheckExact(fs.ptr()) ? fs : steal(PyUnicode_FromObject(fs.ptr()));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  // POSIX: the separator is "/", there is no alternative one, and absolute means a leading "/".
  bool plain = n > 0;
  if (n == 1 || n == 2) {
    bool dots = true;
    for (Py_ssize_t i = 0; i < n; ++i) dots = dots && PyUnicode_READ(kind, data, i) == '.';
    plain = !dots;
  }
  for (Py_ssize_t i = 0; plain && i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    plain = c != '/' && c != 0;
  }
  if (plain) return text;

  static const char kRefused[] =
      "%s %R is not one plain path component (it must be non-empty, not '.' or '..', and hold no path separator)";
  PyObject* message = PyUnicode_FromFormat(kRefused, what, name.ptr());
  if (!message && PyErr_ExceptionMatches(PyExc_Exception)) {
    // The name's own repr failed: the refusal shows the text that was tested instead.
    PyErr_Clear();
    message = PyUnicode_FromFormat(kRefused, what, text.ptr());
  }
  if (!message) throw py::error_already_set();
  PyErr_SetObject(PyExc_ValueError, message);
  Py_DECREF(message);
  throw py::error_already_set();
}

}  // namespace pyhost
