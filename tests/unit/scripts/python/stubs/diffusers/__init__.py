import json
import os

from _record import record


class Picture:
    def __init__(self, settings):
        self.settings = settings

    def save(self, out):
        with open(out, "w") as f:
            json.dump(self.settings, f, default=str)


class Result:
    def __init__(self, settings):
        self.images = [Picture(settings)]
        self.frames = [settings]
        self.audios = [settings]


class DiffusionPipeline:
    sample_rate = 44100

    def __init__(self, source, settings):
        self.source, self.settings = source, settings
        self.components = {}

    @classmethod
    def from_pretrained(cls, source, **settings):
        record("pipeline", source=source, settings=settings)
        if os.environ.get("QLM_STUB_PIPELINE_FAIL"):
            raise AttributeError(os.environ["QLM_STUB_PIPELINE_FAIL"])
        return cls(source, settings)

    def to(self, device):
        return self

    def __call__(self, prompt, image=None, **settings):
        settings["prompt"] = prompt
        if image is not None:
            settings["image"] = str(image)
        return Result(settings)


class StableDiffusionPipeline(DiffusionPipeline):
    @classmethod
    def from_single_file(cls, path, **settings):
        raise ValueError("not a checkpoint")


class StableDiffusionXLPipeline(StableDiffusionPipeline):
    pass


class ModularPipeline(DiffusionPipeline):
    def load_components(self, **settings):
        pass

    def __call__(self, output=None, **settings):
        return [Picture(settings)]


class AutoPipelineForImage2Image:
    @staticmethod
    def from_pipe(pipe):
        return pipe
