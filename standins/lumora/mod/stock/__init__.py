"""Stand-in package `lumora.mod.stock` of the platform."""
