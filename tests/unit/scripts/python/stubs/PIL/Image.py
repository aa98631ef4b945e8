import builtins


class Picture:
    def __init__(self, size):
        self.size = size

    def convert(self, mode):
        return self

    def resize(self, size):
        return Picture(size)

    def __str__(self):
        return f"Picture{self.size}"


def open(path):
    with builtins.open(path) as f:
        width, height = (int(v) for v in f.read().split("x"))
    return Picture((width, height))
