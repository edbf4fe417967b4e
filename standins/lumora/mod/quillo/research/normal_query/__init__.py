"""Stand-in package `lumora.mod.quillo.research.normal_query` of the platform."""
