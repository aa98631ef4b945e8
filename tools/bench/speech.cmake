# Speaking through a stand-in Google whose answer carries 20 MB of audio, against curl fetching the
# same answer and base64 -d decoding its audio.
qlm_bench(speech SOURCES speech_bench.cpp LIBS qlm_speech qlm_process qlm_fakes)
