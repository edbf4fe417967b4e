"""Stand-in for the engine's run configuration: a nested mapping with attribute access."""


class RunConfig(dict):
    """A mapping whose entries read as attributes too (`config.base.frequency`).

    Nested mappings become `RunConfig` as well; the given mapping is copied, not kept.
    A missing entry is an AttributeError for attribute access and a KeyError for subscript.
    """

    def __init__(self, mapping=(), **kw):
        super().__init__()
        for k, v in dict(mapping, **kw).items():
            self[k] = v

    def __setitem__(self, key, value):
        super().__setitem__(key, _wrap(value))

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError("configuration has no entry %r" % (name,)) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def to_dict(self):
        return {k: v.to_dict() if isinstance(v, RunConfig) else v for k, v in self.items()}


def _wrap(value):
    if isinstance(value, dict) and not isinstance(value, RunConfig):
        return RunConfig(value)
    return value
