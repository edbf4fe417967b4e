"""Stand-in package `qlquant.utils` of the platform."""
