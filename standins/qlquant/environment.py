"""Stand-in for the engine module `qlquant.environment`.

`Environment` stands in for the engine's process-wide environment: creating one makes it
the current environment, `get_instance` returns it and `del_instance` discards it. The
members the engine would fill in (`data_proxy`, `calendar_dt`, ...) are plain attributes
that the code creating the environment sets.
"""


class Environment:
    """Stands in for the engine's environment: the one current in the process."""

    _env = None

    def __init__(self, config=None):
        self.config = config
        Environment._env = self

    @classmethod
    def get_instance(cls):
        """The current environment; RuntimeError when none has been created."""
        if Environment._env is None:
            raise RuntimeError("Environment has not been created")
        return Environment._env

    @classmethod
    def del_instance(cls):
        """Discard the current environment."""
        Environment._env = None
