import os
import time

from _record import record


def snapshot_download(repo, **settings):
    """Waits for the file QLM_STUB_HOLD names, when set, then fails with QLM_STUB_DOWNLOAD_FAIL."""
    record("snapshot", repo=repo, settings=settings)
    hold = os.environ.get("QLM_STUB_HOLD")
    while hold and not os.path.exists(hold):
        time.sleep(0.02)
    if os.environ.get("QLM_STUB_DOWNLOAD_FAIL"):
        raise RuntimeError(os.environ["QLM_STUB_DOWNLOAD_FAIL"])
    return "/nowhere"


class Sibling:
    def __init__(self, name, size):
        self.rfilename, self.size = name, size


class Info:
    siblings = [Sibling("model_index.json", 100), Sibling("unet/model.safetensors", 900), Sibling("x.ckpt", 5000)]


class HfApi:
    def model_info(self, repo, files_metadata=False):
        return Info()
