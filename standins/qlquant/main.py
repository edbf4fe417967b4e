"""Stand-in for the engine's entry `main.run(config, source_code=...)`.

Runs a strategy text over the range `base.start_date`..`base.end_date` at
`base.frequency` ("1m" or "1d"). The strategy defines `init(context)` and
`handle_bar(context, bar_dict)` (optionally `before_trading(context)` and
`after_trading(context)`) and trades with `order_shares`, `order_value`,
`order_target_value`; `plot(name, value)` records a value, `logger` is the user log.

Persistence, when `mod.realtime.persist_path` names the strategy directory:
- `base.resume_mode` true: the states "portfolio", "broker" and "context" (the strategy's
  JSON-ready context attributes) stored there are loaded first; `init` then runs only when
  nothing was loaded or `extra.force_run_init_when_pt_resume` is true;
- `base.persist` true: the states are stored at a normal exit ("on_normal_exit") or after
  every bar as well ("real_time"), through DiskPersistProvider;
- the run's trades are appended to `trade_logs` there, one JSON object per line with `dt`,
  at the moments the states are stored (so the log and the states always agree), or at a
  normal exit when `base.persist` is false.
The strategy text is compiled under the file name "<strategy NAME>" (NAME: the last part of
the persist path, else "strategy") and its lines are registered with `linecache`, so a
traceback of a failing strategy shows the strategy's own lines. The interpreter's own printer
of an uncaught exception reads lines from files only, so the exception of a failing strategy
also carries the strategy's failing line as a note.
A failing run stores nothing and the exception reaches the caller. The environment stays
the process-wide instance after the run; callers discard it with Environment.del_instance().
"""
import json
import linecache
import os

from qlquant.environment import Environment
from qlquant.event_source import BarEventSource
from qlquant.events import EVENT, Event
from qlquant.mod import ModHandler
from qlquant.model.bar import BarMap
from qlquant.utils import dates
from qlquant.utils.disk_persist_provider import DiskPersistProvider
from qlquant.utils.config import RunConfig
from qlquant.utils.logger import basic_system_log, user_log, user_system_log

PERSIST_MODES = ("on_normal_exit", "real_time")
FREQUENCIES = ("1m", "1d")
_CONTEXT_OWN = frozenset(("portfolio", "now"))


class StrategyContext(object):
    """The `context` of a strategy: `portfolio`, `now`, and whatever the strategy sets."""

    def __init__(self, env):
        object.__setattr__(self, "_env", env)

    @property
    def portfolio(self):
        return self._env.portfolio

    @property
    def now(self):
        return self._env.calendar_dt

    def get_state(self):
        out = {}
        for k, v in vars(self).items():
            if k.startswith("_"):
                continue
            try:
                json.dumps(v, allow_nan=False)
            except (TypeError, ValueError):
                user_system_log.warn("context.%s is not JSON-ready and is not persisted", k)
                continue
            out[k] = v
        return out

    def set_state(self, state):
        for k, v in state.items():
            if k not in _CONTEXT_OWN:
                setattr(self, k, v)


def _strategy_api(env):
    def order_shares(order_book_id, amount):
        lot = _lot(env, order_book_id)
        if amount > 0:
            amount = int(amount) // lot * lot
        amount = int(amount)
        if amount == 0:
            user_system_log.warn("order of %s for 0 shares is ignored", order_book_id)
            return None
        return env.broker.submit_order(order_book_id, amount)

    def order_value(order_book_id, cash_amount):
        price = env.bar_dict[order_book_id].close
        return order_shares(order_book_id, int(cash_amount / price))

    def order_target_value(order_book_id, target):
        pos = env.portfolio.positions.get(order_book_id)
        held = pos.quantity if pos is not None else 0
        price = env.bar_dict[order_book_id].close
        return order_shares(order_book_id, int(target / price) - held)

    def plot(name, value):
        env.record_dict[name] = value

    return {"__name__": "__strategy__", "order_shares": order_shares, "order_value": order_value,
            "order_target_value": order_target_value, "plot": plot, "logger": user_log}


def _lot(env, order_book_id):
    instrument = env.data_proxy.instruments(order_book_id)
    if instrument is None:
        raise ValueError("unknown instrument %r" % (order_book_id,))
    return instrument.round_lot


def _persist_path(config):
    realtime = (config.get("mod") or {}).get("realtime") or {}
    return realtime.get("persist_path")


def _append_trade_logs(path, trades):
    if not trades:
        return
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "trade_logs"), "a", encoding="utf-8") as f:
        for t in trades:
            f.write(json.dumps(t, ensure_ascii=False) + "\n")
        f.flush()
        os.fsync(f.fileno())
    del trades[:]


def _compile_strategy(source_code, config):
    """The strategy's code, under a file name that names it; its lines go to `linecache`
    (replacing those of an earlier text of the same name) for tracebacks to show."""
    path = _persist_path(RunConfig(config))
    name = os.path.basename(os.path.normpath(path)) if path else "strategy"
    filename = "<strategy %s>" % (name,)
    code = compile(source_code, filename, "exec")
    # No modification time: linecache.checkcache keeps the entry.
    linecache.cache[filename] = (len(source_code), None, source_code.splitlines(True), filename)
    return code


def _note_strategy_line(error, filename):
    """Adds to `error` the innermost line of the strategy that it passed through."""
    tb, last = error.__traceback__, None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == filename:
            last = tb
        tb = tb.tb_next
    if last is None:
        return
    line = linecache.getline(filename, last.tb_lineno).strip()
    note = "%s, line %d, in %s: %s" % (filename, last.tb_lineno, last.tb_frame.f_code.co_name, line)
    if line and note not in getattr(error, "__notes__", ()):  # the same error raised again
        error.add_note(note)


def run(config, source_code=None):
    if not isinstance(source_code, str):
        raise TypeError("main.run needs the strategy text as source_code, got %r" % (type(source_code),))
    code = _compile_strategy(source_code, config)

    env = Environment(config)
    base, extra = env.config.base, env.config.get("extra") or {}
    frequency = base.get("frequency")
    if frequency not in FREQUENCIES:
        raise ValueError("the configuration's base.frequency is %r; the engine runs at %s"
                         % (frequency, " or ".join(map(repr, FREQUENCIES))))
    start = dates.to_datetime(base.start_date)
    end = dates.to_datetime(base.end_date, end_of_day=True)
    persist_mode = base.get("persist_mode", "on_normal_exit")
    if persist_mode not in PERSIST_MODES:
        raise ValueError("persist_mode must be one of %s, got %r" % (PERSIST_MODES, persist_mode))
    base.trading_calendar = dates.trading_dates(start, end)
    env.calendar_dt = env.trading_dt = dates.to_datetime(base.get("current_dt") or start)

    mod_handler = ModHandler()
    mod_handler.set_env(env)
    mod_handler.start_up()
    if env.broker is None:
        raise RuntimeError("no broker: the configuration enables no market mod (e.g. mod.stock_paper)")
    if env.event_source is None:
        env.set_event_source(BarEventSource(env))

    path = _persist_path(env.config)
    provider = DiskPersistProvider(path) if path else None
    context = StrategyContext(env)
    resumed = False
    if provider is not None and base.get("resume_mode"):
        portfolio_state = provider.load("portfolio")
        broker_state = provider.load("broker")
        context_state = provider.load("context")
        if portfolio_state is not None:
            env.portfolio.set_state(portfolio_state)
            resumed = True
        if broker_state is not None:
            env.broker.set_state_conf(broker_state)
        if context_state is not None:
            context.set_state(context_state)

    trades = []
    env.event_bus.add_listener(EVENT.TRADE, lambda e: trades.append(e.trade.output_json()))

    def persist():
        if provider is None:
            return
        if base.get("persist"):
            provider.store("portfolio", env.portfolio.get_state())
            provider.store("broker", env.broker.get_state())
            provider.store("context", context.get_state())
        _append_trade_logs(path, trades)

    success, error = False, None
    try:
        scope = _strategy_api(env)
        exec(code, scope)
        init, handle_bar = scope.get("init"), scope.get("handle_bar")
        before_trading, after_trading = scope.get("before_trading"), scope.get("after_trading")
        if handle_bar is not None and extra.get("enable_profiler"):
            handle_bar = env.profile_deco(handle_bar)
        publish = env.event_bus.publish_event
        publish(Event(EVENT.POST_SYSTEM_INIT))
        if init is not None and (not resumed or extra.get("force_run_init_when_pt_resume")):
            init(context)
        publish(Event(EVENT.POST_USER_INIT))

        bar_dict = BarMap(env.data_proxy, frequency)
        env.set_bar_dict(bar_dict)
        basic_system_log.info("run %s..%s at %s (resumed: %s)", start, end, frequency, resumed)
        for event in env.event_source.events(start, end, frequency):
            env.calendar_dt = env.trading_dt = event.calendar_dt
            kind = event.event_type
            if kind is EVENT.BEFORE_TRADING:
                publish(Event(EVENT.PRE_BEFORE_TRADING, calendar_dt=event.calendar_dt))
                if before_trading is not None:
                    before_trading(context)
                publish(event)
            elif kind is EVENT.BAR:
                bar_dict.update_dt(event.calendar_dt)
                env.broker.on_bar(bar_dict)
                publish(Event(EVENT.PRE_BAR, calendar_dt=event.calendar_dt))
                if handle_bar is not None:
                    handle_bar(context, bar_dict)
                publish(event)
                publish(Event(EVENT.POST_BAR, calendar_dt=event.calendar_dt))
                if persist_mode == "real_time" and base.get("persist"):
                    persist()
            elif kind is EVENT.AFTER_TRADING:
                if after_trading is not None:
                    after_trading(context)
                publish(event)
            elif kind is EVENT.SETTLEMENT:
                publish(Event(EVENT.PRE_SETTLEMENT, calendar_dt=event.calendar_dt))
                env.broker.settle()
                publish(event)
                publish(Event(EVENT.POST_SETTLEMENT, calendar_dt=event.calendar_dt))
            else:
                publish(event)
        if extra.get("enable_profiler"):
            publish(Event(EVENT.ON_LINE_PROFILER_RESULT))
        persist()
        success = True
    except BaseException as e:
        error = e
        if isinstance(e, Exception):
            _note_strategy_line(e, code.co_filename)
        raise
    finally:
        mod_handler.tear_down(success, error)
