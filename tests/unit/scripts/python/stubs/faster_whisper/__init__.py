class Segment:
    def __init__(self, text):
        self.text = text


class WhisperModel:
    def __init__(self, folder, device, compute_type):
        self.folder, self.device, self.compute_type = folder, device, compute_type

    def transcribe(self, audio, vad_filter=False):
        return [Segment(" hello "), Segment(" world ")], None
