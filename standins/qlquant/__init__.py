"""Stand-in package `qlquant` of the platform."""
