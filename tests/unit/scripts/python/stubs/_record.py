"""What the stand-ins were asked, appended as JSON lines to the file named by QLM_STUB_LOG."""

import json
import os


def record(kind, **members):
    path = os.environ.get("QLM_STUB_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"kind": kind, **members}, default=str) + "\n")
