"""Where the programs and the stand-ins are, and how to load a program as a module."""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, "stubs")
SCRIPTS = os.environ.get("QLM_SCRIPTS_DIR") or os.path.join(HERE, "..", "..", "..", "..", "scripts")
TRAIN = os.path.join(SCRIPTS, "qlm-train.py")
MEDIA = os.path.join(SCRIPTS, "qlm-media.py")


def load(path, name):
    if STUBS not in sys.path:
        sys.path.insert(0, STUBS)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def stub_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QLM_STUB_") and k != "HF_HOME"}
    env["PYTHONPATH"] = STUBS
    env.update({k: str(v) for k, v in extra.items()})
    return env
