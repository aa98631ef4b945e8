import json


def write(out, samples, rate):
    with open(out, "w") as f:
        json.dump({"samples": samples, "rate": rate}, f)
