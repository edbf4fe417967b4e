"""Stand-in package `lumora.mod.tradeapi.sdk` of the platform."""
