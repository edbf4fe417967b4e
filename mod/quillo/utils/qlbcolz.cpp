// The columnar dataset store: one directory per dataset under the data root, one bcolz
// container per symbol in it, each operation under the file lock beside the container.
#include "pyhost/policy.hpp"

#include <initializer_list>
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
  // The clean-up of a failed creation is no step of the store's own, so it goes to the
  // host's modules directly, never through the names `os` and `shutil` of this module.
  const py::object lexists = pyhost::getattr(pyhost::getattr(pyhost::steal(PyImport_ImportModule("os")), "path"_id), "lexists"_id);
  const py::object rmtree = pyhost::getattr(pyhost::steal(PyImport_ImportModule("shutil")), "rmtree"_id);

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

  cls.method("create", Sig("self, symbol, data"),
             [lock, bcolz, lexists, rmtree](py::handle self, py::handle symbol, py::handle data) {
               py::object path = call_method(self, "shm_path"_id, symbol);
               return pyhost::with(call(lock(), path), [&](py::handle) -> py::object {
                 static const Kw kw{"rootdir"}, quiet{"ignore_errors"};
                 py::object make =
                     pyhost::getattr(bcolz(), pyhost::truthy(pyhost::getattr(self, "single"_id)) ? "carray"_id : "ctable"_id);
                 // A creation that fails must not leave a half-made container behind to block the next.
                 const bool existed = pyhost::truthy(call(lexists, path));
                 try {
                   return pyhost::call_kw(make, kw, data, path);
                 } catch (py::error_already_set&) {
                   pyhost::quietly([&] {
                     if (!existed && pyhost::truthy(call(lexists, path))) pyhost::call_kw(rmtree, quiet, path, Py_True);
                   });
                   throw;
                 }
               });
             });

  cls.method("append", Sig("self, symbol, data"), [lock, bcolz](py::handle self, py::handle symbol, py::handle data) {
    py::object path = call_method(self, "shm_path"_id, symbol);
    return pyhost::with(call(lock(), path), [&](py::handle) {
      static const Kw kw{"rootdir", "mode"};
      py::object container = pyhost::call_method_kw(bcolz(), "open"_id, kw, path, "a"_id);
      call_method(container, "append"_id, data);
      call_method(container, "flush"_id);
      return container;
    });
  });

  cls.method("delete", Sig("self, symbol, force=False"),
             [lock, os, shutil](py::handle self, py::handle symbol, py::handle force) {
               py::object path = call_method(self, "shm_path"_id, symbol);
               return pyhost::with(call(lock(), path), [&](py::handle) -> py::object {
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
