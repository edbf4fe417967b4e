"""Stand-in for the engine's bars `qlquant.model.bar`: `BarObject` and `BarMap`."""


class BarObject(object):
    """One bar: its fields in the mapping `_data`, also readable as attributes."""

    def __init__(self, order_book_id, data):
        self.order_book_id = order_book_id
        self._data = dict(data)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        try:
            return self.__dict__["_data"][name]
        except KeyError:
            raise AttributeError("bar has no field %r" % (name,)) from None

    def __repr__(self):
        return "BarObject(%s, %r)" % (self.order_book_id, self._data)


class BarMap(object):
    """The bars of a data proxy at one frequency, as of the calendar time set by `update_dt`.

    `bar_map[order_book_id]` is the bar; an unknown instrument is a KeyError.
    """

    def __init__(self, data_proxy, frequency):
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._dt = None
        self._cache = {}

    @property
    def dt(self):
        return self._dt

    def update_dt(self, dt):
        self._dt = dt
        self._cache = {}

    def __getitem__(self, order_book_id):
        if self._dt is None:
            raise RuntimeError("BarMap has no calendar time yet: call update_dt first")
        bar = self._cache.get(order_book_id)
        if bar is None:
            bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
            if bar is None:
                raise KeyError(order_book_id)
            self._cache[order_book_id] = bar
        return bar

    def __contains__(self, order_book_id):
        return self._data_proxy.instruments(order_book_id) is not None
