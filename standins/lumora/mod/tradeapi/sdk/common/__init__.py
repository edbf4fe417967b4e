"""Stand-in package `lumora.mod.tradeapi.sdk.common` of the platform."""
