"""Stand-in package `lumora.mod.quillo.utils` of the platform."""
