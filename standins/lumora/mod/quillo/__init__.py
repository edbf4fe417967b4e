"""Stand-in package `lumora.mod.quillo` of the platform."""
