#!/usr/bin/env python3
"""Teaches a model from a lesson book with a low-rank adapter and writes the result as a GGUF file.

The node runs this with its engine's Python, one process per training job, and reads the JSON lines
it prints on standard output to follow the job.
"""

import argparse
import gc
import inspect
import json
import os
import shutil
import subprocess
import sys
import time

MISSING_PART = "The engine is missing a part: {}. Reinstall it from Settings \u2192 Models \u2192 Training."
EMPTY_BOOK = "The lesson book is empty."
CANNOT_OPEN = "Could not open the starting model: {}"
NOTHING_TO_LEARN = (
    "None of the lessons has an assistant answer the model can learn from. "
    "Each line needs a messages list with at least one assistant turn."
)
OUT_OF_MEMORY = "The graphics card ran out of memory. Start from a smaller model, or lower the rank under Advanced."
TRAINING_STOPPED = "Training stopped: {}"
CANNOT_FOLD = "Could not fold the lesson in: {}"
CANNOT_CONVERT = "Could not write the model file: "
CANNOT_SHRINK = "Could not shrink the model file: "

# Linear layers whose names hold one of these get the adapter.
TARGET_KEYS = (
    "q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj",
    "c_attn", "c_proj", "fc1", "fc2", "query_key_value", "dense",
)
ROLES = ("system", "user", "assistant")
IGNORED = -100


class Failed(Exception):
    """A failure the script reports with its own message."""


def report(stage, pct, msg):
    print(json.dumps({"stage": stage, "pct": pct, "msg": msg}), flush=True)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="qlm-train.py")
    parser.add_argument("--start", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--final", required=True)
    parser.add_argument("--name", default="")
    parser.add_argument("--epochs", type=float, default=0.0)
    parser.add_argument("--lr", type=float, default=0.0)
    parser.add_argument("--rank", type=int, default=0)
    parser.add_argument("--max-len", type=int, default=2048)
    parser.add_argument("--quant", default="")
    parser.add_argument("--keep-adapter", action="store_true")
    parser.add_argument("--no-merge", action="store_true")
    parser.add_argument("--convert-script", required=True)
    parser.add_argument("--quantize-bin", required=True)
    parser.add_argument("--hf-cache", default="")
    return parser.parse_args(argv)


def count_lessons(text):
    return sum(1 for line in text.split("\n") if line.strip())


def choose(n, epochs, rank, lr):
    """Passes, rank and learning rate: the ones asked for, else the defaults for n lessons."""
    if not epochs:
        epochs = 3.0 if n < 200 else 2.0 if n < 2000 else 1.0
    if not rank:
        rank = 8 if n < 100 else 16
    if not lr:
        lr = 0.0002
    return float(epochs), int(rank), float(lr)


def choose_quant(quant, params_b):
    if quant:
        return quant
    return "Q8_0" if params_b < 2.5 else "Q4_K_M"


def output_tail(stderr, stdout):
    """The last six lines of what a helper program said, joined for one message."""
    text = (stderr or "").strip() or (stdout or "").strip()
    return " | ".join(text.splitlines()[-6:])


def is_gguf(path):
    return path.lower().endswith(".gguf")


def refuses_system(tokenizer):
    try:
        tokenizer.apply_chat_template(
            [{"role": "system", "content": "s"}, {"role": "user", "content": "u"}],
            tokenize=False, add_generation_prompt=True)
    except Exception:
        return True
    return False


def lesson_messages(record, no_system):
    """The messages of one lesson that a template can render, the system text folded into the
    first question when the template refuses a system role."""
    messages = record.get("messages") if isinstance(record, dict) else None
    kept = []
    for message in messages or []:
        if isinstance(message, dict) and message.get("role") in ROLES and isinstance(message.get("content"), str):
            kept.append({"role": message["role"], "content": message["content"]})
    if no_system and kept and kept[0]["role"] == "system":
        system = kept.pop(0)
        if kept and kept[0]["role"] == "user":
            kept[0] = {"role": "user", "content": system["content"] + "\n\n" + kept[0]["content"]}
    return kept


def encode_lesson(tokenizer, messages, max_len):
    """(input ids, labels, learned whole) of one lesson, or None when it gives nothing to learn."""
    if not any(m["role"] == "assistant" for m in messages):
        return None

    def render(part, prompt):
        return tokenizer.apply_chat_template(part, tokenize=False, add_generation_prompt=prompt)

    try:
        whole = render(messages, False)
    except Exception:
        return None
    fast = bool(getattr(tokenizer, "is_fast", False))
    spans = []
    usable = fast
    if usable:
        try:
            for i, message in enumerate(messages):
                if message["role"] != "assistant":
                    continue
                before = render(messages[:i], True)
                through = render(messages[: i + 1], False)
                if not through.startswith(before) or not whole.startswith(through):
                    usable = False
                    break
                spans.append((len(before), len(through)))
        except Exception:
            usable = False
    encoded = tokenizer(whole, add_special_tokens=False, truncation=True, max_length=max_len,
                        return_offsets_mapping=fast)
    ids = list(encoded["input_ids"])
    if usable:
        offsets = encoded["offset_mapping"]
        labels = [token if any(start <= offset[0] < end for start, end in spans) else IGNORED
                  for token, offset in zip(ids, offsets)]
    else:
        labels = list(ids)
    if all(label == IGNORED for label in labels):
        return None
    return ids, labels, not usable


def encode_lessons(tokenizer, records, max_len):
    """The training examples, how many are learned whole and how many were skipped."""
    no_system = refuses_system(tokenizer)
    examples, whole, skipped = [], 0, 0
    for record in records:
        result = encode_lesson(tokenizer, lesson_messages(record, no_system), max_len)
        if result is None:
            skipped += 1
            continue
        ids, labels, learned_whole = result
        whole += 1 if learned_whole else 0
        examples.append({"input_ids": ids, "labels": labels})
    return examples, whole, skipped


def ready_message(count, whole, skipped):
    msg = f"{count} lessons ready \u00b7 learning from the assistant's answers"
    if whole:
        msg += f" \u00b7 {whole} learned whole (template did not split cleanly)"
    if skipped:
        msg += f" \u00b7 {skipped} skipped (no answer or unreadable)"
    return msg


def target_modules(model, torch):
    names = set()
    for name, module in model.named_modules():
        if isinstance(module, torch.nn.Linear) and any(key in name for key in TARGET_KEYS):
            names.add(name.split(".")[-1])
    return sorted(names) or ["q_proj", "v_proj"]


def collate(tokenizer, torch):
    pad = tokenizer.pad_token_id if tokenizer.pad_token_id is not None else 0

    def make(batch):
        longest = max(len(example["input_ids"]) for example in batch)
        ids, labels, mask = [], [], []
        for example in batch:
            missing = longest - len(example["input_ids"])
            ids.append(list(example["input_ids"]) + [pad] * missing)
            labels.append(list(example["labels"]) + [IGNORED] * missing)
            mask.append([1] * len(example["input_ids"]) + [0] * missing)
        return {"input_ids": torch.tensor(ids), "labels": torch.tensor(labels),
                "attention_mask": torch.tensor(mask)}

    return make


def known_settings(cls, settings):
    """Only the settings the installed version of the class takes."""
    try:
        accepted = inspect.signature(cls.__init__).parameters
    except (TypeError, ValueError):
        return settings
    if any(p.kind == inspect.Parameter.VAR_KEYWORD for p in accepted.values()):
        return settings
    return {key: value for key, value in settings.items() if key in accepted}


def is_out_of_memory(error):
    return type(error).__name__ == "OutOfMemoryError" or "CUDA out of memory" in str(error)


def run_helper(command):
    return subprocess.run(command, capture_output=True, text=True, errors="replace")


def open_start(args, torch, transformers, peft, cuda):
    """The tokenizer, the model, whether it holds 4-bit weights and the folder it came from."""
    tokens = transformers.AutoTokenizer
    models = transformers.AutoModelForCausalLM
    source = args.start
    if is_gguf(args.start):
        start_hf = os.path.join(args.out, "start-hf")
        if not os.path.exists(os.path.join(start_hf, "config.json")):
            report("load", 7, "Unpacking the .gguf into full precision (one time)")
            folder, file = os.path.split(os.path.abspath(args.start))
            tokenizer = tokens.from_pretrained(folder, gguf_file=file, trust_remote_code=False)
            model = models.from_pretrained(folder, gguf_file=file, torch_dtype=torch.float32,
                                           trust_remote_code=False)
            if hasattr(model.config, "quantization_config"):
                delattr(model.config, "quantization_config")
            for mark in ("is_quantized", "is_loaded_in_4bit", "is_loaded_in_8bit"):
                if hasattr(model, mark):
                    setattr(model, mark, False)
            if hasattr(model, "hf_quantizer"):
                model.hf_quantizer = None
            model.save_pretrained(start_hf, safe_serialization=True)
            tokenizer.save_pretrained(start_hf)
            config_path = os.path.join(start_hf, "config.json")
            with open(config_path, encoding="utf-8") as f:
                config = json.load(f)
            config.pop("quantization_config", None)
            with open(config_path, "w", encoding="utf-8") as f:
                json.dump(config, f, indent=2)
            del model
            gc.collect()
        source = start_hf
    settings = {"trust_remote_code": False, "torch_dtype": torch.bfloat16 if cuda else torch.float32}
    four_bit = False
    if cuda:
        try:
            settings["quantization_config"] = transformers.BitsAndBytesConfig(
                load_in_4bit=True, bnb_4bit_quant_type="nf4", bnb_4bit_use_double_quant=True,
                bnb_4bit_compute_dtype=torch.bfloat16)
            settings["device_map"] = "auto"
            four_bit = True
        except Exception:
            pass
    tokenizer = tokens.from_pretrained(source, trust_remote_code=False)
    model = models.from_pretrained(source, **settings)
    if tokenizer.pad_token is None:
        tokenizer.pad_token = tokenizer.eos_token
    if four_bit:
        model = peft.prepare_model_for_kbit_training(model)
    return tokenizer, model, four_bit, source


def train(args):
    began = time.time()
    os.makedirs(args.out, exist_ok=True)
    if args.hf_cache and "HF_HOME" not in os.environ:
        os.environ["HF_HOME"] = args.hf_cache
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

    report("engine", 1, "Loading the engine")
    try:
        import torch
        import datasets
        import peft
        import transformers
    except ImportError as e:
        raise Failed(MISSING_PART.format(e))
    cuda = bool(torch.cuda.is_available())
    report("engine", 3, "Running on " + (torch.cuda.get_device_name(0) if cuda else "processor only"))

    with open(args.data, encoding="utf-8") as f:
        n = count_lessons(f.read())
    if n == 0:
        raise Failed(EMPTY_BOOK)
    records = datasets.load_dataset("json", data_files=args.data, split="train")
    epochs, rank, lr = choose(n, args.epochs, args.rank, args.lr)

    report("load", 6, "Opening the starting model" + (" (reading a .gguf; this takes longer)" if is_gguf(args.start) else ""))
    try:
        tokenizer, model, four_bit, source = open_start(args, torch, transformers, peft, cuda)
    except Exception as e:
        raise Failed(CANNOT_OPEN.format(e))
    params_b = sum(p.numel() for p in model.parameters()) / 1_000_000_000
    report("load", 12, f"{params_b:.2f} billion parameters \u00b7 {n} lessons \u00b7 {epochs:g} passes \u00b7 rank {rank}")

    model = peft.get_peft_model(model, peft.LoraConfig(
        r=rank, lora_alpha=2 * rank, lora_dropout=0.05, bias="none", task_type="CAUSAL_LM",
        target_modules=target_modules(model, torch)))

    examples, whole, skipped = encode_lessons(tokenizer, records, args.max_len)
    if not examples:
        raise Failed(NOTHING_TO_LEARN)
    report("load", 14, ready_message(len(examples), whole, skipped))

    accumulation = 8 if n > 8 else 1
    steps = int(len(examples) * epochs / (1 * accumulation)) or 1
    checkpoints = os.path.join(args.out, "checkpoints")
    checkpointing = params_b > 1.0
    if checkpointing and hasattr(model, "enable_input_require_grads"):
        model.enable_input_require_grads()
    settings = known_settings(transformers.TrainingArguments, {
        "output_dir": checkpoints,
        "per_device_train_batch_size": 1,
        "gradient_accumulation_steps": accumulation,
        "num_train_epochs": epochs,
        "learning_rate": lr,
        "lr_scheduler_type": "cosine",
        "warmup_steps": max(1, int(0.03 * n * epochs / 8)),
        "optim": "adamw_torch",
        "logging_steps": 1,
        "save_strategy": "no",
        "report_to": [],
        "bf16": cuda,
        "fp16": False,
        "gradient_checkpointing": checkpointing,
        "gradient_checkpointing_kwargs": {"use_reentrant": False},
        "remove_unused_columns": False,
    })

    class Progress(transformers.TrainerCallback):
        total = max(1, steps)

        def on_log(self, args_, state, control, logs=None, **kwargs):
            loss = (logs or {}).get("loss")
            msg = f"step {state.global_step} of {self.total}"
            if loss is not None:
                msg += f" \u00b7 loss {loss:.3f}"
            report("train", 15 + int(70 * min(1, state.global_step / self.total)), msg)

    report("train", 15, f"Training ({steps} steps)")
    try:
        trainer = transformers.Trainer(model=model, args=transformers.TrainingArguments(**settings),
                                       train_dataset=examples, data_collator=collate(tokenizer, torch),
                                       callbacks=[Progress()])
        trainer.train()
    except Exception as e:
        if is_out_of_memory(e):
            raise Failed(OUT_OF_MEMORY)
        raise Failed(TRAINING_STOPPED.format(e))

    adapter_dir = os.path.join(args.out, "adapter")
    if args.keep_adapter or args.no_merge:
        report("save", 86, "Saving the add-on")
        model.save_pretrained(adapter_dir)
        tokenizer.save_pretrained(adapter_dir)
        if args.no_merge:
            report("done", 100, f"Add-on saved in {adapter_dir}")
            return 0

    hf_dir = os.path.join(args.out, "hf")
    report("merge", 87, "Folding the lesson into the model")
    try:
        if four_bit:
            model.save_pretrained(adapter_dir)
            tokenizer.save_pretrained(adapter_dir)
            del trainer, model
            gc.collect()
            base = transformers.AutoModelForCausalLM.from_pretrained(
                source, torch_dtype=torch.bfloat16, trust_remote_code=False)
            merged = peft.PeftModel.from_pretrained(base, adapter_dir).merge_and_unload()
            if not args.keep_adapter:
                shutil.rmtree(adapter_dir, ignore_errors=True)
        else:
            merged = model.merge_and_unload()
        merged.save_pretrained(hf_dir, safe_serialization=True)
        tokenizer.save_pretrained(hf_dir)
    except Exception as e:
        raise Failed(CANNOT_FOLD.format(e))
    shutil.rmtree(checkpoints, ignore_errors=True)

    report("convert", 92, "Writing the model file")
    f16 = os.path.join(args.out, "model-f16.gguf")
    command = [sys.executable, args.convert_script, hf_dir, "--outfile", f16, "--outtype", "f16"]
    if args.name:
        command += ["--model-name", args.name]
    done = run_helper(command)
    if done.returncode != 0 or not os.path.exists(f16):
        raise Failed(CANNOT_CONVERT + output_tail(done.stderr, done.stdout))

    quant_type = choose_quant(args.quant, params_b)
    report("convert", 96, f"Shrinking to {quant_type}")
    os.makedirs(os.path.dirname(os.path.abspath(args.final)), exist_ok=True)
    partial = args.final + ".part"
    done = run_helper([args.quantize_bin, f16, partial, quant_type])
    if done.returncode != 0 or not os.path.exists(partial):
        raise Failed(CANNOT_SHRINK + output_tail(done.stderr, done.stdout))
    os.remove(f16)
    os.replace(partial, args.final)

    seconds = int(time.time() - began)
    size_gb = os.path.getsize(args.final) / 1_000_000_000
    report("done", 100, f"Finished in {seconds} s \u00b7 {size_gb:.2f} GB \u00b7 {quant_type}")
    print(json.dumps({"result": {
        "final": args.final,
        "hf_dir": hf_dir,
        "adapter": adapter_dir if os.path.exists(adapter_dir) else None,
        "params_b": params_b,
        "lessons": n,
        "epochs": epochs,
        "rank": rank,
        "lr": lr,
        "quant": quant_type,
        "seconds": seconds,
    }}), flush=True)
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return train(args)
    except Failed as failure:
        report("failed", None, str(failure))
        return 1


if __name__ == "__main__":
    sys.exit(main())
