"""Stand-in for the platform's settings `lumora.mod.quillo.setting`.

Every setting comes from an environment variable, read when this module is imported, with
a default under the per-user data directory `HOME_PATH`:

    HOME_PATH     LUMORA_HOME           ~/.lumora
    ROOT_PATH     LUMORA_ROOT_PATH      HOME_PATH       (token and notice files)
    DATA_PATH     LUMORA_DATA_PATH      HOME_PATH/data  (the dataset store)
    USERS_PATH    LUMORA_USERS_PATH     HOME_PATH/users (one directory per user)
    PICKWISE_URL  LUMORA_PICKWISE_URL   http://127.0.0.1:8765/pickwise (no network by default)
    SDK_API_HOST  LUMORA_SDK_API_HOST   sdk.lumora.example (platform SDK API host, used when
                                        LUMORA_URL does not name the endpoint)
"""
import os

HOME_PATH = os.environ.get("LUMORA_HOME") or os.path.join(os.path.expanduser("~"), ".lumora")
ROOT_PATH = os.environ.get("LUMORA_ROOT_PATH") or HOME_PATH
DATA_PATH = os.environ.get("LUMORA_DATA_PATH") or os.path.join(HOME_PATH, "data")
USERS_PATH = os.environ.get("LUMORA_USERS_PATH") or os.path.join(HOME_PATH, "users")
PICKWISE_URL = os.environ.get("LUMORA_PICKWISE_URL") or "http://127.0.0.1:8765/pickwise"
SDK_API_HOST = os.environ.get("LUMORA_SDK_API_HOST") or "sdk.lumora.example"
