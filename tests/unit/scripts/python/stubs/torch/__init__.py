import os

float32 = "float32"
float16 = "float16"
bfloat16 = "bfloat16"


class OutOfMemoryError(RuntimeError):
    pass


class cuda:
    OutOfMemoryError = OutOfMemoryError

    @staticmethod
    def is_available():
        return os.environ.get("QLM_STUB_CUDA") == "1"

    @staticmethod
    def get_device_name(index):
        return "Stub Card"

    @staticmethod
    def mem_get_info():
        return (int(os.environ.get("QLM_STUB_FREE", "100000000000")), 0)

    @staticmethod
    def empty_cache():
        pass


class nn:
    class Module:
        pass

    class Linear(Module):
        pass


def tensor(values):
    return values


class Generator:
    def __init__(self, device=None):
        self.device = device
        self.seed = None

    def manual_seed(self, seed):
        self.seed = seed
        return self

    def __str__(self):
        return f"Generator({self.device}, {self.seed})"
