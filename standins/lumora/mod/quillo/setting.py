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
    REPLY_SIZE_LIMIT  LUMORA_REPLY_SIZE_LIMIT  1073741824 (bytes a platform API reply may
                                           decompress to; a larger reply is refused)
    FUTURES_CONFIG_HOST          LUMORA_FUTURES_CONFIG_HOST          127.0.0.1:8766 (futures broker list)
    FUTURES_GATEWAY_CONFIG_HOST  LUMORA_FUTURES_GATEWAY_CONFIG_HOST  127.0.0.1:8766 (futures gateway configuration)
    FUTURES_PASSWORD_KEY         LUMORA_FUTURES_PASSWORD_KEY         Lumora88 (8 characters, the key shared
                                                                     with the trading gateway)
    FUTURES_BODY_SIZE_LIMIT      LUMORA_FUTURES_BODY_SIZE_LIMIT      67108864 (bytes a futures configuration
                                                                     reply may have; a larger one is refused)
    PICKWISE_BODY_SIZE_LIMIT     LUMORA_PICKWISE_BODY_SIZE_LIMIT     67108864 (bytes a screening reply may
                                                                     have; a larger one is refused)

The two futures hosts are host[:port] only: the futures client always reaches them by https.
"""
import os

HOME_PATH = os.environ.get("LUMORA_HOME") or os.path.join(os.path.expanduser("~"), ".lumora")
ROOT_PATH = os.environ.get("LUMORA_ROOT_PATH") or HOME_PATH
DATA_PATH = os.environ.get("LUMORA_DATA_PATH") or os.path.join(HOME_PATH, "data")
USERS_PATH = os.environ.get("LUMORA_USERS_PATH") or os.path.join(HOME_PATH, "users")
PICKWISE_URL = os.environ.get("LUMORA_PICKWISE_URL") or "http://127.0.0.1:8765/pickwise"
SDK_API_HOST = os.environ.get("LUMORA_SDK_API_HOST") or "sdk.lumora.example"
REPLY_SIZE_LIMIT = int(os.environ.get("LUMORA_REPLY_SIZE_LIMIT") or 1 << 30)
FUTURES_CONFIG_HOST = os.environ.get("LUMORA_FUTURES_CONFIG_HOST") or "127.0.0.1:8766"
FUTURES_GATEWAY_CONFIG_HOST = os.environ.get("LUMORA_FUTURES_GATEWAY_CONFIG_HOST") or "127.0.0.1:8766"
FUTURES_PASSWORD_KEY = os.environ.get("LUMORA_FUTURES_PASSWORD_KEY") or "Lumora88"
FUTURES_BODY_SIZE_LIMIT = int(os.environ.get("LUMORA_FUTURES_BODY_SIZE_LIMIT") or 1 << 26)
PICKWISE_BODY_SIZE_LIMIT = int(os.environ.get("LUMORA_PICKWISE_BODY_SIZE_LIMIT") or 1 << 26)
