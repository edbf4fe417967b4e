"""Stand-in package `lumora.mod.quillo.research` of the platform."""
