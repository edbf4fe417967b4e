"""Stand-in for the platform's SDK helpers `lumora.mod.tradeapi.sdk.utils`.

Only `NameDict`: a mapping whose keys can also be read as attributes.
"""


class NameDict(dict):
    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None
