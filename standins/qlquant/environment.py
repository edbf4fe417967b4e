"""Stand-in for the engine's process-wide environment `qlquant.environment`.

    env = Environment(config)        # builds it and makes it the process-wide instance
    Environment.get_instance()       # that instance; RuntimeError when there is none
    Environment.del_instance()       # discards it (no error when there is none)

Members (plain attributes unless said otherwise):
    config          the configuration, a RunConfig: mapping with attribute access
                    (`env.config.base.frequency`)
    data_proxy      market data (DataProxy); made here, so it is usable before the mods start
    broker          the broker; set by the stock simulation mod when the mods start
    portfolio       the broker's portfolio once the mods have started; assignable
    event_bus       EventBus: `add_listener(EVENT.X, handler)`, `publish_event(event)`
    calendar_dt     the current calendar date-time (None until set); trading_dt likewise
    bar_dict        the BarMap set by `set_bar_dict(bar_map)`
    event_source    the source set by `set_event_source(source)`
    record_dict     mapping of values the strategy records (`plot`); assignable
    profile_deco    the line profiler: decorator, and `print_stats(stream)`
    mod_dict        the started mods by name
"""
from qlquant.data_proxy import DataProxy
from qlquant.events import EventBus
from qlquant.utils.config import RunConfig
from qlquant.utils.profiler import ProfileDeco


class Environment(object):
    _instance = None

    def __init__(self, config):
        Environment._instance = self
        self.config = RunConfig(config)
        self.data_proxy = DataProxy()
        self.broker = None
        self.portfolio = None
        self.event_bus = EventBus()
        self.calendar_dt = None
        self.trading_dt = None
        self.bar_dict = None
        self.event_source = None
        self.record_dict = {}
        self.profile_deco = ProfileDeco()
        self.mod_dict = {}

    @classmethod
    def get_instance(cls):
        if cls._instance is None:
            raise RuntimeError("no engine environment: create one with Environment(config) first")
        return cls._instance

    @classmethod
    def del_instance(cls):
        cls._instance = None

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict

    def set_event_source(self, event_source):
        self.event_source = event_source

    def set_broker(self, broker):
        self.broker = broker
        self.portfolio = broker.get_portfolio()
