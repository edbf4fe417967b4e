"""Stand-in for the platform's exception module (`lumora.utils.exception`)."""


class APIException(Exception):
    """A platform API call failed; the one argument is the failure text."""
