import json


def load_dataset(kind, data_files, split):
    with open(data_files, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
