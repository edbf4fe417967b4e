"""Stand-in for the platform's argument validator `lumora.mod.quillo.utils.pyvalid`.

`accepts(*rules)` returns a decorator that checks each argument of a call against the rule
of its parameter (one rule per parameter, in parameter order) before the call:
- a type admits its instances (bool is not taken for a number);
- a tuple admits a value that one of its items admits: a type as above, a validator object
  (anything with `validate(value)`) when that says so, any other item when the value is
  that item (same type and equal);
- a parameter left at its default, or given its default value, is always admitted.
A refused call raises `ValueError` naming the parameter; the wrapped function is not called.
`DateValidator()` admits dates, date-times, pandas timestamps and texts that pandas reads
as a date-time.
"""
import datetime
import functools
import inspect

import pandas as pd


class DateValidator(object):
    def validate(self, value):
        if isinstance(value, (datetime.date, pd.Timestamp)):
            return True
        if isinstance(value, str):
            try:
                pd.Timestamp(value)
            except (ValueError, TypeError):
                return False
            return True
        return False

    def __repr__(self):
        return "DateValidator()"


def _same(a, b):
    return type(a) is type(b) and a == b


def _admits(rule, value):
    if isinstance(rule, type):
        if isinstance(value, bool) and rule is not bool and rule is not object:
            return False
        return isinstance(value, rule)
    if isinstance(rule, tuple):
        return any(_admits(item, value) for item in rule)
    if hasattr(rule, "validate"):
        return bool(rule.validate(value))
    return _same(rule, value)


def accepts(*rules):
    def decorator(func):
        sig = inspect.signature(func)
        params = list(sig.parameters.values())
        if len(rules) != len(params):
            raise TypeError("accepts: %d rules for %d parameters of %s" % (len(rules), len(params), func.__name__))

        @functools.wraps(func)
        def checked(*args, **kwargs):
            bound = sig.bind(*args, **kwargs)
            for param, rule in zip(params, rules):
                if param.name not in bound.arguments:
                    continue
                value = bound.arguments[param.name]
                if param.default is not inspect.Parameter.empty and _same(value, param.default):
                    continue
                if not _admits(rule, value):
                    raise ValueError("%s(): argument %s=%r is not accepted" % (func.__name__, param.name, value))
            return func(*args, **kwargs)

        return checked

    return decorator
