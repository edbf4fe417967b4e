"""Stand-in package `lumora.mod.realtime` of the platform."""
