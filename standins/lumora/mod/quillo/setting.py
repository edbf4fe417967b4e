"""Stand-in for the platform's settings module `lumora.mod.quillo.setting`.

Each setting comes from the environment variable of the same name, read once at
import, with a default under the current user's data directory.
"""
import os

ROOT_PATH = os.environ.get("ROOT_PATH", os.path.join(os.path.expanduser("~"), ".lumora"))
DATA_PATH = os.environ.get("DATA_PATH", os.path.join(os.path.expanduser("~"), ".lumora", "data"))
PICKWISE_URL = os.environ.get("PICKWISE_URL", "http://127.0.0.1:8765/pickwise")
