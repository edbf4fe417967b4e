"""Stand-in package `qlquant.model` of the platform."""
