"""Stand-in for the engine's constants `qlquant.const`."""
from enum import Enum


class MATCHING_TYPE(Enum):
    # Orders wait for the next bar and fill at its open.
    NEXT_BAR_OPEN = "next_bar_open"
    # Orders fill at once, at the close of the bar being handled.
    CURRENT_BAR_CLOSE = "current_bar_close"


class SIDE(Enum):
    BUY = "BUY"
    SELL = "SELL"


class ORDER_STATUS(Enum):
    ACTIVE = "ACTIVE"
    FILLED = "FILLED"
    REJECTED = "REJECTED"
    CANCELLED = "CANCELLED"


class RUN_TYPE(Enum):
    BACKTEST = "b"
    PAPER_TRADING = "p"
