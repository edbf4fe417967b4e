"""Stand-in for the strategy engine package `qlquant`.

Only the parts the native modules of `lumora` call are provided, in its submodules.
"""
