"""Stand-in for the package's errors `lumora.utils.exception`."""


class APIException(Exception):
    """A failed call of the platform API; the one argument is the failure text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message
