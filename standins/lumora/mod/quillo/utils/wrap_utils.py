"""Stand-in for the platform's wrappers `lumora.mod.quillo.utils.wrap_utils`."""
import copy
import functools


class lazy_property(object):
    """A value computed at the first read on an instance and kept on that instance.

    The result is stored in the instance's `__dict__` under the method's name, so later
    reads find it there. A method that raises stores nothing: the next read tries again.
    """

    def __init__(self, method):
        self.method = method
        self.name = method.__name__
        self.__doc__ = getattr(method, "__doc__", None)

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        value = self.method(instance)
        instance.__dict__[self.name] = value
        return value


def retry_on_result(*, except_result=None, except_return=None, tries=3, logger=None):
    """Call the method again while it returns `except_result` (an identity test), up to
    `tries` calls in all; when every call gave it, return a copy of `except_return`.
    Exceptions of the method are not retried; they reach the caller. No pause between
    calls. Each failed try is written to `logger.warn` when a logger is given."""
    if not isinstance(tries, int) or tries < 1:
        raise ValueError("tries must be a positive integer, got %r" % (tries,))

    def decorator(method):
        @functools.wraps(method)
        def wrapper(*args, **kwargs):
            for attempt in range(1, tries + 1):
                result = method(*args, **kwargs)
                if result is not except_result:
                    return result
                if logger is not None:
                    logger.warn("%s gave %r (try %d of %d)" % (method.__name__, result, attempt, tries))
            return copy.copy(except_return)
        return wrapper

    return decorator
