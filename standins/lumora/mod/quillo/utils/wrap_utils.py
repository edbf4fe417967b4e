"""Stand-in for the platform wrappers (`lumora.mod.quillo.utils.wrap_utils`)."""
import functools


def retry_on_result(except_result=None, except_return=None, tries=1, logger=None):
    """Call again while the result is `except_result`, `tries` calls in all; then give `except_return`."""
    def decorate(method):
        @functools.wraps(method)
        def wrapper(*args, **kwargs):
            for n in range(tries):
                result = method(*args, **kwargs)
                if result is not except_result:
                    return result
                if logger is not None:
                    logger.warn("%s gave no result (try %d of %d)" % (method.__name__, n + 1, tries))
            return except_return
        return wrapper
    return decorate
