"""Stand-in for the engine's events (`qlquant.events`)."""
from enum import Enum


class EVENT(Enum):
    POST_USER_INIT = "post_user_init"
    POST_SYSTEM_INIT = "post_system_init"
    PRE_BEFORE_TRADING = "pre_before_trading"
    TRADE = "trade"
    POST_SETTLEMENT = "post_settlement"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"
