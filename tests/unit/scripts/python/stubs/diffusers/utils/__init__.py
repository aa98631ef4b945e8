import json


def export_to_video(frames, out, fps):
    with open(out, "w") as f:
        json.dump({"call": frames, "fps": fps}, f, default=str)
