// Client of the platform's SDK HTTP API: logs an account in, keeps its token in the
// file `auth`, trades that token for a cached bearer token, and offers the remote
// operations as attributes of the client.
#include "pyhost/policy.hpp"
#include "pyhost/service.hpp"
#include "mod/quillo/utils/qlrpc_reply.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace py = pybind11;
using pyhost::Sig;
using namespace pyhost::literals;

namespace {

// Remote operations and their time limits in seconds (0: the default of _request).
struct Operation {
  // Suffix of the remote path, which is `api/sdk_` plus this name. It is also the attribute name
  // through which __getattr__ exposes the operation.
  const char* name;
  // Zero leaves `_timeout` out of the entry, so the call falls back to _request's default of 10
  // seconds. For example, get_fundamentals waits up to 60.
  int timeout;
};
const Operation kOperations[] = {
    {"api_usage", 0},  {"instruments", 0}, {"trading_dates", 0}, {"extra_hdf_store", 0},
    {"arsenal_request", 0}, {"data_array", 0}, {"all_api", 30}, {"run_api", 30},
    {"trade_api", 30}, {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
};

// Login and refresh must not hang a session on an unresponsive platform.
constexpr int kLoginTimeout = 30;

// Defaults of the settings this module introduces, for a platform whose settings lack them.
constexpr long long kReplySizeLimit = 1LL << 30;  // REPLY_SIZE_LIMIT: bytes of a reply, received or decompressed
const char kSdkApiHost[] = "sdk.lumora.example";  // SDK_API_HOST: host of the built-in endpoint

}  // namespace

// Builds the module at import: it brings in the Python modules it needs as globals, defines
// APIClient on top of the guarded HTTP helpers and the reply decoder, and leaves one shared
// instance as `ql_api`.
PYHOST_MODULE(qlrpc, mod) {
  py::module_ m = mod.module();
  for (const char* name : {"os", "zlib", "base64", "pickle", "msgpack", "requests", "io"}) mod.import(name);
  mod.from_import("functools", {"partial"});
  mod.from_import("cachetools.func", {"ttl_cache"});
  mod.from_import("lumora", {"__version__"});
  mod.from_import("lumora.mod.quillo", {"setting"});
  mod.from_import("lumora.utils.exception", {"APIException"});

  const pyhost::Global os = mod.global("os"), zlib = mod.global("zlib"), base64 = mod.global("base64"),
                       pickle = mod.global("pickle"), msgpack = mod.global("msgpack"),
                       requests = mod.global("requests"), partial = mod.global("partial"),
                       version = mod.global("__version__"), setting = mod.global("setting"),
                       APIException = mod.global("APIException");

  // Every exchange stays with the origin of the base address and reads at most the reply limit.
  const pyhost::HttpGuard http(mod, "_keep_origin", setting, [APIException] { return APIException(); },
                               {"platform reply", "REPLY_SIZE_LIMIT", "LUMORA_REPLY_SIZE_LIMIT", kReplySizeLimit});

  // Decompresses a reply body up to the limit setting; a larger one is refused.
  static const pyhost::Format too_large(
      "platform reply refused: it decompresses to more than {} bytes (REPLY_SIZE_LIMIT, set by "
      "LUMORA_REPLY_SIZE_LIMIT)");
  // Asks decompressobj for at most limit+1 bytes, so an oversized body is detected without
  // inflating it all. With a limit of 1024, up to 1025 bytes come out, and 1025 means refusal. A
  // stream that stops before its end (eof false) is refused with zlib's own error class.
  auto decompress = [zlib, http, APIException](py::handle data) {
    py::object limit = http.limit();
    const long long n = PyLong_AsLongLong(limit.ptr());
    // PyLong_AsLongLong returns -1 both for a real -1 and on failure; only a pending error tells
    // them apart.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object d = pyhost::call_method(zlib(), "decompressobj"_id);
    py::object room = pyhost::steal(PyLong_FromLongLong(n + 1));
    py::object out = pyhost::call_method(d, "decompress"_id, data, room);
    if (PyObject_Length(out.ptr()) > n) pyhost::raise(APIException(), too_large(limit));
    if (!pyhost::truthy(pyhost::getattr(d, "eof"_id)))
      pyhost::raise(pyhost::getattr(zlib(), "error"_id), "Error -5 while decompressing data: incomplete or truncated stream");
    return out;
  };

  // Decoder state for this interpreter (error class, node type, library caches), shared by
  // _handle_response and _decode_pickle.
  const py::object reply_state = qlrpc_reply::make_state();

  auto read_text = [open = mod.global("open")](py::handle path) { return pyhost::read_text(open(), path); };

  // One login or refresh exchange; the reply is read as JSON whatever its status.
  const py::object login_timeout = py::int_(kLoginTimeout);
  // Posts passport and action as JSON to the `login` path with the 30-second limit. stream=True
  // plus the guard's hooks lets http.read bound what is received. login calls it with 'login' and
  // _get_token with 'refresh'.
  auto post_login = [requests, login_timeout, http](py::handle self, py::handle passport, py::handle action) {
    py::dict body;
    pyhost::setitem(body, "passport"_id, passport);
    pyhost::setitem(body, "action"_id, action);
    static const pyhost::Kw kw{"json", "timeout", "stream", "hooks"};
    py::object url = pyhost::call_method(self, "_compose_url"_id, "login"_id);
    py::object reply =
        pyhost::call_method_kw(requests(), "post"_id, kw, url, body, login_timeout, Py_True, http.hooks());
    py::object got = http.read(reply);
    return http.json(reply, got);
  };

  // Writes data['notice'] to the notice file with mode 0600 when present; a missing or None notice
  // leaves the file untouched.
  auto store_notice = [](py::handle self, py::handle data) {
    py::object notice = pyhost::call_method(data, "get"_id, "notice"_id);
    if (!notice.is_none()) pyhost::replace_file(pyhost::getattr(self, "_notice_file"_id), notice, 0600);
  };

  const py::object two_hundred = py::int_(200);
  // Uses Python equality, so any value comparing equal to 200 passes; a comparison that raises
  // propagates.
  auto equals_200 = [two_hundred](py::handle o) {
    const int r = PyObject_RichCompareBool(o.ptr(), two_hundred.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  // A reply lacking 'meta' or 'code' raises from the lookup itself rather than failing the
  // comparison.
  auto meta_code = [](py::handle reply) { return pyhost::getitem(pyhost::getitem(reply, "meta"_id), "code"_id); };

  // ---- APIClient
  pyhost::ClassBuilder cls(mod, "APIClient");
  // Read once when the module loads. The environment variable, if set, overrides the address built
  // from the SDK_API_HOST setting or the built-in host. Every client without its own base_url
  // shares this class-level value.
  py::object base_url = pyhost::call_method(pyhost::getattr(os(), "environ"_id), "get"_id, "LUMORA_URL"_id);
  static const pyhost::Format default_url("https://{}/sdk/");
  if (base_url.is_none())
    base_url = default_url(pyhost::setting_or(setting(), "SDK_API_HOST"_id, pyhost::intern(kSdkApiHost)));
  cls.set("base_url", base_url);

  // Each operation becomes the keywords _request takes; for example all_api gives {'_method':
  // 'POST', '_path': 'api/sdk_all_api', '_timeout': 30}.
  py::dict request_methods;
  for (const Operation& op : kOperations) {
    py::dict entry;
    entry["_method"] = "POST";
    entry["_path"] = py::str("api/sdk_") + py::str(op.name);
    if (op.timeout) entry["_timeout"] = op.timeout;
    request_methods[op.name] = entry;
  }
  cls.set("request_methods", request_methods);

  // A falsy base_url (None or '') keeps the class default. The refresh token is read from `auth`
  // under ROOT_PATH when that file exists, and otherwise stays None, so _get_token refuses until
  // login.
  cls.method("__init__", Sig("self, encoding='utf-8', base_url=None"),
             [os, setting, read_text](py::handle self, py::handle encoding, py::handle url) {
               pyhost::setattr(self, "encoding"_id, encoding);
               pyhost::setattr(self, "base_url"_id, pyhost::truthy(url) ? pyhost::borrow(url.ptr())
                                                                        : pyhost::getattr(self, "base_url"_id));
               py::object path = pyhost::getattr(os(), "path"_id);
               py::object token_file =
                   pyhost::call_method(path, "join"_id, pyhost::getattr(setting(), "ROOT_PATH"_id), "auth"_id);
               pyhost::setattr(self, "_token_file"_id, token_file);
               pyhost::setattr(self, "_refresh_token"_id,
                               pyhost::truthy(pyhost::call_method(path, "exists"_id, token_file))
                                   ? read_text(token_file)
                                   : py::none());
               pyhost::setattr(self, "_notice_file"_id,
                               pyhost::call_method(path, "join"_id, pyhost::getattr(setting(), "ROOT_PATH"_id),
                                                   "notice"_id));
             });

  // Trades the held token for a new one through a 'refresh' exchange. The new token replaces
  // _refresh_token and is what _request sends as the bearer. It raises APIException when no token
  // is held or the code is not 200. Unlike login, it does not rewrite the token file.
  py::object get_token = mod.function(
      "_get_token", cls.qualname() + "._get_token", Sig("self"),
      [APIException, post_login, store_notice, equals_200, meta_code](py::handle self) -> py::object {
        py::object held = pyhost::getattr(self, "_refresh_token"_id);
        if (held.is_none()) pyhost::raise(APIException(), "账号未登录, 请先登录!");
        py::object reply = post_login(self, held, "refresh"_id);
        if (!equals_200(meta_code(reply))) pyhost::raise(APIException(), "账号认证失败, 请重新登录!");
        py::object data = pyhost::getitem(reply, "data"_id);
        pyhost::setattr(self, "_refresh_token"_id, pyhost::getitem(data, "token"_id));
        store_notice(self, data);
        return pyhost::getattr(self, "_refresh_token"_id);
      });
  // One bearer token for the whole process, refreshed at most every two hours.
  static const pyhost::Kw cache_kw{"maxsize", "ttl"};
  // ttl_cache with maxsize 1 and ttl 7200 keeps one result for two hours. Its key includes self,
  // so a call on another client evicts the first client's entry.
  py::object cache = pyhost::call_kw(mod.global("ttl_cache")(), cache_kw, py::int_(1), py::int_(7200));
  // Set on the class, so logout's cache_clear empties the one cache all instances share.
  cls.set("_get_token", pyhost::call(cache, get_token));

  // The passport is base64 text of a pickled (username, password) tuple. On code 200 the token is
  // kept, saved to the token file with mode 0600, and True is returned. Otherwise the APIException
  // carries data if truthy, else meta.message.
  cls.method("login", Sig("self, username, password"),
             [pickle, base64, APIException, post_login, store_notice, equals_200, meta_code](
                 py::handle self, py::handle username, py::handle password) -> py::object {
               py::object pair = pyhost::steal(PyTuple_Pack(2, username.ptr(), password.ptr()));
               py::object packed = pyhost::call_method(pickle(), "dumps"_id, pair);
               py::object passport = pyhost::call_method(pyhost::call_method(base64(), "b64encode"_id, packed), "decode"_id);
               py::object reply = post_login(self, passport, "login"_id);
               // Read before the code check, so a reply without 'data' raises KeyError even when
               // the login failed.
               py::object data = pyhost::getitem(reply, "data"_id);
               if (equals_200(meta_code(reply))) {
                 pyhost::setattr(self, "_refresh_token"_id, pyhost::getitem(data, "token"_id));
                 pyhost::replace_file(pyhost::getattr(self, "_token_file"_id), pyhost::getattr(self, "_refresh_token"_id),
                                      0600);
                 store_notice(self, data);
                 return py::bool_(true);
               }
               pyhost::raise(APIException(), pyhost::truthy(data)
                                                 ? data
                                                 : pyhost::getitem(pyhost::getitem(reply, "meta"_id), "message"_id));
             });

  // Clears the shared token cache first, so no cached bearer outlives the logout. Returns False
  // when no token file exists, None after removing it.
  cls.method("logout", Sig("self"), [os](py::handle self) -> py::object {
    pyhost::call_method(pyhost::getattr(self, "_get_token"_id), "cache_clear"_id);
    pyhost::setattr(self, "_refresh_token"_id, Py_None);
    py::object token_file = pyhost::getattr(self, "_token_file"_id);
    if (!pyhost::truthy(pyhost::call_method(pyhost::getattr(os(), "path"_id), "exists"_id, token_file)))
      return py::bool_(false);
    pyhost::call_method(os(), "remove"_id, token_file);
    return py::none();
  });

  // Plain concatenation: base_url must end with '/' for paths such as 'login' to join correctly,
  // and the default address does.
  cls.method("_compose_url", Sig("self, path"), [](py::handle self, py::handle path) {
    return pyhost::steal(PyNumber_Add(pyhost::getattr(self, "base_url"_id).ptr(), path.ptr()));
  });

  // A non-200 status raises with the body decoded as text. Otherwise the outer pickle, decoded in
  // its restricted outer mode, yields compressed bytes. Their decompressed form is either another
  // pickle or MessagePack.
  cls.method("_handle_response", Sig("self, response"),
             [msgpack, APIException, decompress, equals_200, reply_state](py::handle self, py::handle response) -> py::object {
               py::object content = pyhost::getattr(response, "content"_id);
               if (!equals_200(pyhost::getattr(response, "status_code"_id)))
                 pyhost::raise(APIException(), pyhost::call_method(content, "decode"_id, pyhost::getattr(self, "encoding"_id)));
               py::object raw = decompress(qlrpc_reply::decode(reply_state, content, true));
               // A pickle of protocol 2 or later opens with 0x80, which MessagePack reads as an
               // empty map with bytes after it: unpackb raises for it, after copying those bytes.
               if (PyBytes_CheckExact(raw.ptr()) && PyBytes_GET_SIZE(raw.ptr()) > 1 &&
                   static_cast<unsigned char>(PyBytes_AS_STRING(raw.ptr())[0]) == 0x80)
                 return qlrpc_reply::decode(reply_state, raw, false);
               static const pyhost::Kw kw{"raw"};
               // Slot 0 stays null so PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use it;
               // raw=False returns MessagePack strings as str.
               PyObject* argv[] = {nullptr, raw.ptr(), Py_False};
               py::object unpackb = pyhost::getattr(msgpack(), "unpackb"_id);
               PyObject* value = PyObject_Vectorcall(unpackb.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.names());
               if (value) return pyhost::steal(value);
               // Only Exception subclasses fall back to the pickle decoder; KeyboardInterrupt and
               // the like propagate unchanged.
               if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
               PyErr_Clear();
               return qlrpc_reply::decode(reply_state, raw, false);
             });

  // Headers from _headers are merged last, so they can override serialize-type, the version header
  // or Authorization.
  cls.method(
      "_request", Sig("self, _method='POST', _path='', _headers=?, _timeout=10, _timeout_retry=1, **kwargs", {py::dict()}),
      [requests, pickle, version, http](py::handle self, py::handle method_name, py::handle path, py::handle extra,
                                  py::handle timeout, py::handle retry_count, py::handle kwargs) -> py::object {
        py::object url = pyhost::call_method(self, "_compose_url"_id, path);
        static const pyhost::Format bearer("Bearer {}");
        py::dict headers;
        pyhost::setitem(headers, "serialize-type"_id, "0"_id);
        pyhost::setitem(headers, "x-consumer-sdk-version"_id, version());
        // Goes through the cached _get_token, so a request after the two-hour expiry first makes a
        // refresh exchange.
        pyhost::setitem(headers, "Authorization"_id, bearer(pyhost::call_method(self, "_get_token"_id)));
        pyhost::call_method(headers, "update"_id, extra);
        // The operation's keyword arguments travel pickled in the request body.
        py::object body = pyhost::call_method(pickle(), "dumps"_id, kwargs);
        py::object method = pyhost::call_method(method_name, "upper"_id);
        static const pyhost::Kw kw{"headers", "timeout", "data", "stream", "hooks"};
        py::object send_fn = pyhost::getattr(requests(), "request"_id);
        py::object hooks = http.hooks();
        auto send = [&]() -> PyObject* {
          PyObject* argv[] = {nullptr, method.ptr(), url.ptr(), headers.ptr(), timeout.ptr(), body.ptr(), Py_True,
                              hooks.ptr()};
          // Two positional arguments (method, url); the remaining five bind to headers, timeout,
          // data, stream and hooks through kw's names, in that order.
          return PyObject_Vectorcall(send_fn.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.names());
        };
        const py::object read_timeout =
            pyhost::getattr(pyhost::getattr(requests(), "exceptions"_id), "ReadTimeout"_id);
        // _timeout_retry counts attempts whose ReadTimeout is swallowed. Once they run out, one
        // final send is made whose errors propagate. With retry 1, a timeout drops it to 0, and
        // then the last send raises. Any other error propagates at once.
        py::object retry = pyhost::borrow(retry_count.ptr());
        const py::int_ zero(0), one(1);
        for (;;) {
          const int more = PyObject_RichCompareBool(retry.ptr(), zero.ptr(), Py_GT);
          if (more < 0) throw py::error_already_set();
          if (!more) break;
          PyObject* response = send();
          if (!response) {
            if (!PyErr_ExceptionMatches(read_timeout.ptr())) throw py::error_already_set();
            PyErr_Clear();
            retry = pyhost::steal(PyNumber_Subtract(retry.ptr(), one.ptr()));
            continue;
          }
          py::object held = pyhost::steal(response);
          // Reads the streamed body under the size limit before _handle_response touches its
          // content.
          http.read(held);
          return pyhost::call_method(self, "_handle_response"_id, held);
        }
        py::object response = pyhost::steal(send());
        http.read(response);
        return pyhost::call_method(self, "_handle_response"_id, response);
      });

  // Runs only for names normal lookup misses. It looks the name up in request_methods, taking the
  // fast path for an exact dict, where only KeyError means absent. It returns _request bound with
  // the entry's settings. An unknown name raises APIException, not AttributeError.
  cls.method("__getattr__", Sig("self, func"), [APIException, partial](py::handle self, py::handle func) -> py::object {
    py::object methods = pyhost::getattr(self, "request_methods"_id);
    PyObject* entry;
    py::object held;
    if (PyDict_CheckExact(methods.ptr())) {
      // Borrowed reference; in the other branch `held` owns the result of PyObject_GetItem until
      // the call below finishes.
      entry = PyDict_GetItemWithError(methods.ptr(), func.ptr());
      if (!entry && PyErr_Occurred()) throw py::error_already_set();
    } else {
      entry = PyObject_GetItem(methods.ptr(), func.ptr());
      if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
      }
      held = py::reinterpret_steal<py::object>(entry);
    }
    if (!entry) pyhost::raise(APIException(), pyhost::percent("该方法(%s)暂不支持."_id, func));
    py::object request = pyhost::getattr(self, "_request"_id);
    return pyhost::call_forward(partial(), pyhost::steal(PyTuple_Pack(1, request.ptr())), entry);
  });
  py::object APIClient = cls.build();

  // The decoder's stated bounds, for the tools that hold it to them.
  pyhost::setattr(m, "_REPLY_TIME_BOUND"_id, py::make_tuple(qlrpc_reply::kTimeAllowance, qlrpc_reply::kTimePerByte));
  // Exposes the decoder's nesting limit alongside its time bound, as plain module attributes.
  pyhost::setattr(m, "_REPLY_MAX_NESTING"_id, py::int_(qlrpc_reply::kMaxNesting));
  // The reply decoder by itself (what _handle_response runs on each pickled layer).
  pyhost::setattr(m, "_decode_pickle"_id,
                  mod.function("_decode_pickle", "_decode_pickle", Sig("data, outer=False"),
                               [reply_state](py::handle data, py::handle outer) {
                                 // outer=True restricts the decoder to the outer layer's
                                 // byte-string form.
                                 return qlrpc_reply::decode(reply_state, data, pyhost::truthy(outer));
                               }));

  // One client built at import with the default encoding and address; its token is whatever the
  // auth file holds at that moment.
  pyhost::setattr(m, "ql_api"_id, pyhost::call(APIClient));
}
