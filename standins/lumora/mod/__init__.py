"""Stand-in package `lumora.mod` of the platform."""
