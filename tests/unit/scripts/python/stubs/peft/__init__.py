import os

from _record import record

if os.environ.get("QLM_STUB_MISSING") == "peft":
    raise ImportError("No module named 'peft'")


class LoraConfig:
    def __init__(self, **settings):
        record("lora", settings=settings)


def get_peft_model(model, config):
    return model


def prepare_model_for_kbit_training(model):
    record("kbit")
    return model


class PeftModel:
    @staticmethod
    def from_pretrained(model, folder):
        record("peft_load", folder=folder)
        return model
