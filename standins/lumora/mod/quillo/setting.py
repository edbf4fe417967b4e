"""Stand-in for the platform settings module (`lumora.mod.quillo.setting`)."""
import os

_HOME = os.path.join(os.path.expanduser("~"), ".lumora")

ROOT_PATH = os.environ.get("ROOT_PATH", _HOME)
DATA_PATH = os.environ.get("DATA_PATH", os.path.join(_HOME, "data"))
PICKWISE_URL = os.environ.get("PICKWISE_URL", "http://127.0.0.1:8601/pickwise")
