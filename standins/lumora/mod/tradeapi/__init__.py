"""Stand-in package `lumora.mod.tradeapi` of the platform."""
