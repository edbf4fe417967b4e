"""Stand-in package `lumora.utils` of the platform."""
