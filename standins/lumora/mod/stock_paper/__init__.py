"""Stand-in package `lumora.mod.stock_paper` of the platform."""
