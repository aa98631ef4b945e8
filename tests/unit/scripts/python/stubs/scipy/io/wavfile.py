import json


def write(out, rate, data):
    with open(out, "w") as f:
        json.dump({"rate": rate, "data": data}, f, default=str)
