"""Stand-in for the package loggers `lumora.utils.logger`: `user_log` and `system_log`,
with the engine loggers' methods (`debug`/`info`/`warn`/`error`, keyword `extra` for a
structured record whose fields are on the log record as `fields`)."""
from qlquant.utils.logger import Logger

user_log = Logger("lumora.user")
system_log = Logger("lumora.system")
