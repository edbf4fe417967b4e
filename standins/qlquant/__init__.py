"""Stand-in for the strategy engine package `qlquant`."""
