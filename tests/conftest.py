import atexit
import os
import shutil
import tempfile

# The settings stand-in reads its environment once, at first import: point the dataset
# root at a private directory before any test module imports it.
DATA_ROOT = tempfile.mkdtemp(prefix="lumora-data-")
os.environ["DATA_PATH"] = DATA_ROOT
atexit.register(shutil.rmtree, DATA_ROOT, ignore_errors=True)
