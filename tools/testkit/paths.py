"""Where things are: the source tree, the development keys and the
interpreter with Debian's packages (asyncssh)."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEYS = ROOT / "tests" / "fixtures" / "keys"
DEV_HOST_KEY = KEYS / "dev_host_key"
DEV_CA_KEY = KEYS / "dev_ca_key"
HOST_KEY_B64 = (KEYS / "dev_host_key.pub").read_text().split()[1]
PYTHON = "/usr/bin/python3"
