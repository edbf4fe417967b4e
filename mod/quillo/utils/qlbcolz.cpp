// The columnar dataset store: one directory per dataset under the data root, one bcolz
// container per symbol in it, each operation under the file lock beside the container.
#include "pyhost/policy.hpp"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <set>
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


// ---- Containers changed in place under a rollback journal. Before the library changes a
// container, what the change may rewrite is saved in a journal beside the lock file; the
// change runs in place; then the journal is removed. An error rolls the container back from
// the journal before it reaches the caller, and a journal that a kill left is rolled back
// (a create undone, a delete completed) by the next operation on the symbol, under its
// exclusive lock. Nothing is synced: a kill or a full disk is survived, a power loss is not.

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

// Test hook: LUMORA_QLBCOLZ_KILL_AT="<operation>:<point>", read once when the module loads,
// makes the process SIGKILL itself when it reaches that point.
std::string kill_at;

void kill_point(const char* op, const char* point) {
  if (kill_at.empty() || kill_at.compare(0, kill_at.find(':'), op) != 0 ||
      kill_at.compare(kill_at.find(':') + 1, std::string::npos, point) != 0)
    return;
  kill(getpid(), SIGKILL);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path, bool follow) {
  struct stat st;
  return (follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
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

void remove_file(const std::string& path) {
  if (unlink(path.c_str()) < 0 && errno != ENOENT) fail(path);
}

// The whole content of a file; false when there is none (ENOENT).
bool read_file(const std::string& path, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    fail(path);
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      errno = err;
      fail(path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

void write_all(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail(path);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void write_file(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail(path);
  try {
    write_all(fd, data.data(), data.size(), path);
  } catch (const FsError&) {
    close(fd);
    throw;
  }
  if (close(fd) < 0) fail(path);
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

std::string chunk_name(long long n) { return "/__" + std::to_string(n) + ".blp"; }

// ---- The journal: a regular file `<container path><suffix>` beside the lock file, the first
// suffix whose name is free (a symbol may own the others). Its header names the container,
// and a length and checksum close it: a torn one is known, and was never acted on.

constexpr char kMagic[] = "QLBCOLZ JOURNAL\n";
constexpr size_t kMagicLen = sizeof(kMagic) - 1;
constexpr const char* kSuffixes[] = {".jnl", ".jnl1", ".jnl2", ".jnl3"};
constexpr size_t kMaxJournal = size_t(1) << 32;

enum : char { kCreate = 'C', kAppend = 'A', kDelete = 'D' };
enum : char { kSaved = 'F', kAbsent = 'N', kChunksFrom = 'K' };

struct Entry {
  char kind;
  std::string rel;   // path below the container
  std::string data;  // kSaved: the file's content
  uint64_t from;     // kChunksFrom: the first chunk file the change may write
};

struct Journal {
  char op = 0;
  std::string name;  // the container's last path component
  std::vector<Entry> entries;
};

uint64_t fnv1a(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

void put64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

void put_text(std::string& out, const std::string& s) {
  put64(out, s.size());
  out += s;
}

std::string encode(const Journal& j) {
  std::string out(kMagic, kMagicLen);
  out += j.op;
  put_text(out, j.name);
  put64(out, j.entries.size());
  for (const Entry& e : j.entries) {
    out += e.kind;
    put_text(out, e.rel);
    if (e.kind == kSaved) put_text(out, e.data);
    if (e.kind == kChunksFrom) put64(out, e.from);
  }
  put64(out, out.size());  // the length, then a checksum of all before it
  put64(out, fnv1a(out.data(), out.size()));
  return out;
}

struct Reader {
  const std::string& s;
  size_t at = kMagicLen;
  bool ok = true;
  uint64_t u64() {
    if (s.size() - at < 8) ok = false;
    if (!ok) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    at += 8;
    return v;
  }
  char byte() {
    if (at >= s.size()) ok = false;
    return ok ? s[at++] : 0;
  }
  std::string text() {
    const uint64_t n = u64();
    if (!ok || s.size() - at < n) {
      ok = false;
      return {};
    }
    at += n;
    return s.substr(at - n, n);
  }
};

// A whole journal: false when it is torn (its writer was killed before the change began).
bool decode(const std::string& s, Journal& j) {
  if (s.size() < kMagicLen + 16) return false;
  const size_t body = s.size() - 16;
  Reader tail{s, body};
  if (tail.u64() != body || tail.u64() != fnv1a(s.data(), body + 8)) return false;
  Reader r{s};
  j.op = r.byte();
  j.name = r.text();
  const uint64_t n = r.u64();
  for (uint64_t i = 0; r.ok && i < n; ++i) {
    Entry e{r.byte(), r.text(), {}, 0};
    if (e.kind == kSaved) e.data = r.text();
    if (e.kind == kChunksFrom) e.from = r.u64();
    j.entries.push_back(std::move(e));
  }
  return r.ok && r.at == body;
}

// A container path, as bytes, and the names around it.
struct Container {
  std::string root, name;
  explicit Container(py::handle path) {
    py::object bytes = pyhost::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    root.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    const size_t slash = root.rfind('/');
    name = slash == std::string::npos ? root : root.substr(slash + 1);
  }
  std::string journal(size_t i) const { return root + kSuffixes[i]; }
  std::string directory() const {
    const std::string first = journal(0);
    const size_t slash = first.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : first.substr(0, slash);
  }
};

// What an append may rewrite in one carray directory (`rel` below the container, "" or
// ending in "/"): its size metadata and attributes, and the chunk files from the one that
// holds the leftover rows on (the full chunks before it are never written again).
void save_column(const std::string& root, const std::string& rel, Journal& j) {
  for (const char* file : {"meta/sizes", "__attrs__"}) {
    Entry e{kSaved, rel + file, {}, 0};
    if (!read_file(root + "/" + e.rel, e.data)) e.kind = kAbsent;
    j.entries.push_back(std::move(e));
  }
  std::string storage;
  read_file(root + "/" + rel + "meta/storage", storage);
  const long long rows = json_number(j.entries[j.entries.size() - 2].data, "shape");
  const long long chunklen = json_number(storage, "chunklen");
  // An object column keeps one chunk per row; unreadable metadata keeps every chunk.
  const bool objects = storage.find("\"dtype\": \"object\"") != std::string::npos;
  long long from = rows < 0 || chunklen <= 0 ? 0 : objects ? rows : rows / chunklen;
  const std::string data = rel + "data";
  for (long long n = from;; ++n) {
    Entry e{kSaved, data + chunk_name(n), {}, 0};
    if (!read_file(root + "/" + e.rel, e.data)) break;
    j.entries.push_back(std::move(e));
  }
  j.entries.push_back({kChunksFrom, data, {}, static_cast<uint64_t>(from)});
}

Journal append_journal(const Container& c) {
  Journal j{kAppend, c.name, {}};
  if (exists(c.root + "/meta/sizes")) {
    save_column(c.root, "", j);
    return j;
  }
  // A table: its attributes, and each column directory.
  Entry attrs{kSaved, "__attrs__", {}, 0};
  if (!read_file(c.root + "/__attrs__", attrs.data)) attrs.kind = kAbsent;
  j.entries.push_back(std::move(attrs));
  for (const std::string& column : entries(c.root))
    if (exists(c.root + "/" + column + "/meta/sizes")) save_column(c.root, column + "/", j);
  return j;
}

// Puts back what an append changed; run again after a kill in it, it ends the same.
void roll_back(const std::string& root, const Journal& j) {
  std::set<std::string> saved;
  for (const Entry& e : j.entries)
    if (e.kind == kSaved) saved.insert(e.rel);
  // The chunk files it added, from the last one down, so that a kill here leaves a run.
  for (const Entry& e : j.entries) {
    if (e.kind != kChunksFrom) continue;
    long long end = static_cast<long long>(e.from);
    while (exists(root + "/" + e.rel + chunk_name(end))) ++end;
    for (long long n = end - 1; n >= static_cast<long long>(e.from); --n)
      if (!saved.count(e.rel + chunk_name(n))) remove_file(root + "/" + e.rel + chunk_name(n));
  }
  kill_point("rollback", "chunks");
  for (const Entry& e : j.entries) {
    if (e.kind == kAbsent) remove_file(root + "/" + e.rel);
    if (e.kind == kSaved) write_file(root + "/" + e.rel, e.data);
  }
}

// Acts on one journal: an append rolled back, a create undone, a delete completed.
void act_on(const Container& c, const Journal& j) {
  if (j.op == kAppend) roll_back(c.root, j);
  if (j.op == kCreate || j.op == kDelete) remove_tree(c.root);
}

// The journal beside `c` as it stands: 0 none (or not ours), 1 ours (`j` filled when whole).
int read_journal(const Container& c, size_t i, Journal& j, bool& whole) {
  struct stat st;
  const std::string path = c.journal(i);
  if (lstat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxJournal)
    return 0;
  std::string s;
  if (!read_file(path, s)) return 0;
  // Ours: begins as a journal does (a writer killed before its first bytes leaves it empty).
  if (s.compare(0, kMagicLen, kMagic, std::min(s.size(), kMagicLen)) != 0) return 0;
  whole = decode(s, j);
  if (whole && j.name != c.name) return 0;
  return 1;
}

// Run under the symbol's exclusive lock: finishes what any journal beside it says, then
// removes the journal. Only the entries it records are touched; a symbol that happens to
// bear a journal's name is a directory, not a journal, and stays.
void recover(const Container& c) {
  for (size_t i = 0; i < std::size(kSuffixes); ++i) {
    Journal j;
    bool whole = false;
    if (!read_journal(c, i, j, whole)) continue;
    if (whole) act_on(c, j);
    remove_file(c.journal(i));
  }
}

// Whether a journal may wait beside `c` (cheap: no reading).
bool journal_pending(const Container& c) {
  struct stat st;
  for (size_t i = 0; i < std::size(kSuffixes); ++i)
    if (lstat(c.journal(i).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return false;
}

// Writes the journal under the first free name; made unnamed and linked whole where the
// file system can, so that a kill while writing leaves nothing. Returns its path.
std::string write_journal(const Container& c, const Journal& j, const char* op) {
  const std::string bytes = encode(j);
  const size_t half = bytes.size() / 2;
  int fd = pyhost::open_unnamed(c.directory(), 0644);
  if (fd >= 0) {
    try {
      write_all(fd, bytes.data(), half, c.directory());
      kill_point(op, "journal-half");
      write_all(fd, bytes.data() + half, bytes.size() - half, c.directory());
      for (size_t i = 0; i < std::size(kSuffixes); ++i) {
        if (pyhost::link_unnamed(fd, c.journal(i)) == 0) {
          close(fd);
          return c.journal(i);
        }
        if (errno != EEXIST) fail(c.journal(i));
      }
      fail(c.journal(0));
    } catch (const FsError&) {
      close(fd);
      throw;
    }
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(c.directory());
  for (size_t i = 0; i < std::size(kSuffixes); ++i) {
    const std::string path = c.journal(i);
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) fail(path);
    try {
      write_all(fd, bytes.data(), half, path);
      kill_point(op, "journal-half");
      write_all(fd, bytes.data() + half, bytes.size() - half, path);
    } catch (const FsError& e) {
      close(fd);
      unlink(path.c_str());
      throw;
    }
    if (close(fd) < 0) {
      const int err = errno;
      unlink(path.c_str());
      errno = err;
      fail(path);
    }
    return path;
  }
  errno = EEXIST;
  fail(c.journal(0));
}

py::object open_appendable(py::handle bcolz, py::handle path) {
  static const Kw kw{"rootdir", "mode"};
  return pyhost::call_method_kw(bcolz, "open"_id, kw, path, "a"_id);
}

// Runs the library's step `body` under the journal `j` at `journal`: on an error the change
// is undone first (a journal that cannot be acted on stays for the next operation).
template <class F>
py::object journaled(const Container& c, const Journal& j, const std::string& journal, F body) {
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set&) {
    pyhost::quietly([&] {
      without_gil([&] {
        act_on(c, j);
        remove_file(journal);
      });
    });
    throw;
  }
  without_gil([&] { remove_file(journal); });
  return result;
}

}  // namespace

PYHOST_MODULE(qlbcolz, mod) {
  if (const char* point = std::getenv("LUMORA_QLBCOLZ_KILL_AT")) kill_at = point;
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
            // A journal a killed writer left is acted on first, under the exclusive lock.
            if (PyUnicode_Check(rootdir.ptr())) {
              const Container c(rootdir);
              bool pending = false;
              without_gil([&] { pending = journal_pending(c); });
              if (pending)
                pyhost::with(call(lock(), rootdir), [&](py::handle) {
                  without_gil([&] { recover(c); });
                  return py::none();
                });
            }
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
      const Container c(path);
      const Journal j{kCreate, c.name, {}};
      std::string journal;
      without_gil([&] {
        recover(c);
        // An existing entry is the library's to refuse, and not the store's to remove.
        if (!exists(c.root)) journal = write_journal(c, j, "create");
      });
      if (journal.empty()) return pyhost::call_kw(make, kw, data, path);
      kill_point("create", "journaled");
      return journaled(c, j, journal, [&] {
        py::object made = pyhost::call_kw(make, kw, data, path);
        kill_point("create", "made");
        return made;
      });
    });
  });

  cls.method("append", Sig("self, symbol, data"), [lock, bcolz](py::handle self, py::handle symbol, py::handle data) {
    py::object path = call_method(self, "shm_path"_id, symbol);
    return pyhost::with(call(lock(), path), [&](py::handle) {
      const Container c(path);
      Journal j;
      std::string journal;
      without_gil([&] {
        recover(c);
        // No container (through a link too): the library says so, and changes nothing.
        if (!is_directory(c.root, true)) return;
        j = append_journal(c);
        journal = write_journal(c, j, "append");
      });
      auto step = [&] {
        py::object container = open_appendable(bcolz(), path);
        call_method(container, "append"_id, data);
        kill_point("append", "appended");
        call_method(container, "flush"_id);
        kill_point("append", "flushed");
        return container;
      };
      if (journal.empty()) return step();
      kill_point("append", "journaled");
      return journaled(c, j, journal, step);
    });
  });

  cls.method("delete", Sig("self, symbol, force=False"),
             [lock, os, shutil](py::handle self, py::handle symbol, py::handle force) {
               py::object path = call_method(self, "shm_path"_id, symbol);
               return pyhost::with(call(lock(), path), [&](py::handle) -> py::object {
                 const Container c(path);
                 without_gil([&] { recover(c); });
                 if (pyhost::truthy(force) &&
                     !pyhost::truthy(call_method(pyhost::getattr(os(), "path"_id), "exists"_id, path)))
                   return pyhost::borrow(Py_False);
                 // Only a real directory is journaled: the removal refuses anything else whole.
                 std::string journal;
                 without_gil([&] {
                   if (is_directory(c.root, false)) journal = write_journal(c, Journal{kDelete, c.name, {}}, "delete");
                 });
                 kill_point("delete", "journaled");
                 try {
                   call_method(shutil(), "rmtree"_id, path);
                 } catch (py::error_already_set&) {
                   // A removal that fails is reported as it stands; no later operation completes it.
                   if (!journal.empty()) pyhost::quietly([&] { without_gil([&] { remove_file(journal); }); });
                   throw;
                 }
                 kill_point("delete", "removed");
                 if (!journal.empty()) without_gil([&] { remove_file(journal); });
                 return py::none();
               });
             });

  cls.method("list", Sig("self"),
             [os](py::handle self) { return call_method(os(), "listdir"_id, pyhost::getattr(self, "path"_id)); });
  cls.build();
}
