"""Stand-in package `lumora.mod.quillo.data` of the platform."""
