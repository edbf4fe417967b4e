"""Stand-in for the platform's data-service errors (`lumora.mod.quillo.errors`)."""


class ContactServerError(Exception):
    """A data service answered with a failure; `code` is what it answered."""

    def __init__(self, code=None, message=None):
        super().__init__(message or "data service failed with code %s" % (code,))
        self.code = code
