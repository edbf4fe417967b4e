"""Stand-in package `lumora.mod.tradeapi.ctp` of the platform."""
