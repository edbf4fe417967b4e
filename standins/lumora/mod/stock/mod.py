"""Stand-in for the package's stock simulation mod `lumora.mod.stock.mod`.

`SimulationMod.start_up(env, mod_config)` gives the environment its broker: a simulation
broker with one stock account whose cash is `base.accounts.STOCK` of the configuration,
commission at `base.commission_rate`. `env.portfolio` becomes the broker's portfolio.
"""
from qlquant.broker import SimulationBroker


class SimulationMod(object):
    def start_up(self, env, mod_config):
        base = env.config.base
        accounts = dict(base.get("accounts") or {})
        if "STOCK" not in accounts:
            raise ValueError("the configuration has no stock account (base.accounts.STOCK)")
        if accounts["STOCK"] is None or accounts["STOCK"] < 0:
            raise ValueError("stock account cash must be a non-negative number, got %r" % (accounts["STOCK"],))
        env.set_broker(SimulationBroker(env, accounts, base.get("commission_rate", 0.0003)))

    def tear_down(self, success, exception):
        pass
