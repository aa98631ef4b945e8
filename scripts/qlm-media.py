#!/usr/bin/env python3
"""The media and voice engine: a small HTTP server on 127.0.0.1 that makes pictures, clips and
music, turns speech into text and text into speech, and fetches the models it needs.

Only the node that started it may call it: every request must carry the token the node put in
QLM_ENGINE_TOKEN, in the header x-qlm-engine-token, and name 127.0.0.1 with the engine's port as
its Host.
"""

import argparse
import fnmatch
import gc
import hmac
import json
import math
import os
import sys
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HUB_PAGE = "https://huggingface.co"
KOKORO_RELEASE = "https://github.com/thewh1teagle/kokoro-onnx/releases/download/model-files-v1.0"
KOKORO_FILES = ("kokoro-v1.0.onnx", "voices-v1.0.bin")
BLOCK = 1024 * 1024

IMAGE_ALLOW = ["*.json", "*.txt", "*.safetensors", "*.model", "*.py", "tokenizer*", "*fp16*"]
IMAGE_IGNORE = ["*.ckpt", "*.bin", "*.msgpack", "*.h5", "*onnx*"]
OTHER_IGNORE = ["*.msgpack", "*.h5", "*onnx*", "*.ckpt"]

# model: (steps, guidance or None, size, negative prompt used)
IMAGE_DEFAULTS = {
    "black-forest-labs/flux-3-image-klein": (16, None, 1024, False),
    "Qwen/Qwen-Image-2.1-Turbo": (8, None, 1024, False),
    "black-forest-labs/FLUX.2-klein-9B": (4, 1.0, 1024, False),
    "Tongyi-MAI/Z-Image-Turbo": (9, 0.0, 1024, False),
    "black-forest-labs/FLUX.2-klein-4B": (4, 1.0, 1024, False),
    "black-forest-labs/FLUX.1-schnell": (4, 0.0, 1024, False),
    "stabilityai/stable-diffusion-xl-base-1.0": (25, None, 1024, True),
    "stable-diffusion-v1-5/stable-diffusion-v1-5": (25, None, 512, True),
}
IMAGE_OTHER = (25, None, 1024, False)
MODULAR = {"black-forest-labs/flux-3-image-klein"}

# model: (width, height, frames per second, guidance)
VIDEO_DEFAULTS = {
    "Wan-AI/Wan2.2-TI2V-5B-Diffusers": (1280, 704, 24, 5.0),
    "Wan-AI/Wan2.1-T2V-1.3B-Diffusers": (832, 480, 16, 5.0),
}
VIDEO_OTHER = (832, 480, 16, 5.0)

BUSY = "another model is still downloading; wait for it to finish"
NO_PATH = "no such path"
FORBIDDEN = "this engine answers only the node that started it"
OUT_OF_MEMORY = "The graphics card ran out of memory for this model. Try a smaller one."
NO_PICTURE_LIBRARY = "the engine's picture library is missing; reinstall the engine"
NEWER_ENGINE = "this model needs a newer engine: Settings \u203a Picture, video, music \u2192 Update the engine"
NOT_A_CHECKPOINT = "The engine could not read {} as a Stable Diffusion 1.5 or XL checkpoint: {}"
NO_IMAGE_START = ("this picture model cannot start from a picture; choose FLUX.2 klein or another "
                  "model that edits pictures")

STATE = {"loaded": {}, "download": None, "device": "cpu", "placement": "", "last_use": time.time(),
         "working": 0}
LOCK = threading.Lock()
STATE_LOCK = threading.Lock()
OPTIONS = argparse.Namespace(port=7792, models="", voices="")


def log(*parts):
    print("[qlm-media]", *parts, file=sys.stderr, flush=True)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="qlm-media.py")
    parser.add_argument("--port", type=int, default=7792)
    parser.add_argument("--models", required=True)
    parser.add_argument("--voices", default="")
    return parser.parse_args(argv)


def idle_seconds():
    try:
        return int(os.environ.get("QLM_ENGINE_IDLE", "600"))
    except ValueError:
        return 600


def given(body, key, default=None):
    """A member with a default: absent, null, 0 and empty count as not given."""
    value = body.get(key)
    return default if value in (None, 0, "", [], {}) or value is False else value


def voices_dir():
    return OPTIONS.voices or os.path.join(OPTIONS.models, "voices")


def hub_cache_dir(model):
    return os.path.join(OPTIONS.models, "hub", "hub", "models--" + model.replace("/", "--"))


# --- models on disk -------------------------------------------------------------------------------

def local_dir(model):
    own = os.path.join(OPTIONS.models, "local", model.replace("/", "--"))
    for marker in ("model_index.json", "config.json", "modular_model_index.json"):
        if os.path.isfile(os.path.join(own, marker)):
            return own
    try:
        with open(os.path.join(OPTIONS.models, "local", "paths.json"), encoding="utf-8") as f:
            paths = json.load(f)
        path = paths.get(model) if isinstance(paths, dict) else None
        if isinstance(path, str) and os.path.exists(path):
            return path
    except (OSError, ValueError):
        pass
    return None


def have(kind, model):
    if kind == "speaking":
        return all(os.path.isfile(os.path.join(voices_dir(), name)) for name in KOKORO_FILES)
    if kind == "hearing":
        return os.path.isdir(os.path.join(OPTIONS.models, "whisper", model))
    if model and local_dir(model):
        return True
    cache = hub_cache_dir(model)
    blobs = os.path.join(cache, "blobs")
    if not os.path.isdir(os.path.join(cache, "snapshots")) or not os.path.isdir(blobs):
        return False
    total = 0
    for entry in os.scandir(blobs):
        if entry.name.endswith(".incomplete"):
            return False
        if entry.is_file(follow_symlinks=False):
            total += entry.stat(follow_symlinks=False).st_size
    return total > 1_000_000


def folder_bytes(folder):
    total = 0
    for root, _dirs, files in os.walk(folder):
        for name in files:
            try:
                path = os.path.join(root, name)
                if not os.path.islink(path):
                    total += os.stat(path, follow_symlinks=False).st_size
            except OSError:
                pass
    return total


# --- downloads ------------------------------------------------------------------------------------

def set_download(record):
    with STATE_LOCK:
        STATE["download"] = record


def download_reason(error, model):
    text = str(error)
    page = HUB_PAGE + "/" + model
    lowered = text.lower()
    spaced = " " + text + " "
    gated = (type(error).__name__ == "GatedRepoError" or "gated" in lowered or " 401 " in spaced
             or ("403" in text and "huggingface" in lowered))
    if gated:
        if os.environ.get("HF_TOKEN"):
            return ("Hugging Face refused the download: this model's maker asks you to accept its terms "
                    f"first. Open {page}, accept them with the account your Hugging Face key belongs to, "
                    "then download again.")
        return (f"This model's maker asks you to accept its terms first. Open {page}, accept them, then "
                "save your Hugging Face key in Settings \u203a Picture, video, music and download again.")
    if "No space left" in text or (isinstance(error, OSError) and "28" in text):
        return "The disk is full. Free some space, then download again; what was already fetched is kept."
    if (isinstance(error, (ConnectionError, TimeoutError, urllib.error.URLError)) or "Connection" in text):
        return "The connection to Hugging Face dropped. Download again; it carries on from where it stopped."
    return text[:400] if text else type(error).__name__


def watch_progress(kind, model, folder, total):
    samples = []
    while True:
        with STATE_LOCK:
            record = STATE["download"]
            if not record or record.get("status") != "downloading" or record.get("model") != model:
                return
        completed = folder_bytes(folder)
        now = time.time()
        samples.append((now, completed))
        samples = [s for s in samples if now - s[0] <= 5]
        speed = 0
        if len(samples) >= 2 and samples[-1][0] > samples[0][0]:
            speed = max(0, int((completed - samples[0][1]) / (samples[-1][0] - samples[0][0])))
        shown = min(completed, total) if total else completed
        with STATE_LOCK:
            if STATE["download"] is record:
                record.update(completed=shown, total=total, speed=speed,
                              pct=int(100 * shown / total) if total else 0)
        time.sleep(1)


def repo_total(model, allow, ignore):
    try:
        import huggingface_hub
        info = huggingface_hub.HfApi().model_info(model, files_metadata=True)
        total = 0
        for sibling in info.siblings or []:
            name = sibling.rfilename
            if allow is not None and not any(fnmatch.fnmatch(name, p) for p in allow):
                continue
            if ignore and any(fnmatch.fnmatch(name, p) for p in ignore):
                continue
            total += sibling.size or 0
        return total
    except Exception as e:
        log("could not read the size of", model, e)
        return 0


def fetch_kokoro(progress=None):
    folder = voices_dir()
    os.makedirs(folder, exist_ok=True)
    sizes = []
    for name in KOKORO_FILES:
        try:
            request = urllib.request.Request(KOKORO_RELEASE + "/" + name, method="HEAD")
            with urllib.request.urlopen(request, timeout=30) as answer:
                sizes.append(int(answer.headers.get("Content-Length") or 0))
        except Exception:
            sizes.append(0)
    total = sum(sizes)
    for index, name in enumerate(KOKORO_FILES):
        final = os.path.join(folder, name)
        if os.path.exists(final):
            continue
        partial = final + ".part"
        have_bytes = os.path.getsize(partial) if os.path.exists(partial) else 0
        request = urllib.request.Request(KOKORO_RELEASE + "/" + name)
        if have_bytes:
            request.add_header("Range", f"bytes={have_bytes}-")
        try:
            answer = urllib.request.urlopen(request, timeout=60)
        except urllib.error.HTTPError as e:
            if e.code == 416 and sizes[index] > 0 and have_bytes >= sizes[index]:
                os.replace(partial, final)
                continue
            raise
        with answer:
            mode = "ab" if have_bytes and answer.status == 206 else "wb"
            done = have_bytes if mode == "ab" else 0
            with open(partial, mode) as out:
                while True:
                    block = answer.read(BLOCK)
                    if not block:
                        break
                    out.write(block)
                    done += len(block)
                    if progress:
                        progress(done + sum(sizes[:index]), total)
        os.replace(partial, final)


def run_download(kind, model, allow):
    record = {"kind": kind, "model": model, "status": "downloading", "pct": 0, "completed": 0,
              "total": 0, "speed": 0}
    set_download(record)
    try:
        if kind == "speaking":
            def progress(done, total):
                with STATE_LOCK:
                    record.update(completed=done, total=total, pct=int(100 * done / total) if total else 0)
            fetch_kokoro(progress)
        else:
            import huggingface_hub
            if kind == "hearing":
                repo = f"Systran/faster-whisper-{model}"
                target = os.path.join(OPTIONS.models, "whisper", model)
                total = repo_total(repo, None, None)
                threading.Thread(target=watch_progress, args=(kind, model, target, total), daemon=True).start()
                huggingface_hub.snapshot_download(repo, local_dir=target)
            else:
                if allow is not None:
                    patterns, ignore = allow, None
                elif kind == "image":
                    patterns, ignore = IMAGE_ALLOW, IMAGE_IGNORE
                else:
                    patterns, ignore = None, OTHER_IGNORE
                total = repo_total(model, patterns, ignore)
                threading.Thread(target=watch_progress, args=(kind, model, hub_cache_dir(model), total),
                                 daemon=True).start()
                huggingface_hub.snapshot_download(model, allow_patterns=patterns, ignore_patterns=ignore)
        set_download({"kind": kind, "model": model, "status": "done", "pct": 100})
    except Exception as e:
        log("download of", model, "failed:", traceback.format_exc())
        set_download({"kind": kind, "model": model, "status": "failed",
                      "error": download_reason(e, model), "pct": 0})


def start_download(body):
    kind = str(body.get("kind") or "")
    model = str(body.get("model") or "")
    allow = body.get("allow")
    with STATE_LOCK:
        record = STATE["download"]
        if record and record.get("status") == "downloading":
            return 409, {"error": BUSY}
        # Taken at once, so that a second request in a row is refused.
        STATE["download"] = {"kind": kind, "model": model, "status": "downloading", "pct": 0,
                             "completed": 0, "total": 0, "speed": 0}
    threading.Thread(target=run_download, args=(kind, model, allow if isinstance(allow, list) else None),
                     daemon=True).start()
    return 200, {"ok": True}


# --- loading --------------------------------------------------------------------------------------

def torch_module():
    import torch
    return torch


def number_type(torch, fp16_variant):
    if STATE["device"] == "cuda":
        return torch.float16 if fp16_variant else torch.bfloat16
    return torch.float32


def newer_engine(error):
    text = str(error)
    return (isinstance(error, (AttributeError, ImportError, ValueError))
            and ("has no attribute" in text or "cannot import" in text
                 or ("not found" in text.lower() and "Pipeline" in text)))


def load_single_file(diffusers, path, dtype):
    xl_first = os.path.getsize(path) > 4.5e9
    order = [diffusers.StableDiffusionXLPipeline, diffusers.StableDiffusionPipeline]
    if not xl_first:
        order.reverse()
    reason = None
    for cls in order:
        try:
            return cls.from_single_file(path, torch_dtype=dtype)
        except Exception as e:
            reason = e
    raise RuntimeError(NOT_A_CHECKPOINT.format(os.path.basename(path), str(reason)[:300]))


def place(pipe, kind, torch):
    head = 3.0e9 if kind == "video" else 1.5e9
    sizes = []
    for component in getattr(pipe, "components", {}).values():
        if hasattr(component, "parameters"):
            size = sum(p.numel() * p.element_size() for p in component.parameters())
            if hasattr(component, "buffers"):
                size += sum(b.numel() * b.element_size() for b in component.buffers())
            sizes.append(size)
    total, largest = sum(sizes), max(sizes or [0])
    free = torch.cuda.mem_get_info()[0]
    if free >= total + head:
        pipe.to("cuda")
        placement = "card"
    elif free >= largest + head and hasattr(pipe, "enable_model_cpu_offload"):
        pipe.enable_model_cpu_offload()
        placement = "card and memory in turns"
    elif hasattr(pipe, "enable_sequential_cpu_offload"):
        pipe.enable_sequential_cpu_offload()
        placement = "streamed through the card"
    else:
        pipe.to("cuda")
        placement = "card"
    STATE["placement"] = placement
    log(f"{kind}: {total / 1e9:.1f} GB in parts up to {largest / 1e9:.1f} GB, {free / 1e9:.1f} GB free "
        f"on the card -> {placement}")
    if hasattr(pipe, "enable_vae_slicing"):
        try:
            pipe.enable_vae_slicing()
        except Exception:
            pass


def pipeline(kind, model, fp16_variant=False):
    with LOCK:
        key = f"{kind}:{model}"
        if key in STATE["loaded"]:
            return STATE["loaded"][key]
        for other in [k for k in STATE["loaded"] if k.startswith(kind + ":")]:
            del STATE["loaded"][other]
        gc.collect()
        torch = torch_module()
        STATE["device"] = "cuda" if torch.cuda.is_available() else "cpu"
        source = local_dir(model) or model
        if kind == "music" and "musicgen" in model:
            import transformers
            processor = transformers.AutoProcessor.from_pretrained(source)
            music = transformers.MusicgenForConditionalGeneration.from_pretrained(source, use_safetensors=True)
            music.to(STATE["device"])
            STATE["loaded"][key] = (processor, music)
            return STATE["loaded"][key]
        try:
            import diffusers
        except ImportError:
            raise RuntimeError(NO_PICTURE_LIBRARY)
        dtype = number_type(torch, fp16_variant)
        settings = {"torch_dtype": dtype, "use_safetensors": True}
        if fp16_variant:
            settings["variant"] = "fp16"
        try:
            if os.path.isfile(source):
                pipe = load_single_file(diffusers, source, dtype)
            elif model in MODULAR or (os.path.isdir(source)
                                      and os.path.isfile(os.path.join(source, "modular_model_index.json"))
                                      and not os.path.isfile(os.path.join(source, "model_index.json"))):
                pipe = diffusers.ModularPipeline.from_pretrained(source)
                pipe.load_components(torch_dtype=dtype)
            else:
                pipe = diffusers.DiffusionPipeline.from_pretrained(source, **settings)
        except Exception as e:
            if newer_engine(e):
                raise RuntimeError(NEWER_ENGINE)
            raise
        if STATE["device"] == "cuda":
            place(pipe, kind, torch)
        else:
            pipe.to("cpu")
        STATE["loaded"][key] = pipe
        return pipe


# --- making ---------------------------------------------------------------------------------------

def image_size(width, height, size, pictures):
    if pictures and not width and not height:
        w, h = pictures[0].size
        scale = math.sqrt(size * size / (w * h))
        return max(256, int(w * scale) // 16 * 16), max(256, int(h * scale) // 16 * 16)
    return width or size, height or size


def make_image(body):
    from PIL import Image, ImageOps
    model, out = body["model"], body["out"]
    prompt = body["prompt"]
    pictures = [ImageOps.exif_transpose(Image.open(p)).convert("RGB") for p in body.get("images") or []]
    pipe = pipeline("image", model, bool(body.get("fp16_variant")))
    steps_default, guidance, size, negative_ok = IMAGE_DEFAULTS.get(model, IMAGE_OTHER)
    generator = None
    seed = given(body, "seed")
    if seed is not None:
        generator = torch_module().Generator(device="cpu").manual_seed(int(seed))
    width, height = image_size(given(body, "width"), given(body, "height"), size, pictures)
    settings = {"prompt": prompt, "num_inference_steps": given(body, "steps", steps_default),
                "width": width, "height": height, "generator": generator}
    if guidance is not None:
        settings["guidance_scale"] = guidance
    if given(body, "negative") and negative_ok:
        settings["negative_prompt"] = body["negative"]
    if "schnell" in model:
        settings["max_sequence_length"] = 256
    image_argument = (pictures[0] if len(pictures) == 1 else pictures) if pictures else None
    if model in MODULAR or type(pipe).__name__.startswith("Modular"):
        if image_argument is not None:
            settings["image"] = image_argument
        result = pipe(**settings, output="images")
        result[0].save(out)
        return {"file": out}
    if pictures:
        import inspect
        if "image" in inspect.signature(pipe.__call__).parameters:
            settings["image"] = image_argument
        else:
            import diffusers
            try:
                pipe = diffusers.AutoPipelineForImage2Image.from_pipe(pipe)
            except Exception:
                raise RuntimeError(NO_IMAGE_START)
            settings.pop("width")
            settings.pop("height")
            settings["image"] = pictures[0].resize((width, height))
            settings["strength"] = given(body, "strength", 0.6)
    pipe(**settings).images[0].save(out)
    return {"file": out}


def video_frames(frames):
    frames = frames or 49
    return frames - ((frames - 1) % 4)


def make_video(body):
    model, out = body["model"], body["out"]
    pipe = pipeline("video", model)
    width, height, fps, guidance = VIDEO_DEFAULTS.get(model, VIDEO_OTHER)
    result = pipe(prompt=body["prompt"], negative_prompt=given(body, "negative"),
                  height=given(body, "height", height), width=given(body, "width", width),
                  num_frames=video_frames(given(body, "frames")),
                  num_inference_steps=given(body, "steps", 30), guidance_scale=guidance)
    from diffusers.utils import export_to_video
    export_to_video(result.frames[0], out, fps=given(body, "fps", fps))
    return {"file": out}


def music_duration(seconds):
    return min(600, max(10, seconds))


def music_tokens(seconds):
    return min(int(seconds * 50), 1500)


def make_music(body):
    model, out = body["model"], body["out"]
    seconds = given(body, "seconds", 10)
    loaded = pipeline("music", model)
    from scipy.io import wavfile
    if "musicgen" not in model:
        result = loaded(prompt=given(body, "tags") or body.get("prompt", ""), lyrics=body.get("lyrics") or "",
                        audio_duration=music_duration(seconds), num_inference_steps=given(body, "steps", 8))
        audio = result.audios[0]
        if hasattr(audio, "float"):
            audio = audio.float().cpu().numpy()
        if getattr(audio, "ndim", 1) == 2 and audio.shape[0] < audio.shape[1]:
            audio = audio.T
        wavfile.write(out, getattr(loaded, "sample_rate", None) or 48000, audio)
        return {"file": out}
    processor, music = loaded
    inputs = processor(text=[body.get("prompt", "")], padding=True, return_tensors="pt").to(music.device)
    result = music.generate(**inputs, do_sample=True, guidance_scale=3, max_new_tokens=music_tokens(seconds))
    wavfile.write(out, music.config.audio_encoder.sampling_rate, result[0, 0].cpu().numpy())
    return {"file": out}


def speak(body):
    with LOCK:
        if "tts" not in STATE["loaded"]:
            folder = voices_dir()
            if not all(os.path.isfile(os.path.join(folder, n)) for n in KOKORO_FILES):
                fetch_kokoro()
            import kokoro_onnx
            STATE["loaded"]["tts"] = kokoro_onnx.Kokoro(*(os.path.join(folder, n) for n in KOKORO_FILES))
        voice = STATE["loaded"]["tts"]
    samples, rate = voice.create(body["text"], voice=body.get("voice") or "af_heart", speed=1.0, lang="en-us")
    import soundfile
    soundfile.write(body["out"], samples, rate)
    return {"file": body["out"]}


def hear(size, audio):
    import io
    key = f"stt:{size}"
    with LOCK:
        if key not in STATE["loaded"]:
            folder = os.path.join(OPTIONS.models, "whisper", size)
            if not os.path.isdir(folder):
                import huggingface_hub
                huggingface_hub.snapshot_download(f"Systran/faster-whisper-{size}", local_dir=folder)
            import faster_whisper
            cuda = STATE["device"] == "cuda" or torch_module().cuda.is_available()
            STATE["loaded"][key] = faster_whisper.WhisperModel(
                folder, device="cuda" if cuda else "cpu", compute_type="float16" if cuda else "int8")
        model = STATE["loaded"][key]
    segments, _info = model.transcribe(io.BytesIO(audio), vad_filter=True)
    return {"text": " ".join(s.text.strip() for s in segments).strip()}


# --- idle release ---------------------------------------------------------------------------------

def release_if_idle(limit):
    with STATE_LOCK:
        record = STATE["download"]
        downloading = bool(record) and record.get("status") == "downloading"
        quiet = time.time() - STATE["last_use"]
        busy = STATE["working"] > 0
    if not STATE["loaded"] or downloading or busy or quiet <= limit:
        return False
    with LOCK:
        STATE["loaded"].clear()
    gc.collect()
    try:
        torch = torch_module()
        if torch.cuda.is_available():
            torch.cuda.empty_cache()
    except Exception:
        pass
    log("idle for", int(quiet), "seconds: models released from memory")
    return True


def release_when_idle():
    limit = idle_seconds()
    # Every 30 seconds, or more often when the quiet time allowed is shorter.
    period = max(1, min(30, limit))
    while True:
        time.sleep(period)
        try:
            release_if_idle(limit)
        except Exception:
            log("idle release failed:", traceback.format_exc())


# --- HTTP -----------------------------------------------------------------------------------------

def failure_text(error):
    text = str(error)
    if "out of memory" in text.lower():
        return OUT_OF_MEMORY
    return text or type(error).__name__


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def allowed(self):
        token = os.environ.get("QLM_ENGINE_TOKEN", "")
        sent = self.headers.get("x-qlm-engine-token", "")
        host = self.headers.get("Host", "")
        return (bool(token) and hmac.compare_digest(sent.encode("utf-8"), token.encode("utf-8"))
                and host == f"127.0.0.1:{OPTIONS.port}")

    def do_GET(self):
        if not self.allowed():
            return self.answer(403, {"error": FORBIDDEN})
        path = self.path
        if path.startswith("/health"):
            with STATE_LOCK:
                download = dict(STATE["download"]) if STATE["download"] else None
            return self.answer(200, {"ok": True, "device": STATE["device"], "loaded": list(STATE["loaded"]),
                                     "download": download})
        if path.startswith("/download/status"):
            with STATE_LOCK:
                download = dict(STATE["download"]) if STATE["download"] else {"status": "idle"}
            return self.answer(200, download)
        if path.startswith("/have"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
            kind = query.get("kind", [""])[0]
            model = query.get("model", [""])[0]
            return self.answer(200, {"have": have(kind, model)})
        return self.answer(404, {"error": NO_PATH})

    def do_POST(self):
        if not self.allowed():
            return self.answer(403, {"error": FORBIDDEN})
        with STATE_LOCK:
            STATE["last_use"] = time.time()
        split = urllib.parse.urlsplit(self.path)
        making = split.path in ("/image", "/video", "/music")
        try:
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            if split.path.startswith("/stt"):
                size = urllib.parse.parse_qs(split.query).get("model", ["small"])[0] or "small"
                return self.answer(200, hear(size, raw))
            body = json.loads(raw.decode("utf-8")) if raw else {}
            if not isinstance(body, dict):
                raise ValueError("the request body is not a JSON object")
            if split.path == "/download":
                return self.answer(*start_download(body))
            if split.path == "/tts":
                return self.answer(200, speak(body))
            if not making:
                return self.answer(404, {"error": NO_PATH})
            with STATE_LOCK:
                STATE["working"] += 1
            try:
                maker = {"/image": make_image, "/video": make_video, "/music": make_music}[split.path]
                return self.answer(200, maker(body))
            finally:
                with STATE_LOCK:
                    STATE["working"] -= 1
                    STATE["last_use"] = time.time()
        except Exception as e:
            log("request", self.path, "failed:", traceback.format_exc())
            return self.answer(500, {"error": failure_text(e)})


def main(argv=None):
    global OPTIONS
    OPTIONS = parse_args(sys.argv[1:] if argv is None else argv)
    os.makedirs(OPTIONS.models, exist_ok=True)
    os.environ.setdefault("HF_HOME", os.path.join(OPTIONS.models, "hub"))
    os.environ.setdefault("HF_HUB_DISABLE_TELEMETRY", "1")
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    server = ThreadingHTTPServer(("127.0.0.1", OPTIONS.port), Handler)
    # Said once the port is ours: a port another program holds ends the engine here instead. Port 0
    # takes one the system picks, and the Host check then names that one.
    OPTIONS.port = server.server_address[1]
    log(f"serving on 127.0.0.1:{OPTIONS.port}, models in {OPTIONS.models}")
    threading.Thread(target=release_when_idle, daemon=True).start()
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
