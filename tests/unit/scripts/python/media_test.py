import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from common import MEDIA, load, stub_env

media = load(MEDIA, "qlm_media")
TOKEN = "test-token-123"


SERVING = re.compile(r"\[qlm-media\] serving on 127\.0\.0\.1:(\d+), models in (.*)")


def start_engine(arguments, environment):
    """The engine on a port it binds itself (port 0): one picked free here could be another test's
    server by the time the engine binds. Gives the process, its port and the models folder it named."""
    process = subprocess.Popen([sys.executable, MEDIA, "--port", "0", *arguments],
                               stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, env=environment)
    first = process.stderr.readline().strip()
    said = SERVING.fullmatch(first)
    if not said or said[1] == "0":
        process.kill()
        process.wait()
        process.stderr.close()
        raise AssertionError(f"the engine did not start: {first}")
    return process, int(said[1]), said[2]


def eventually(done, limit=30):
    ends = time.monotonic() + limit
    while not done():
        if time.monotonic() > ends:
            return False
        time.sleep(0.02)
    return True


class Engine(unittest.TestCase):
    """The engine as the node runs it, on a port of its own, with the stand-in libraries."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.models = os.path.join(self.dir.name, "models")
        self.voices = os.path.join(self.dir.name, "voices")
        self.hold = os.path.join(self.dir.name, "release")
        self.start()

    def start(self, **env):
        environment = stub_env(**{"QLM_ENGINE_TOKEN": TOKEN, "QLM_STUB_HOLD": self.hold, **env})
        self.process, self.port, models = start_engine(["--models", self.models, "--voices", self.voices], environment)
        self.assertEqual(models, self.models)

    def tearDown(self):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()
        self.dir.cleanup()

    def call(self, method, path, body=None, headers=None, raw=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        sent = {"Host": f"127.0.0.1:{self.port}", "x-qlm-engine-token": TOKEN}
        sent.update(headers or {})
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        connection.putrequest(method, path, skip_host=True)
        for name, value in sent.items():
            if value is not None:
                connection.putheader(name, value)
        if data is not None:
            connection.putheader("Content-Length", str(len(data)))
        connection.endheaders(data)
        answer = connection.getresponse()
        status, text = answer.status, answer.read()
        self.assertEqual(answer.getheader("Content-Type"), "application/json")
        connection.close()
        return status, json.loads(text)

    def made(self, path, body):
        out = os.path.join(self.dir.name, "out.json")
        status, answer = self.call("POST", path, dict(body, out=out))
        self.assertEqual((status, answer), (200, {"file": out}))
        with open(out) as f:
            return json.load(f)

    def test_health_and_status_before_anything(self):
        self.assertEqual(self.call("GET", "/health"), (200, {"ok": True, "device": "cpu", "loaded": [], "download": None}))
        self.assertEqual(self.call("GET", "/download/status"), (200, {"status": "idle"}))
        self.assertEqual(self.call("GET", "/health?x=1")[0], 200)

    def test_only_the_node_is_answered(self):
        for name, headers in [("no token", {"x-qlm-engine-token": None}), ("wrong token", {"x-qlm-engine-token": "nope"}),
                              ("other host", {"Host": f"localhost:{self.port}"}), ("other port", {"Host": "127.0.0.1:1"}),
                              ("no host", {"Host": None})]:
            with self.subTest(name):
                self.assertEqual(self.call("GET", "/health", headers=headers), (403, {"error": media.FORBIDDEN}))
                self.assertEqual(self.call("POST", "/download", {"kind": "image", "model": "a/b"}, headers=headers)[0], 403)
        self.assertEqual(self.call("GET", "/download/status"), (200, {"status": "idle"}))

    def test_without_a_token_nobody_is_answered(self):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()
        self.start(QLM_ENGINE_TOKEN="")
        self.assertEqual(self.call("GET", "/health", headers={"x-qlm-engine-token": ""})[0], 403)

    def test_unknown_paths(self):
        self.assertEqual(self.call("GET", "/nothing"), (404, {"error": "no such path"}))
        self.assertEqual(self.call("POST", "/nothing", {"a": 1}), (404, {"error": "no such path"}))
        self.assertEqual(self.call("POST", "/nothing", raw=b"not json")[0], 500)

    def test_have(self):
        def have(kind, model):
            return self.call("GET", f"/have?kind={kind}&model={model}")[1]["have"]

        cache = os.path.join(self.models, "hub", "hub", "models--org--pic")
        self.assertFalse(have("image", "org/pic"))
        os.makedirs(os.path.join(cache, "snapshots"))
        os.makedirs(os.path.join(cache, "blobs"))
        with open(os.path.join(cache, "blobs", "a"), "wb") as f:
            f.write(b"x" * 1_000_001)
        self.assertTrue(have("image", "org/pic"))
        open(os.path.join(cache, "blobs", "b.incomplete"), "w").close()
        self.assertFalse(have("image", "org/pic"))
        # A recorded path that is gone is no local copy.
        os.makedirs(os.path.join(self.models, "local"))
        with open(os.path.join(self.models, "local", "paths.json"), "w") as f:
            json.dump({"org/gone": os.path.join(self.dir.name, "gone"), "org/here": self.dir.name}, f)
        self.assertFalse(have("video", "org/gone"))
        self.assertTrue(have("video", "org/here"))
        self.assertFalse(have("hearing", "small"))
        os.makedirs(os.path.join(self.models, "whisper", "small"))
        self.assertTrue(have("hearing", "small"))
        os.makedirs(self.voices)
        open(os.path.join(self.voices, "kokoro-v1.0.onnx"), "w").close()
        self.assertFalse(have("speaking", ""))
        open(os.path.join(self.voices, "voices-v1.0.bin"), "w").close()
        self.assertTrue(have("speaking", ""))
        self.assertEqual(self.call("GET", "/have")[1], {"have": False})

    def test_one_download_at_a_time(self):
        self.assertEqual(self.call("POST", "/download", {"kind": "image", "model": "org/pic"}), (200, {"ok": True}))
        self.assertEqual(self.call("POST", "/download", {"kind": "video", "model": "org/clip"}),
                         (409, {"error": "another model is still downloading; wait for it to finish"}))
        status = self.call("GET", "/download/status")[1]
        self.assertEqual((status["status"], status["model"], status["kind"]), ("downloading", "org/pic", "image"))
        self.assertEqual(self.call("GET", "/health")[1]["download"]["status"], "downloading")
        open(self.hold, "w").close()
        self.assertTrue(eventually(lambda: self.call("GET", "/download/status")[1]["status"] != "downloading"))
        self.assertEqual(self.call("GET", "/download/status")[1],
                         {"kind": "image", "model": "org/pic", "status": "done", "pct": 100})
        self.assertEqual(self.call("POST", "/download", {"kind": "video", "model": "org/clip"})[0], 200)

    def test_frames_and_durations(self):
        for frames, made in [(50, 49), (0, 49), (None, 49), (7, 5), (49, 49)]:
            with self.subTest(frames=frames):
                body = {"model": "Wan-AI/Wan2.1-T2V-1.3B-Diffusers", "prompt": "p"}
                if frames is not None:
                    body["frames"] = frames
                video = self.made("/video", body)
                self.assertEqual((video["call"]["num_frames"], video["fps"], video["call"]["width"]), (made, 16, 832))
        for seconds, duration in [(5, 10), (60, 60), (700, 600), (None, 10)]:
            with self.subTest(seconds=seconds):
                body = {"model": "ACE-Step/ACE-Step-v1-3.5B", "prompt": "p", "tags": "rock"}
                if seconds is not None:
                    body["seconds"] = seconds
                music = self.made("/music", body)
                self.assertEqual((music["data"]["audio_duration"], music["data"]["prompt"], music["rate"]),
                                 (duration, "rock", 44100))
        song = self.made("/music", {"model": "facebook/musicgen-small", "prompt": "p", "seconds": 60})
        self.assertEqual(song["data"]["max_new_tokens"], 1500)
        self.assertEqual(self.made("/music", {"model": "facebook/musicgen-small", "prompt": "p"})["data"]["max_new_tokens"], 500)

    def test_pictures(self):
        xl = self.made("/image", {"model": "stabilityai/stable-diffusion-xl-base-1.0", "prompt": "p", "negative": "n", "seed": 0})
        self.assertEqual((xl["negative_prompt"], xl["generator"], xl["num_inference_steps"], xl["width"]), ("n", None, 25, 1024))
        flux = self.made("/image", {"model": "black-forest-labs/FLUX.1-schnell", "prompt": "p", "negative": "n", "seed": 7})
        self.assertNotIn("negative_prompt", flux)
        self.assertEqual((flux["generator"], flux["guidance_scale"], flux["max_sequence_length"]), ("Generator(cpu, 7)", 0.0, 256))
        picture = os.path.join(self.dir.name, "in.png")
        with open(picture, "w") as f:
            f.write("3000x2000")
        edited = self.made("/image", {"model": "black-forest-labs/FLUX.2-klein-4B", "prompt": "p", "images": [picture]})
        self.assertEqual((edited["width"], edited["height"], edited["image"]), (1248, 832, "Picture(3000, 2000)"))
        loaded = self.call("GET", "/health")[1]["loaded"]
        self.assertEqual(loaded, ["image:black-forest-labs/FLUX.2-klein-4B"])

    def test_failures_inside_a_post(self):
        status, answer = self.call("POST", "/image", {"prompt": "p"})
        self.assertEqual(status, 500)
        self.assertEqual(self.call("POST", "/image", raw=b"[1]")[0], 500)

    def test_hearing_and_speaking(self):
        os.makedirs(os.path.join(self.models, "whisper", "base"))
        self.assertEqual(self.call("POST", "/stt?model=base", raw=b"RIFF"), (200, {"text": "hello world"}))
        os.makedirs(self.voices)
        for name in ("kokoro-v1.0.onnx", "voices-v1.0.bin"):
            open(os.path.join(self.voices, name), "w").close()
        said = self.made("/tts", {"text": "hi"})
        self.assertEqual(said, {"samples": {"text": "hi", "voice": "af_heart", "speed": 1.0, "lang": "en-us"}, "rate": 24000})


class Start(unittest.TestCase):
    def test_a_port_another_program_holds_ends_the_engine_before_it_says_it_serves(self):
        with tempfile.TemporaryDirectory() as root, socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            ran = subprocess.run([sys.executable, MEDIA, "--port", str(held.getsockname()[1]), "--models", root],
                                 capture_output=True, text=True, env=stub_env(QLM_ENGINE_TOKEN=TOKEN), timeout=120)
        self.assertNotEqual(ran.returncode, 0)
        self.assertNotIn("serving on", ran.stderr)
        self.assertIn("Address already in use", ran.stderr)


class Idle(unittest.TestCase):
    def test_models_are_released_after_the_quiet_time(self):
        with tempfile.TemporaryDirectory() as root:
            process, port, _ = start_engine(["--models", root], stub_env(QLM_ENGINE_TOKEN=TOKEN, QLM_ENGINE_IDLE="1"))
            try:
                case = Engine("test_health_and_status_before_anything")
                case.port, case.dir = port, type("D", (), {"name": root})()
                case.made("/video", {"model": "org/clip", "prompt": "p"})
                self.assertEqual(case.call("GET", "/health")[1]["loaded"], ["video:org/clip"])
                self.assertTrue(eventually(lambda: case.call("GET", "/health")[1]["loaded"] == []))
                self.assertIn("seconds: models released from memory", process.stderr.readline())
            finally:
                process.kill()
                process.wait()
                process.stderr.close()

    def test_what_holds_the_release_back(self):
        media.STATE.update(loaded={"image:a": object()}, download=None, working=0, last_use=time.time() - 100)
        media.STATE["download"] = {"status": "downloading"}
        self.assertFalse(media.release_if_idle(60))
        media.STATE.update(download={"status": "done"}, working=1)
        self.assertFalse(media.release_if_idle(60))
        media.STATE.update(working=0, last_use=time.time())
        self.assertFalse(media.release_if_idle(60))
        media.STATE.update(last_use=time.time() - 100)
        self.assertTrue(media.release_if_idle(60))
        self.assertEqual(media.STATE["loaded"], {})
        self.assertFalse(media.release_if_idle(60))


class SpeakingFiles(unittest.TestCase):
    """The two speaking files from a release server on this computer that honours ranges or not."""

    FILES = {"kokoro-v1.0.onnx": b"onnx-model-bytes", "voices-v1.0.bin": b"voice-table"}

    def setUp(self):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        import threading
        files, asked = self.FILES, []
        self.asked = asked
        self.ranges = True

        test = self

        class Release(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_HEAD(self):
                body = files[self.path.rsplit("/", 1)[-1]]
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()

            def do_GET(self):
                body = files[self.path.rsplit("/", 1)[-1]]
                wanted = self.headers.get("Range")
                asked.append((self.path.rsplit("/", 1)[-1], wanted))
                if wanted and test.ranges:
                    start = int(wanted[len("bytes="):-1])
                    if start >= len(body):
                        self.send_response(416)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    self.send_response(206)
                    body = body[start:]
                else:
                    self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Release)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.dir = tempfile.TemporaryDirectory()
        self.saved = (media.KOKORO_RELEASE, media.OPTIONS)
        media.KOKORO_RELEASE = f"http://127.0.0.1:{self.server.server_address[1]}/release"
        media.OPTIONS = type(media.OPTIONS)(port=0, models=self.dir.name, voices=os.path.join(self.dir.name, "v"))

    def tearDown(self):
        media.KOKORO_RELEASE, media.OPTIONS = self.saved
        self.server.shutdown()
        self.server.server_close()
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, "v", name)

    def contents(self):
        result = {}
        for name in self.FILES:
            with open(self.path(name), "rb") as f:
                result[name] = f.read()
        return result

    def test_fresh_fetch_with_progress(self):
        seen = []
        media.fetch_kokoro(lambda done, total: seen.append((done, total)))
        self.assertEqual(self.contents(), self.FILES)
        total = sum(len(b) for b in self.FILES.values())
        self.assertEqual(seen, [(16, total), (total, total)])
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir.name, "v"))), sorted(self.FILES))

    def test_partial_files_resume(self):
        os.makedirs(os.path.join(self.dir.name, "v"))
        with open(self.path("kokoro-v1.0.onnx.part"), "wb") as f:
            f.write(b"onnx-")
        with open(self.path("voices-v1.0.bin.part"), "wb") as f:
            f.write(self.FILES["voices-v1.0.bin"])
        media.fetch_kokoro()
        self.assertEqual(self.contents(), self.FILES)
        self.assertEqual(self.asked, [("kokoro-v1.0.onnx", "bytes=5-"), ("voices-v1.0.bin", "bytes=11-")])

    def test_a_server_without_ranges_starts_over(self):
        self.ranges = False
        os.makedirs(os.path.join(self.dir.name, "v"))
        with open(self.path("kokoro-v1.0.onnx.part"), "wb") as f:
            f.write(b"garbage")
        media.fetch_kokoro()
        self.assertEqual(self.contents(), self.FILES)


class Rules(unittest.TestCase):
    def test_picture_size_from_the_first_picture(self):
        class Picture:
            size = (3000, 2000)
        self.assertEqual(media.image_size(None, None, 1024, [Picture()]), (1248, 832))
        self.assertEqual(media.image_size(None, 640, 1024, [Picture()]), (1024, 640))
        self.assertEqual(media.image_size(None, None, 512, []), (512, 512))

    def test_download_failure_wording(self):
        page = media.HUB_PAGE + "/org/m"
        old = os.environ.pop("HF_TOKEN", None)
        try:
            self.assertIn(f"Open {page}, accept them, then save your Hugging Face key",
                          media.download_reason(RuntimeError("401 Client Error"), "org/m"))
            self.assertEqual(media.download_reason(RuntimeError("x4010 y"), "org/m"), "x4010 y")
            os.environ["HF_TOKEN"] = "t"
            self.assertTrue(media.download_reason(RuntimeError("Repo is GATED"), "org/m").startswith(
                "Hugging Face refused the download"))
            self.assertTrue(media.download_reason(RuntimeError("403 from huggingface.co"), "org/m").startswith(
                "Hugging Face refused"))
        finally:
            os.environ.pop("HF_TOKEN", None)
            if old is not None:
                os.environ["HF_TOKEN"] = old
        self.assertTrue(media.download_reason(OSError(28, "No space left on device"), "m").startswith("The disk is full."))
        self.assertTrue(media.download_reason(ConnectionError("reset"), "m").startswith("The connection to Hugging Face dropped."))
        self.assertEqual(media.download_reason(RuntimeError(""), "m"), "RuntimeError")
        self.assertEqual(media.download_reason(RuntimeError("x" * 500), "m"), "x" * 400)

    def test_frame_and_music_rules(self):
        self.assertEqual([media.video_frames(f) for f in (None, 50, 52, 53, 1)], [49, 49, 49, 53, 1])
        self.assertEqual([media.music_duration(s) for s in (5, 600, 601)], [10, 600, 600])
        self.assertEqual([media.music_tokens(s) for s in (10, 60, 0.5)], [500, 1500, 25])


if __name__ == "__main__":
    unittest.main()
