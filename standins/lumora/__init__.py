"""Stand-in for the platform package root `lumora`.

Only what the native modules rely on: the package version and the package tree
into which the native modules are installed.
"""
__version__ = "3.2.0"
