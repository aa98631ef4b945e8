class Kokoro:
    def __init__(self, model, voices):
        self.model, self.voices = model, voices

    def create(self, text, voice, speed, lang):
        return {"text": text, "voice": voice, "speed": speed, "lang": lang}, 24000
