// Client of the platform's SDK HTTP API: logs an account in, keeps its token in the
// file `auth`, trades that token for a cached bearer token, and offers the remote
// operations as attributes of the client.
#include "pyhost/policy.hpp"

namespace py = pybind11;
using pyhost::Args;
using pyhost::Sig;

namespace {

// Remote operations and their time limits in seconds (0: the default of _request).
struct Operation {
  const char* name;
  int timeout;
};
const Operation kOperations[] = {
    {"api_usage", 0},  {"instruments", 0}, {"trading_dates", 0}, {"extra_hdf_store", 0},
    {"arsenal_request", 0}, {"data_array", 0}, {"all_api", 30}, {"run_api", 30},
    {"trade_api", 30}, {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
};

// Login and refresh must not hang a session on an unresponsive platform.
constexpr int kLoginTimeout = 30;

// What a pickled data reply may name. Plain data, and the numpy and pandas types a
// data API hands back; none of them can reach the file system or run code. The module
// paths of older numpy and pandas releases are kept so that their replies still load.
const char* const kDataGlobals[][2] = {
    {"builtins", "set"}, {"builtins", "frozenset"}, {"builtins", "complex"},
    {"builtins", "bytearray"}, {"builtins", "slice"}, {"builtins", "range"},
    {"__builtin__", "set"}, {"__builtin__", "frozenset"}, {"__builtin__", "complex"},
    {"__builtin__", "bytearray"}, {"__builtin__", "slice"}, {"_codecs", "encode"},
    {"collections", "OrderedDict"}, {"copyreg", "_reconstructor"}, {"copy_reg", "_reconstructor"},
    {"datetime", "date"}, {"datetime", "datetime"}, {"datetime", "time"}, {"datetime", "timedelta"},
    {"datetime", "timezone"}, {"decimal", "Decimal"},
    {"numpy", "dtype"}, {"numpy", "ndarray"},
    {"numpy._core.multiarray", "_reconstruct"}, {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"}, {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"}, {"numpy.core.numeric", "_frombuffer"},
    {"pandas", "DataFrame"}, {"pandas", "Series"}, {"pandas", "Index"}, {"pandas", "RangeIndex"},
    {"pandas", "DatetimeIndex"}, {"pandas", "TimedeltaIndex"}, {"pandas", "PeriodIndex"},
    {"pandas", "MultiIndex"}, {"pandas", "CategoricalIndex"}, {"pandas", "Categorical"},
    {"pandas", "CategoricalDtype"}, {"pandas", "PeriodDtype"}, {"pandas", "StringDtype"},
    {"pandas", "DatetimeTZDtype"}, {"pandas", "Timestamp"}, {"pandas", "Timedelta"},
    {"pandas", "NaT"}, {"pandas", "NA"},
    {"pandas.arrays", "DatetimeArray"}, {"pandas.arrays", "TimedeltaArray"},
    {"pandas.arrays", "PeriodArray"}, {"pandas.arrays", "StringArray"},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    {"pandas._libs.internals", "_unpickle_block"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle"},
    {"pandas._libs.tslibs.offsets", "Day"}, {"pandas._libs.tslibs.offsets", "Hour"},
    {"pandas._libs.tslibs.offsets", "Minute"}, {"pandas._libs.tslibs.offsets", "Second"},
    {"pandas._libs.tslibs.offsets", "BusinessDay"}, {"pandas._libs.tslibs.offsets", "MonthEnd"},
    {"pandas.core.frame", "DataFrame"}, {"pandas.core.series", "Series"},
    {"pandas.core.indexes.base", "Index"}, {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.range", "RangeIndex"}, {"pandas.core.indexes.multi", "MultiIndex"},
    {"pandas.core.indexes.datetimes", "DatetimeIndex"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas.core.internals.managers", "SingleBlockManager"},
    {"pandas.core.internals.blocks", "new_block"},
    {"pandas.core.arrays.datetimes", "DatetimeArray"},
};

py::object allow_list(const char* const (*pairs)[2], size_t n) {
  py::set out;
  for (size_t i = 0; i < n; ++i) out.add(py::make_tuple(py::str(pairs[i][0]), py::str(pairs[i][1])));
  return py::reinterpret_steal<py::object>(PyFrozenSet_New(out.ptr()));
}

bool is_true(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals_200(py::handle o) {
  const int r = PyObject_RichCompareBool(o.ptr(), py::int_(200).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

PYHOST_MODULE(qlrpc, mod) {
  py::module_ m = mod.module();
  for (const char* name : {"os", "zlib", "base64", "pickle", "msgpack", "requests", "io"})
    mod.import(name);
  mod.from_import("functools", {"partial"});
  mod.from_import("cachetools.func", {"ttl_cache"});
  mod.from_import("lumora", {"__version__"});
  mod.from_import("lumora.mod.quillo", {"setting"});
  mod.from_import("lumora.utils.exception", {"APIException"});

  const pyhost::Global os = mod.global("os"), zlib = mod.global("zlib"), base64 = mod.global("base64"),
                       pickle = mod.global("pickle"), msgpack = mod.global("msgpack"),
                       requests = mod.global("requests"), io = mod.global("io"),
                       partial = mod.global("partial"),
                       version = mod.global("__version__"), setting = mod.global("setting"),
                       APIException = mod.global("APIException"), open = mod.global("open");

  // ---- Replies come from the network: unpickle them against an allow-list of globals.
  pyhost::ClassBuilder data_unpickler(mod, "_DataUnpickler", py::make_tuple(pickle().attr("Unpickler")));
  data_unpickler.doc("Unpickles a data reply; refuses every global outside `allowed`.");
  data_unpickler.attr("allowed", allow_list(kDataGlobals, std::size(kDataGlobals)));
  data_unpickler.method("find_class", Sig("self, module, name"), [pickle](const Args& a) -> py::object {
    if (a[0].attr("allowed").contains(py::make_tuple(a[1], a[2])))
      return pickle().attr("Unpickler").attr("find_class")(a[0], a[1], a[2]);
    pyhost::raise(pickle().attr("UnpicklingError"),
                  py::str("global '{}.{}' is forbidden in a platform reply").format(a[1], a[2]));
  });
  py::object DataUnpickler = data_unpickler.build();
  // The outer layer of a reply holds one byte string, which names no global but
  // `_codecs.encode` (how an old pickle protocol writes one); anything else that unpickles
  // there meets zlib's own error.
  static const char* const kBytesGlobals[][2] = {{"_codecs", "encode"}};
  pyhost::ClassBuilder bytes_unpickler(mod, "_BytesUnpickler", py::make_tuple(DataUnpickler));
  bytes_unpickler.doc("Unpickles the outer layer of a reply, which holds one byte string.");
  bytes_unpickler.attr("allowed", allow_list(kBytesGlobals, std::size(kBytesGlobals)));
  py::object BytesUnpickler = bytes_unpickler.build();

  auto loads = [io](py::handle unpickler, py::handle data) {
    return unpickler(io().attr("BytesIO")(data)).attr("load")();
  };

  auto read_text = [open](py::handle path) {
    py::object f = open()(path);
    py::object text;
    try {
      text = f.attr("read")();
    } catch (py::error_already_set&) {
      pyhost::quietly([&] { f.attr("close")(); });
      throw;
    }
    f.attr("close")();
    return text;
  };

  // One login or refresh exchange; the reply is read as JSON whatever its status.
  auto post_login = [requests](py::handle self, py::handle passport, const char* action) {
    py::dict body;
    body["passport"] = passport;
    body["action"] = action;
    py::object reply = requests().attr("post")(self.attr("_compose_url")("login"), py::arg("json") = body,
                                               py::arg("timeout") = kLoginTimeout);
    return reply.attr("json")();
  };

  auto store_notice = [](py::handle self, py::handle data) {
    py::object notice = data.attr("get")("notice");
    if (!notice.is_none()) pyhost::replace_file(self.attr("_notice_file"), notice, 0600);
  };

  // ---- APIClient
  pyhost::ClassBuilder cls(mod, "APIClient");
  py::object base_url = os().attr("environ").attr("get")("LUMORA_URL");
  if (base_url.is_none()) base_url = py::str("https://{}/sdk/").format(setting().attr("SDK_API_HOST"));
  cls.attr("base_url", base_url);

  py::dict request_methods;
  for (const Operation& op : kOperations) {
    py::dict entry;
    entry["_method"] = "POST";
    entry["_path"] = py::str("api/sdk_") + py::str(op.name);
    if (op.timeout) entry["_timeout"] = op.timeout;
    request_methods[op.name] = entry;
  }
  cls.attr("request_methods", request_methods);

  cls.method("__init__", Sig("self, encoding='utf-8', base_url=None"), [os, setting, read_text](const Args& a) {
    py::handle self = a[0];
    self.attr("encoding") = a[1];
    self.attr("base_url") = is_true(a[2]) ? py::reinterpret_borrow<py::object>(a[2]) : self.attr("base_url");
    py::object join = os().attr("path").attr("join");
    py::object token_file = join(setting().attr("ROOT_PATH"), "auth");
    self.attr("_token_file") = token_file;
    self.attr("_refresh_token") =
        is_true(os().attr("path").attr("exists")(token_file)) ? read_text(token_file) : py::none();
    self.attr("_notice_file") = join(setting().attr("ROOT_PATH"), "notice");
    return py::none();
  });

  py::object get_token = mod.function(
      "_get_token", cls.qualname() + "._get_token", Sig("self"),
      [APIException, post_login, store_notice](const Args& a) -> py::object {
        py::handle self = a[0];
        py::object held = self.attr("_refresh_token");
        if (held.is_none()) pyhost::raise(APIException(), "账号未登录, 请先登录!");
        py::object reply = post_login(self, held, "refresh");
        if (!equals_200(reply["meta"]["code"])) pyhost::raise(APIException(), "账号认证失败, 请重新登录!");
        py::object data = reply["data"];
        self.attr("_refresh_token") = data["token"];
        store_notice(self, data);
        return self.attr("_refresh_token");
      });
  // One bearer token for the whole process, refreshed at most every two hours.
  py::object ttl_cache = m.attr("ttl_cache");
  cls.attr("_get_token", ttl_cache(py::arg("maxsize") = 1, py::arg("ttl") = 7200)(get_token));

  cls.method("login", Sig("self, username, password"),
             [pickle, base64, APIException, post_login, store_notice](const Args& a) -> py::object {
               py::handle self = a[0];
               py::object pair = py::make_tuple(a[1], a[2]);
               py::object passport = base64().attr("b64encode")(pickle().attr("dumps")(pair)).attr("decode")();
               py::object reply = post_login(self, passport, "login");
               if (equals_200(reply["meta"]["code"])) {
                 py::object data = reply["data"];
                 self.attr("_refresh_token") = data["token"];
                 pyhost::replace_file(self.attr("_token_file"), self.attr("_refresh_token"), 0600);
                 store_notice(self, data);
                 return py::bool_(true);
               }
               py::object data = reply["data"];
               pyhost::raise(APIException(), is_true(data) ? data : py::object(reply["meta"]["message"]));
             });

  cls.method("logout", Sig("self"), [os](const Args& a) -> py::object {
    py::handle self = a[0];
    self.attr("_get_token").attr("cache_clear")();
    self.attr("_refresh_token") = py::none();
    py::object token_file = self.attr("_token_file");
    if (!is_true(os().attr("path").attr("exists")(token_file))) return py::bool_(false);
    os().attr("remove")(token_file);
    return py::none();
  });

  cls.method("_compose_url", Sig("self, path"), [](const Args& a) -> py::object {
    return py::object(a[0].attr("base_url")) + py::reinterpret_borrow<py::object>(a[1]);
  });

  cls.method("_handle_response", Sig("self, response"),
             [zlib, msgpack, APIException, loads, DataUnpickler, BytesUnpickler](const Args& a) -> py::object {
               py::handle self = a[0], response = a[1];
               py::object content = response.attr("content");
               if (!equals_200(response.attr("status_code")))
                 pyhost::raise(APIException(), content.attr("decode")(self.attr("encoding")));
               py::object raw = zlib().attr("decompress")(loads(BytesUnpickler, content));
               try {
                 return msgpack().attr("unpackb")(raw, py::arg("raw") = false);
               } catch (py::error_already_set& e) {
                 if (!e.matches(PyExc_Exception)) throw;
               }
               return loads(DataUnpickler, raw);
             });

  cls.method("_request", Sig("self, _method='POST', _path='', _headers=?, _timeout=10, _timeout_retry=1, **kwargs",
                             {py::dict()}),
             [requests, pickle, version](const Args& a) -> py::object {
               py::handle self = a[0];
               py::object url = self.attr("_compose_url")(a[2]);
               py::dict headers;
               headers["serialize-type"] = "0";
               headers["x-consumer-sdk-version"] = version();
               headers["Authorization"] = py::str("Bearer {}").format(self.attr("_get_token")());
               headers.attr("update")(a[3]);
               py::object body = pickle().attr("dumps")(a[6]);
               py::object method = a[1].attr("upper")();
               auto send = [&] {
                 return requests().attr("request")(method, url, py::arg("headers") = headers,
                                                   py::arg("timeout") = a[4], py::arg("data") = body);
               };
               py::object retry = py::reinterpret_borrow<py::object>(a[5]);
               const py::int_ zero(0), one(1);
               for (;;) {
                 const int more = PyObject_RichCompareBool(retry.ptr(), zero.ptr(), Py_GT);
                 if (more < 0) throw py::error_already_set();
                 if (!more) break;
                 py::object response;
                 try {
                   response = send();
                 } catch (py::error_already_set& e) {
                   if (!e.matches(requests().attr("exceptions").attr("ReadTimeout"))) throw;
                   retry = retry - one;
                   continue;
                 }
                 return self.attr("_handle_response")(response);
               }
               return self.attr("_handle_response")(send());
             });

  cls.method("__getattr__", Sig("self, func"), [APIException, partial](const Args& a) -> py::object {
    py::handle self = a[0], func = a[1];
    py::object entry;
    try {
      entry = self.attr("request_methods")[func];
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
      pyhost::raise(APIException(), pyhost::percent(py::str("该方法(%s)暂不支持."), func));
    }
    return partial()(self.attr("_request"), **py::dict(entry));
  });
  py::object APIClient = cls.build();

  m.attr("ql_api") = APIClient();
}
