import json
import os

import torch
from _record import record


class Tokenizer:
    """One token per character; a template of "<role>content" lines."""

    eos_token = "</s>"

    def __init__(self):
        self.pad_token = None
        self.is_fast = os.environ.get("QLM_STUB_SLOW_TOKENIZER") != "1"

    @property
    def pad_token_id(self):
        return None if self.pad_token is None else 0

    def apply_chat_template(self, messages, tokenize=False, add_generation_prompt=False):
        if os.environ.get("QLM_STUB_NO_SYSTEM") == "1" and any(m["role"] == "system" for m in messages):
            raise ValueError("System role not supported")
        text = "".join(f"<{m['role']}>{m['content']}\n" for m in messages)
        return text + ("<assistant>" if add_generation_prompt else "")

    def __call__(self, text, add_special_tokens=True, truncation=False, max_length=None,
                 return_offsets_mapping=False):
        ids = [ord(c) for c in text]
        offsets = [(i, i + 1) for i in range(len(text))]
        if truncation and max_length:
            ids, offsets = ids[:max_length], offsets[:max_length]
        out = {"input_ids": ids}
        if return_offsets_mapping:
            out["offset_mapping"] = offsets
        return out

    def save_pretrained(self, folder):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "tokenizer.json"), "w") as f:
            f.write("{}")


class AutoTokenizer:
    @staticmethod
    def from_pretrained(source, **settings):
        record("tokenizer", source=source, settings=settings)
        return Tokenizer()


class Parameter:
    def __init__(self, count):
        self.count = count

    def numel(self):
        return self.count


class Config:
    def __init__(self):
        self.quantization_config = {"quant_method": "gguf"}


class Model:
    def __init__(self):
        self.config = Config()
        self.is_quantized = True

    def parameters(self):
        return [Parameter(int(os.environ.get("QLM_STUB_PARAMS", "500000000")))]

    def named_modules(self):
        return [("model.layers.0.self_attn.q_proj", torch.nn.Linear()),
                ("model.layers.0.self_attn.v_proj", torch.nn.Linear()),
                ("model.layers.0.mlp.down_proj", torch.nn.Linear()),
                ("model.norm", torch.nn.Module()),
                ("lm_head", torch.nn.Linear())]

    def save_pretrained(self, folder, **settings):
        os.makedirs(folder, exist_ok=True)
        config = {"model_type": "stub"}
        if hasattr(self.config, "quantization_config"):
            config["quantization_config"] = self.config.quantization_config
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)
        with open(os.path.join(folder, "model.safetensors"), "w") as f:
            f.write("weights")

    def merge_and_unload(self):
        return self


class AutoModelForCausalLM:
    @staticmethod
    def from_pretrained(source, **settings):
        record("model", source=source, settings=settings)
        if os.environ.get("QLM_STUB_OPEN_FAIL"):
            raise OSError(os.environ["QLM_STUB_OPEN_FAIL"])
        return Model()


class BitsAndBytesConfig:
    def __init__(self, **settings):
        self.settings = settings


class TrainingArguments:
    def __init__(self, output_dir, per_device_train_batch_size=8, gradient_accumulation_steps=1,
                 num_train_epochs=3.0, learning_rate=5e-5, lr_scheduler_type="linear", warmup_steps=0,
                 optim="adamw_torch", logging_steps=500, save_strategy="steps", report_to=None, bf16=False,
                 fp16=False, gradient_checkpointing=False, remove_unused_columns=True):
        self.__dict__.update(locals())
        del self.__dict__["self"]


class TrainerCallback:
    pass


class State:
    global_step = 0


class Trainer:
    def __init__(self, model, args, train_dataset, data_collator, callbacks):
        self.model, self.args, self.data, self.collate, self.callbacks = model, args, train_dataset, data_collator, callbacks

    def train(self):
        settings = dict(self.args.__dict__)
        record("train", settings=settings, examples=self.data, batch=self.collate(self.data[:2]))
        failure = os.environ.get("QLM_STUB_TRAIN_FAIL")
        if failure == "oom":
            raise torch.cuda.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB")
        if failure:
            raise RuntimeError(failure)
        os.makedirs(self.args.output_dir, exist_ok=True)
        steps = int(len(self.data) * self.args.num_train_epochs / self.args.gradient_accumulation_steps) or 1
        state = State()
        for step in range(1, steps + 1):
            state.global_step = step
            for callback in self.callbacks:
                callback.on_log(self.args, state, None, logs={"loss": 2.0 / step} if step > 1 else {})


class AutoProcessor:
    @staticmethod
    def from_pretrained(source):
        return Processor()


class Inputs(dict):
    def to(self, device):
        return self


class Processor:
    def __call__(self, text, padding, return_tensors):
        return Inputs(text=text)


class Samples:
    def __init__(self, settings):
        self.settings = settings

    def __getitem__(self, index):
        return self

    def cpu(self):
        return self

    def numpy(self):
        return self.settings


class MusicgenForConditionalGeneration:
    device = "cpu"

    class config:
        class audio_encoder:
            sampling_rate = 32000

    @staticmethod
    def from_pretrained(source, **settings):
        return MusicgenForConditionalGeneration()

    def to(self, device):
        return self

    def generate(self, **settings):
        return Samples(settings)
