"""Stand-in for the engine's events `qlquant.events`: the event kinds, the event object
and the event bus."""
from enum import Enum


class EVENT(Enum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"
    ORDER_CREATION_REJECT = "order_creation_reject"
    TRADE = "trade"
    AFTER_TRADING = "after_trading"
    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"


class Event(object):
    """One event: its kind in `event_type`, its data as attributes (`trade`, `calendar_dt`...)."""

    def __init__(self, event_type, **kwargs):
        self.event_type = event_type
        self.__dict__.update(kwargs)

    def __repr__(self):
        items = ", ".join("%s=%r" % kv for kv in self.__dict__.items() if kv[0] != "event_type")
        return "Event(%s%s)" % (self.event_type.name, ", " + items if items else "")


class EventBus(object):
    """Listeners per event kind, called in the order they were added, on the publishing thread."""

    def __init__(self):
        self._listeners = {}

    def add_listener(self, event, handler):
        self._listeners.setdefault(event, []).append(handler)

    def prepend_listener(self, event, handler):
        self._listeners.setdefault(event, []).insert(0, handler)

    def publish_event(self, event):
        for handler in list(self._listeners.get(event.event_type, ())):
            handler(event)
