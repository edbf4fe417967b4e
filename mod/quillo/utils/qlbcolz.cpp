// The columnar dataset store: one directory per dataset under the data root, one bcolz
// container per symbol in it, each operation under the file lock beside the container.
#include "pyhost/policy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pyhost::literals;
using pyhost::call;
using pyhost::call_method;
using pyhost::Kw;
using pyhost::Sig;

namespace {

// ---- The dataset table.

struct Dataset {
  const char* name;
  bool dated;          // index column `date` (else the default `trade_date`)
  const char* fields;  // column names in storage order, space separated
};

const Dataset kDatasets[] = {
    {"daily", false,
     "trade_date open high low close volume is_paused high_limit low_limit quote_rate turnover_rate "
     "amp_rate factor avg_price prev_close turnover is_st"},
    {"minute", false, "trade_date open high low close volume turnover turnover_rate factor is_paused"},
    {"daily_fund", false,
     "trade_date open high low close volume is_paused high_limit low_limit quote_rate turnover_rate "
     "amp_rate factor avg_price prev_close turnover"},
    {"daily_futures", false,
     "trade_date open high low close high_limit low_limit volume turnover change change1 quote_rate "
     "open_interest avg_price settle prev_settle pos_change amp_rate prev_close main_contract buy_margin "
     "sell_margin flat_fee float_fee float_today d1_buy_margin d1_sell_margin d2_buy_margin "
     "d2_sell_margin d3_buy_margin d3_sell_margin"},
    {"minute_futures", false,
     "trade_date open high low close volume turnover out_size in_size deal_cnt open_interest"},
    {"daily_repo", false, "trade_date open high low close volume quote_rate factor prev_close turnover"},
    {"minute_repo", false, "trade_date open high low close volume quote_rate factor prev_close turnover"},
    {"daily_option", true,
     "date prev_settle open high low close settle prev_close change change1 quote_rate volume turnover "
     "delta implied_volatility exercise_amount"},
    {"minute_option", false,
     "trade_date prev_close open high low close avg_price quote_rate quote volume volume_num turnover"},
    {"daily_metal", false,
     "trade_date open high low close weighted_avg_price volume turnover change change_rate"},
    {"minute_metal", false, "trade_date open high low close volume turnover"},
    {"daily_forex", false, "trade_date open high low close"},
    {"minute_forex", false, "trade_date open high low close"},
    {"fund_net_value", true,
     "date unit_net_value acc_net_value pre_net_value fund_unit_income seven_day_annual_rate_return size"},
    {"fund_ota_fee", true,
     "date fee_type_code fee_mode_code exchange_code fee_order value_downlimit value_uplimit "
     "holding_down_limit holding_up_limit fee_rate fee_per"},
    {"fund_ota_quota", true,
     "date quota_obj quota_type sale_organ first_low_amount append_low_amount include_fee first_low_share "
     "is_latest append_low_share high_amount high_share exchange"},
    {"fund_ota_status", true, "date trade_type status_type charge_mode money"},
    {"index_stocks", true, "date stock_symbols"},
    {"symbol_industry", true,
     "date industryid1 industryid2 industryid3 s_industryid1 s_industryid2 s_industryid3 c_industryid "
     "c_industryid2 ci_industryid1 ci_industryid2 ci_industryid3 gi_industryid1 gi_industryid2 "
     "gi_industryid3 gi_industryid4"},
    {"concept_stocks", true, "date stock_symbols"},
    {"industry_stocks", true, "date stock_symbols"},
    {"index_weight", true, "date symbol_weight"},
    {"mtss", true,
     "date fin_value fin_buy_value fin_refund_value sec_value sec_sell_value sec_refund_value "
     "fin_sec_value fin_margin cost"},
    {"money_flow", true,
     "date act_buy_xl pas_buy_xl act_buy_l pas_buy_l act_buy_m pas_buy_m act_sell_xl pas_sell_xl "
     "act_sell_l pas_sell_l act_sell_m pas_sell_m buy_l sell_l dde_l net_flow_rate l_net_value"},
    {"tick", false,
     "trade_date prev_close open high low current volume amount cjcs b1_p b1_v b2_p b2_v b3_p b3_v b4_p "
     "b4_v b5_p b5_v a1_p a1_v a2_p a2_v a3_p a3_v a4_p a4_v a5_p a5_v b6_p b6_v b7_p b7_v b8_p b8_v "
     "b9_p b9_v b10_p b10_v a6_p a6_v a7_p a7_v a8_p a8_v a9_p a9_v a10_p a10_v total_bid average_bid "
     "total_ask average_ask"},
};

std::vector<std::string> words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

py::list text_list(const std::vector<std::string>& items) {
  py::list out;
  for (const std::string& s : items) out.append(py::str(s));
  return out;
}

// Record types of the table datasets: the date, then each other column as one text type.
py::list record_type(const std::vector<std::string>& names, const char* text_type) {
  py::list out;
  for (size_t i = 0; i < names.size(); ++i)
    out.append(py::make_tuple(py::str(names[i]), py::str(i == 0 ? "float" : text_type)));
  return out;
}

py::object dtype_of(const std::string& dataset, const std::vector<std::string>& fields) {
  if (dataset == "index_stocks") return record_type(fields, "<U70000");
  if (dataset == "symbol_industry") return record_type(fields, "<U21");
  if (dataset == "concept_stocks") return record_type(fields, "<U20000");
  if (dataset == "industry_stocks") return record_type(fields, "<U6000");
  // Its record type names the second column `stock_symbols`, unlike its `fields`.
  if (dataset == "index_weight") return record_type({"date", "stock_symbols"}, "<U65000");
  return py::object();
}

py::dict build_name_config() {
  py::dict table;
  for (const Dataset& d : kDatasets) {
    std::vector<std::string> fields = words(d.fields);
    py::dict entry;
    py::object dtype = dtype_of(d.name, fields);
    if (dtype) entry["dtype"] = dtype;
    if (d.dated) entry["index"] = py::str("date");
    entry["fields"] = text_list(fields);
    table[py::str(d.name)] = entry;
  }
  return table;
}


// ---- Containers changed as one: a creation is built beside the symbol under a hidden name
// and moved into place; an append works on a copy (chunk files it cannot touch are shared
// as hard links) that is then exchanged with the container. A kill or a full disk at any
// point leaves the container as it was, and at worst a hidden leftover that the next
// writer of the symbol (holding its exclusive lock) removes.

// A failed file-system step, raised as the host's OSError once the GIL is back.
struct FsError {
  int err;
  std::string path;
};

[[noreturn]] void fail(const std::string& path) { throw FsError{errno, path}; }

// Runs `body` without the GIL; its FsError becomes the host's OSError naming the path.
template <class F>
void without_gil(F body) {
  FsError error{0, {}};
  Py_BEGIN_ALLOW_THREADS
  try {
    body();
  } catch (const FsError& e) {
    error = e;
  } catch (const std::bad_alloc&) {
    error.err = ENOMEM;
  }
  Py_END_ALLOW_THREADS
  if (!error.err) return;
  if (error.path.empty()) {
    errno = error.err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  py::object name = pyhost::steal(
      PyUnicode_DecodeFSDefaultAndSize(error.path.data(), static_cast<Py_ssize_t>(error.path.size())));
  errno = error.err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) fail(dir);
  std::vector<std::string> out;
  errno = 0;
  while (const struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    errno = 0;
  }
  const int err = errno;
  closedir(d);
  if (err) {
    errno = err;
    fail(dir);
  }
  return out;
}

// Removes a tree without following links; a missing one is no error.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return;
    fail(path);
  }
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : entries(path)) remove_tree(path + "/" + name);
    if (rmdir(path.c_str()) < 0 && errno != ENOENT) fail(path);
  } else if (unlink(path.c_str()) < 0 && errno != ENOENT) {
    fail(path);
  }
}

void copy_file(const std::string& from, const std::string& to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) fail(from);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    close(in);
    errno = err;
    fail(to);
  }
  char buffer[1 << 16];
  int err = 0;
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err) break;
  }
  close(in);
  if (close(out) < 0 && !err) err = errno;
  if (err) {
    errno = err;
    fail(to);
  }
}

// The integer that follows `"key":` (and an opening bracket) in a small JSON text, or -1.
long long json_number(const std::string& text, const char* key) {
  const size_t at = text.find(std::string("\"") + key + "\"");
  if (at == std::string::npos) return -1;
  size_t i = at + std::strlen(key) + 2;
  while (i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '[')) ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
  return std::strtoll(text.c_str() + i, nullptr, 10);
}

std::string small_file(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while (out.size() < (1 << 20) && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

// The number of leading chunk files of a carray directory that an append never rewrites:
// the full chunks before the one holding the leftover rows. 0 (copy them all) when the
// metadata cannot be read.
long long full_chunks(const std::string& carray_dir) {
  const long long rows = json_number(small_file(carray_dir + "/meta/sizes"), "shape");
  const long long chunklen = json_number(small_file(carray_dir + "/meta/storage"), "chunklen");
  return rows > 0 && chunklen > 0 ? rows / chunklen : 0;
}

// Chunk file `__<k>.blp`: its k, or -1.
long long chunk_index(const std::string& name) {
  if (name.size() < 7 || name.compare(0, 2, "__") != 0 || name.compare(name.size() - 4, 4, ".blp") != 0) return -1;
  long long k = 0;
  for (size_t i = 2; i < name.size() - 4; ++i) {
    if (name[i] < '0' || name[i] > '9' || k > (1LL << 40)) return -1;
    k = k * 10 + (name[i] - '0');
  }
  return k;
}

void copy_link(const std::string& from, const std::string& to) {
  char target[4096];
  const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
  if (n < 0) fail(from);
  target[n] = 0;
  if (symlink(target, to.c_str()) < 0) fail(to);
}

// Copies the container tree `from` to `to` for an append: in each carray directory the
// full chunks are hard links (an append only adds chunk files after them), everything
// else, which the append may rewrite in place, is copied.
void copy_for_append(const std::string& from, const std::string& to, long long shared = -1) {
  struct stat st;
  if (lstat(from.c_str(), &st) < 0) fail(from);
  if (mkdir(to.c_str(), st.st_mode & 07777) < 0) fail(to);
  const bool carray = shared < 0 && exists(from + "/data") && exists(from + "/meta");
  for (const std::string& name : entries(from)) {
    const std::string a = from + "/" + name, b = to + "/" + name;
    if (lstat(a.c_str(), &st) < 0) fail(a);
    const long long k = shared > 0 ? chunk_index(name) : -1;
    if (S_ISDIR(st.st_mode) && carray && name == "data") {
      copy_for_append(a, b, full_chunks(from));
    } else if (S_ISDIR(st.st_mode)) {
      copy_for_append(a, b);
    } else if (S_ISREG(st.st_mode) && k >= 0 && k < shared && link(a.c_str(), b.c_str()) == 0) {
      // a full chunk, shared; where the file system has no hard links it is copied below
    } else if (S_ISREG(st.st_mode)) {
      copy_file(a, b, st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
      copy_link(a, b);
    } else {
      errno = EOPNOTSUPP;  // nothing a container holds: refused rather than left out
      fail(a);
    }
  }
}

// Puts the tree `from` in the place of `to` in one step, `to` ending up under `from`'s
// name; where the file system cannot exchange, `to` is first moved to `aside`, and a later
// writer puts it back should a kill fall between the two moves.
void exchange(const std::string& from, const std::string& to, const std::string& aside) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail(to);
  if (rename(to.c_str(), aside.c_str()) < 0) fail(to);
  if (rename(from.c_str(), to.c_str()) < 0) {
    const int err = errno;
    rename(aside.c_str(), to.c_str());
    errno = err;
    fail(to);
  }
  if (rename(aside.c_str(), from.c_str()) < 0) fail(aside);
}

// Moves a new tree into place; an existing `to` is never replaced.
void move_new(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail(to);
  if (exists(to)) {
    errno = EEXIST;
    fail(to);
  }
  if (rename(from.c_str(), to.c_str()) < 0) fail(to);
}

py::object open_appendable(py::handle bcolz, py::handle path) {
  static const Kw kw{"rootdir", "mode"};
  return pyhost::call_method_kw(bcolz, "open"_id, kw, path, "a"_id);
}

// The hidden names of a container's work in progress, beside it in the dataset directory.
struct Hidden {
  std::string container, work, aside;
  explicit Hidden(py::handle path) {
    py::object bytes = pyhost::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    container.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    const size_t slash = container.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : container.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? container : container.substr(slash + 1);
    work = dir + "." + base + ".tmp";
    aside = dir + "." + base + ".old";
  }
  // Run under the symbol's exclusive lock, so no other writer is using them: a container a
  // kill left aside is put back, and the rest is removed.
  void clean() const {
    if (exists(aside)) {
      if (!exists(container) && rename(aside.c_str(), container.c_str()) < 0) fail(aside);
      remove_tree(aside);
    }
    remove_tree(work);
  }
  py::object work_path() const { return pyhost::steal(PyUnicode_DecodeFSDefaultAndSize(work.data(), static_cast<Py_ssize_t>(work.size()))); }
};

}  // namespace

PYHOST_MODULE(qlbcolz, mod) {
  mod.import("os");
  mod.import("shutil");
  mod.import("bcolz");
  mod.import("numpy", "np");
  mod.from_import(".", {"filelock"});
  mod.from_import("..", {"setting"});
  const auto [os, shutil, bcolz, np, filelock, lock, attach] =
      mod.globals("os", "shutil", "bcolz", "np", "filelock", "lock", "attach");
  mod.def("lock", Sig("rootdir, share=False"), [filelock](py::handle rootdir, py::handle share) {
    static const Kw kw{"share"};
    py::object path = pyhost::steal(PyNumber_Add(rootdir.ptr(), ".lock"_id.ptr()));
    return pyhost::call_method_kw(filelock(), "FileLock"_id, kw, path, share);
  });

  mod.def("attach", Sig("rootdir, mode='r', **kwargs"),
          [lock, bcolz](py::handle rootdir, py::handle mode, py::handle kwargs) {
            static const Kw kw{"share"};
            return pyhost::with(pyhost::call_kw(lock(), kw, rootdir, Py_True), [&](py::handle) {
              return pyhost::call_forward(pyhost::getattr(bcolz(), "open"_id), py::make_tuple(rootdir, mode), kwargs);
            });
          });

  pyhost::ClassBuilder cls(mod, "QlBcolz");
  cls.set("_instance", py::dict());
  cls.set("CACHE_PATH", pyhost::getattr(mod.global("setting")(), "DATA_PATH"_id));
  cls.set("name_config", build_name_config());
  cls.slots({"name", "path", "dtype", "index", "fields", "index_col", "single"});

  cls.staticmethod("__new__", Sig("cls, name"), [](py::handle klass, py::handle name) {
    py::object cache = pyhost::getattr(klass, "_instance"_id);
    const int cached = PySequence_Contains(cache.ptr(), name.ptr());
    if (cached < 0) throw py::error_already_set();
    if (!cached) {
      py::object bare = call_method(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__new__"_id, klass);
      py::object ready = call_method(bare, "_init"_id, name);
      pyhost::setitem(cache, name, ready);
    }
    return pyhost::getitem(cache, name);
  });

  cls.method("_init", Sig("self, name"), [os, np](py::handle self, py::handle given) {
    // A text subclass is looked up and joined as the exact text it holds, so one that
    // poses as a dataset name cannot put the path anywhere else.
    py::object name = PyUnicode_Check(given.ptr()) && !PyUnicode_CheckExact(given.ptr())
                          ? pyhost::steal(PyUnicode_FromObject(given.ptr()))
                          : pyhost::borrow(given.ptr());
    return pyhost::try_except(
        [&] {
          py::object config = pyhost::getitem(pyhost::getattr(self, "name_config"_id), name);
          pyhost::setattr(self, "name"_id, name);
          pyhost::setattr(self, "path"_id,
                          call_method(pyhost::getattr(os(), "path"_id), "join"_id, pyhost::getattr(self, "CACHE_PATH"_id), name));
          pyhost::setattr(self, "fields"_id, pyhost::getitem(config, "fields"_id));
          pyhost::setattr(self, "index"_id, call_method(config, "get"_id, "index"_id, "trade_date"_id));
          pyhost::setattr(self, "index_col"_id,
                          call_method(pyhost::getattr(self, "fields"_id), "index"_id, pyhost::getattr(self, "index"_id)));
          pyhost::setattr(self, "dtype"_id, call_method(np(), "dtype"_id, call_method(config, "get"_id, "dtype"_id)));
          const bool table = PyList_Check(call_method(config, "get"_id, "dtype"_id).ptr());
          pyhost::setattr(self, "single"_id, table ? Py_False : Py_True);
          return pyhost::borrow(self.ptr());
        },
        PyExc_KeyError,
        [&](py::handle) -> py::object {
          // `raise KeyError(text) from None`; a one-item tuple, so that any key (a tuple
          // too) fills the placeholder.
          py::object text = pyhost::percent("name (%s) is not support."_id, py::make_tuple(name));
          py::object exc = call(PyExc_KeyError, text);
          PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
          PyErr_SetRaisedException(exc.release().ptr());
          throw py::error_already_set();
        });
  });

  cls.method("shm_path", Sig("self, symbol"), [os](py::handle self, py::handle symbol) {
    py::object component = pyhost::plain_component(symbol, "symbol");
    return call_method(pyhost::getattr(os(), "path"_id), "join"_id, pyhost::getattr(self, "path"_id), component);
  });

  cls.method("attach", Sig("self, symbol, mode='r'"), [attach](py::handle self, py::handle symbol, py::handle mode) {
    return call(attach(), call_method(self, "shm_path"_id, symbol), mode);
  });

  cls.method("create", Sig("self, symbol, data"), [lock, bcolz](py::handle self, py::handle symbol, py::handle data) {
    py::object path = call_method(self, "shm_path"_id, symbol);
    return pyhost::with(call(lock(), path), [&](py::handle) -> py::object {
      static const Kw kw{"rootdir"};
      py::object make =
          pyhost::getattr(bcolz(), pyhost::truthy(pyhost::getattr(self, "single"_id)) ? "carray"_id : "ctable"_id);
      const Hidden hidden(path);
      without_gil([&] { hidden.clean(); });
      // An existing container is the library's to refuse, as it always has.
      if (exists(hidden.container)) return pyhost::call_kw(make, kw, data, path);
      // Built under a hidden name and moved into place whole: a failed or killed creation
      // leaves nothing under the symbol's name.
      try {
        pyhost::call_kw(make, kw, data, hidden.work_path());
        without_gil([&] { move_new(hidden.work, hidden.container); });
      } catch (py::error_already_set&) {
        pyhost::quietly([&] { without_gil([&] { remove_tree(hidden.work); }); });
        throw;
      }
      return open_appendable(bcolz(), path);
    });
  });

  cls.method("append", Sig("self, symbol, data"), [lock, bcolz](py::handle self, py::handle symbol, py::handle data) {
    py::object path = call_method(self, "shm_path"_id, symbol);
    return pyhost::with(call(lock(), path), [&](py::handle) {
      const Hidden hidden(path);
      without_gil([&] { hidden.clean(); });
      struct stat st;
      // No container: the library says so.
      if (lstat(hidden.container.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
        py::object container = open_appendable(bcolz(), path);
        call_method(container, "append"_id, data);
        call_method(container, "flush"_id);
        return container;
      }
      // Appended on a copy that then takes the container's place in one step: a failure
      // or a kill at any point leaves the container as it was.
      try {
        without_gil([&] { copy_for_append(hidden.container, hidden.work); });
        py::object copy = open_appendable(bcolz(), hidden.work_path());
        call_method(copy, "append"_id, data);
        call_method(copy, "flush"_id);
        without_gil([&] { exchange(hidden.work, hidden.container, hidden.aside); });
      } catch (py::error_already_set&) {
        pyhost::quietly([&] { without_gil([&] { remove_tree(hidden.work); }); });
        throw;
      }
      pyhost::quietly([&] { without_gil([&] { remove_tree(hidden.work); }); });  // the replaced container
      return open_appendable(bcolz(), path);
    });
  });

  cls.method("delete", Sig("self, symbol, force=False"),
             [lock, os, shutil](py::handle self, py::handle symbol, py::handle force) {
               py::object path = call_method(self, "shm_path"_id, symbol);
               return pyhost::with(call(lock(), path), [&](py::handle) -> py::object {
                 const Hidden hidden(path);
                 without_gil([&] { hidden.clean(); });
                 if (pyhost::truthy(force) &&
                     !pyhost::truthy(call_method(pyhost::getattr(os(), "path"_id), "exists"_id, path)))
                   return pyhost::borrow(Py_False);
                 call_method(shutil(), "rmtree"_id, path);
                 return py::none();
               });
             });

  cls.method("list", Sig("self"),
             [os](py::handle self) { return call_method(os(), "listdir"_id, pyhost::getattr(self, "path"_id)); });
  cls.build();
}
