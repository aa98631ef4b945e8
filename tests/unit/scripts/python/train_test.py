import json
import os
import subprocess
import sys
import tempfile
import unittest

from common import TRAIN, load, stub_env

train = load(TRAIN, "qlm_train")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def lesson(*turns):
    return {"messages": [{"role": role, "content": content} for role, content in turns]}


class Choices(unittest.TestCase):
    def test_defaults_from_the_number_of_lessons(self):
        for n, expected in [(150, (3.0, 16, 0.0002)), (90, (3.0, 8, 0.0002)), (199, (3.0, 16, 0.0002)),
                            (200, (2.0, 16, 0.0002)), (1500, (2.0, 16, 0.0002)), (2000, (1.0, 16, 0.0002))]:
            with self.subTest(n=n):
                self.assertEqual(train.choose(n, 0, 0, 0), expected)
        self.assertEqual(train.choose(10, 2.5, 32, 0.001), (2.5, 32, 0.001))

    def test_quantisation_by_size(self):
        self.assertEqual(train.choose_quant("", 0.5), "Q8_0")
        self.assertEqual(train.choose_quant("", 3.0), "Q4_K_M")
        self.assertEqual(train.choose_quant("F16", 3.0), "F16")

    def test_gguf_starts_in_any_case(self):
        self.assertTrue(train.is_gguf("/m/Model.GGUF"))
        self.assertFalse(train.is_gguf("org/model"))

    def test_output_tail_is_the_last_six_lines(self):
        stderr = "\n".join(f"l{i}" for i in range(1, 9)) + "\n\n"
        self.assertEqual(train.output_tail(stderr, "ignored"), "l3 | l4 | l5 | l6 | l7 | l8")
        self.assertEqual(train.output_tail("  \n", " out\n"), "out")

    def test_blank_lines_are_not_lessons(self):
        self.assertEqual(train.count_lessons("a\n\n  \r\nb\n"), 2)


class Encoding(unittest.TestCase):
    def setUp(self):
        self.environ = dict(os.environ)
        import transformers
        self.transformers = transformers

    def tearDown(self):
        os.environ.clear()
        os.environ.update(self.environ)

    def tokenizer(self):
        return self.transformers.Tokenizer()

    def test_only_the_answers_are_learned(self):
        tok = self.tokenizer()
        examples, whole, skipped = train.encode_lessons(tok, [lesson(("user", "hi"), ("assistant", "yo"))], 2048)
        self.assertEqual((whole, skipped), (0, 0))
        [example] = examples
        text = "<user>hi\n<assistant>yo\n"
        self.assertEqual(example["input_ids"], [ord(c) for c in text])
        learned = "".join(chr(t) for t, label in zip(example["input_ids"], example["labels"]) if label != -100)
        self.assertEqual(learned, "yo\n")

    def test_lessons_without_answers_are_skipped(self):
        tok = self.tokenizer()
        records = [lesson(("user", "a"), ("user", "b")), {"messages": "x"}, {}, lesson(("assistant", 5))]
        examples, whole, skipped = train.encode_lessons(tok, records, 2048)
        self.assertEqual((examples, skipped), ([], 4))

    def test_a_template_without_system_folds_it_into_the_question(self):
        os.environ["QLM_STUB_NO_SYSTEM"] = "1"
        tok = self.tokenizer()
        self.assertTrue(train.refuses_system(tok))
        kept = train.lesson_messages(lesson(("system", "S"), ("user", "U"), ("assistant", "A")), True)
        self.assertEqual(kept, [{"role": "user", "content": "S\n\nU"}, {"role": "assistant", "content": "A"}])
        self.assertEqual(train.lesson_messages(lesson(("system", "S"), ("assistant", "A")), True),
                         [{"role": "assistant", "content": "A"}])
        self.assertEqual(train.lesson_messages(lesson(("tool", "T"), ("user", "U")), False),
                         [{"role": "user", "content": "U"}])

    def test_a_slow_tokenizer_learns_the_lesson_whole(self):
        os.environ["QLM_STUB_SLOW_TOKENIZER"] = "1"
        examples, whole, _ = train.encode_lessons(self.tokenizer(), [lesson(("user", "q"), ("assistant", "a"))], 4)
        self.assertEqual(whole, 1)
        self.assertEqual(examples[0]["labels"], examples[0]["input_ids"])
        self.assertEqual(len(examples[0]["input_ids"]), 4)

    def test_batches_pad_to_the_longest(self):
        tok = self.tokenizer()
        tok.pad_token = tok.eos_token
        batch = train.collate(tok, __import__("torch"))([{"input_ids": [5], "labels": [5]},
                                                         {"input_ids": [1, 2], "labels": [-100, 2]}])
        self.assertEqual(batch, {"input_ids": [[5, 0], [1, 2]], "labels": [[5, -100], [-100, 2]],
                                 "attention_mask": [[1, 0], [1, 1]]})


class Runs(unittest.TestCase):
    """The whole script with the stand-ins, a converter and a quantizer of the test's own."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.out = os.path.join(self.root, "jobs", "j")
        self.final = os.path.join(self.root, "models", "new.gguf")
        self.log = os.path.join(self.root, "stub.log")
        self.converter = self.program("convert.py", (
            "import sys\n"
            "args = sys.argv[1:]\n"
            "open(args[args.index('--outfile') + 1], 'w').write('f16')\n"
            "open(sys.argv[0] + '.args', 'w').write(repr(args))\n"))
        self.quantizer = self.program("quantize", (
            "#!/bin/sh\n"
            "echo \"$@\" > \"$0.args\"\n"
            "printf quantised > \"$2\"\n"))
        os.chmod(self.quantizer, 0o755)

    def tearDown(self):
        self.dir.cleanup()

    def program(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def book(self, lines):
        path = os.path.join(self.root, "book.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(json.dumps(line) + "\n" for line in lines))
        return path

    def run_script(self, data, *extra, start="org/base", **env):
        command = [sys.executable, TRAIN, "--start", start, "--data", data, "--out", self.out, "--final", self.final,
                   "--name", "New", "--convert-script", self.converter, "--quantize-bin", self.quantizer,
                   "--hf-cache", os.path.join(self.root, "hf-cache"), *extra]
        done = subprocess.run(command, capture_output=True, text=True, env=stub_env(QLM_STUB_LOG=self.log, **env))
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        return done, lines

    def stub_log(self, kind):
        with open(self.log) as f:
            return [entry for entry in map(json.loads, f) if entry["kind"] == kind]

    def test_a_whole_run(self):
        data = self.book([lesson(("user", f"q{i}"), ("assistant", f"a{i}")) for i in range(150)])
        done, lines = self.run_script(data)
        self.assertEqual(done.returncode, 0, done.stderr)
        progress = [(line.get("stage"), line.get("pct")) for line in lines[:-1]]
        self.assertEqual(progress[:7], [("engine", 1), ("engine", 3), ("load", 6), ("load", 12), ("load", 14),
                                        ("train", 15), ("train", 16)])
        self.assertEqual(progress[-4:], [("merge", 87), ("convert", 92), ("convert", 96), ("done", 100)])
        messages = [line["msg"] for line in lines[:-1]]
        self.assertEqual(messages[1], "Running on processor only")
        self.assertEqual(messages[2], "Opening the starting model")
        self.assertEqual(messages[3], "0.50 billion parameters \u00b7 150 lessons \u00b7 3 passes \u00b7 rank 16")
        self.assertEqual(messages[4], "150 lessons ready \u00b7 learning from the assistant's answers")
        steps = int(150 * 3.0 / 8)
        self.assertEqual(messages[5], f"Training ({steps} steps)")
        self.assertEqual(messages[6], f"step 1 of {steps}")
        self.assertEqual(lines[-6], {"stage": "train", "pct": 85, "msg": f"step {steps} of {steps} \u00b7 loss {2.0 / steps:.3f}"})
        self.assertEqual(messages[-2], "Shrinking to Q8_0")
        self.assertRegex(messages[-1], r"^Finished in \d+ s \u00b7 0\.00 GB \u00b7 Q8_0$")
        result = lines[-1]["result"]
        self.assertEqual(list(lines[-1]), ["result"])
        self.assertEqual({k: result[k] for k in ("final", "hf_dir", "adapter", "lessons", "epochs", "rank", "lr", "quant")},
                         {"final": self.final, "hf_dir": os.path.join(self.out, "hf"), "adapter": None, "lessons": 150,
                          "epochs": 3.0, "rank": 16, "lr": 0.0002, "quant": "Q8_0"})
        # The work folder keeps the full-precision model only; the finished file is in place.
        self.assertEqual(sorted(os.listdir(self.out)), ["hf"])
        self.assertEqual(read(self.final), "quantised")
        self.assertFalse(os.path.exists(self.final + ".part"))
        # The standard encoder's form, characters beyond ASCII escaped.
        self.assertIn('"msg": "0.50 billion parameters \\u00b7 150 lessons', done.stdout)
        [settings] = [entry["settings"] for entry in self.stub_log("train")]
        self.assertEqual((settings["gradient_accumulation_steps"], settings["warmup_steps"], settings["optim"],
                          settings["save_strategy"], settings["gradient_checkpointing"]),
                         (8, 1, "adamw_torch", "no", False))
        self.assertNotIn("gradient_checkpointing_kwargs", settings)
        [lora] = self.stub_log("lora")
        self.assertEqual(lora["settings"], {"r": 16, "lora_alpha": 32, "lora_dropout": 0.05, "bias": "none",
                                            "task_type": "CAUSAL_LM",
                                            "target_modules": ["down_proj", "q_proj", "v_proj"]})
        self.assertEqual(read(self.converter + ".args"),
                         repr([os.path.join(self.out, "hf"), "--outfile", os.path.join(self.out, "model-f16.gguf"),
                               "--outtype", "f16", "--model-name", "New"]))

    def test_options_reach_the_parts(self):
        data = self.book([lesson(("user", "q"), ("assistant", "a"))] * 90)
        done, lines = self.run_script(data, "--quant", "F16", "--keep-adapter", "--epochs", "1", "--rank", "4",
                                      QLM_STUB_PARAMS="3000000000")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(self.quantizer + ".args").split(),
                         [os.path.join(self.out, "model-f16.gguf"), self.final + ".part", "F16"])
        self.assertEqual([line["msg"] for line in lines if line.get("stage") == "save"], ["Saving the add-on"])
        self.assertEqual(lines[-1]["result"]["adapter"], os.path.join(self.out, "adapter"))
        self.assertEqual(sorted(os.listdir(self.out)), ["adapter", "hf"])
        self.assertIn("3.00 billion parameters \u00b7 90 lessons \u00b7 1 passes \u00b7 rank 4", [l.get("msg") for l in lines])
        [settings] = [entry["settings"] for entry in self.stub_log("train")]
        self.assertTrue(settings["gradient_checkpointing"])

    def test_adapter_only(self):
        data = self.book([lesson(("user", "q"), ("assistant", "a"))])
        done, lines = self.run_script(data, "--no-merge")
        self.assertEqual(done.returncode, 0, done.stderr)
        adapter = os.path.join(self.out, "adapter")
        self.assertEqual(lines[-2:], [{"stage": "save", "pct": 86, "msg": "Saving the add-on"},
                                      {"stage": "done", "pct": 100, "msg": f"Add-on saved in {adapter}"}])
        self.assertFalse(os.path.exists(self.final))

    def test_a_gguf_start_is_unpacked_once(self):
        data = self.book([lesson(("user", "q"), ("assistant", "a"))])
        start = os.path.join(self.root, "Start.GGUF")
        self.program("Start.GGUF", "GGUF")
        done, lines = self.run_script(data, start=start)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn({"stage": "load", "pct": 6, "msg": "Opening the starting model (reading a .gguf; this takes longer)"}, lines)
        self.assertIn({"stage": "load", "pct": 7, "msg": "Unpacking the .gguf into full precision (one time)"}, lines)
        config = json.loads(read(os.path.join(self.out, "start-hf", "config.json")))
        self.assertNotIn("quantization_config", config)
        sources = [entry["source"] for entry in self.stub_log("model")]
        self.assertEqual(sources[:2], [self.root, os.path.join(self.out, "start-hf")])
        os.remove(self.log)
        done, lines = self.run_script(data, start=start)
        self.assertNotIn(7, [line.get("pct") for line in lines])

    def test_reported_failures(self):
        good = [lesson(("user", "q"), ("assistant", "a"))]
        cases = [
            ("empty book", [], {}, train.EMPTY_BOOK),
            ("missing part", good, {"QLM_STUB_MISSING": "peft"},
             "The engine is missing a part: No module named 'peft'. Reinstall it from Settings \u2192 Models \u2192 Training."),
            ("unopenable start", good, {"QLM_STUB_OPEN_FAIL": "no such repo"}, "Could not open the starting model: no such repo"),
            ("no answers", [lesson(("user", "q"))] * 3, {}, train.NOTHING_TO_LEARN),
            ("out of memory", good, {"QLM_STUB_TRAIN_FAIL": "oom"}, train.OUT_OF_MEMORY),
            ("trainer error", good, {"QLM_STUB_TRAIN_FAIL": "bad shapes"}, "Training stopped: bad shapes"),
        ]
        for name, lessons, env, message in cases:
            with self.subTest(name):
                done, lines = self.run_script(self.book(lessons), **env)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(lines[-1], {"stage": "failed", "pct": None, "msg": message})

    def test_skipped_lessons_are_counted(self):
        data = self.book([lesson(("user", "q"), ("assistant", "a")), lesson(("user", "only"))])
        done, lines = self.run_script(data)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("1 lessons ready \u00b7 learning from the assistant's answers \u00b7 1 skipped (no answer or unreadable)",
                      [line.get("msg") for line in lines])

    def test_helper_failures_report_their_tail(self):
        data = self.book([lesson(("user", "q"), ("assistant", "a"))])
        self.converter = self.program("convert.py", "import sys\nfor i in range(1, 9): print(f'e{i}', file=sys.stderr)\nsys.exit(1)\n")
        done, lines = self.run_script(data)
        self.assertEqual(lines[-1]["msg"], "Could not write the model file: e3 | e4 | e5 | e6 | e7 | e8")
        self.converter = self.program("convert.py", "import sys\nargs = sys.argv\nopen(args[args.index('--outfile') + 1], 'w').write('x')\n")
        self.quantizer = self.program("quantize", "#!/bin/sh\necho 'unknown type'\nexit 3\n")
        done, lines = self.run_script(data)
        self.assertEqual((done.returncode, lines[-1]["msg"]), (1, "Could not shrink the model file: unknown type"))

    def test_a_malformed_command_line(self):
        done = subprocess.run([sys.executable, TRAIN, "--data", "x"], capture_output=True, text=True, env=stub_env())
        self.assertEqual(done.returncode, 2)
        self.assertIn("usage:", done.stderr)
        self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    unittest.main()
