"""Stand-in package `lumora.mod.stock.utils` of the platform."""
