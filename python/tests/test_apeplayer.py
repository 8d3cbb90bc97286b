"""The apeplayer module against streams of our encoder (made by
api_make_streams: NAME.ape and the PCM it decodes to, NAME.pcm) and round
trips through the compressor library. Needs APEPLAYER_LIBDIR and
APEPLAYER_STREAMS."""

import os
import random
import tempfile
import unittest

import numpy as np

import apeplayer

STREAMS = os.environ.get("APEPLAYER_STREAMS", "")


def expected(name, bits, channels):
    raw = open(os.path.join(STREAMS, name + ".pcm"), "rb").read()
    if bits == 8:
        return np.frombuffer(raw, np.uint8).reshape(-1, channels)
    if bits == 16:
        return np.frombuffer(raw, "<i2").reshape(-1, channels)
    b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
    v = b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16
    return np.where(v >= 1 << 23, v - (1 << 24), v).reshape(-1, channels)


CASES = [("v3930-16-2", 16, 2, 44100), ("v3960-8-2", 8, 2, 22050), ("v3990-24-1", 24, 1, 96000)]


def path(name):
    return os.path.join(STREAMS, name + ".ape")


class Reading(unittest.TestCase):
    def test_one_call_gives_the_streams_own_samples(self):
        for name, bits, channels, rate in CASES:
            with self.subTest(name):
                data, got_rate = apeplayer.read(path(name))
                self.assertEqual(got_rate, rate)
                want = expected(name, bits, channels)
                self.assertEqual(data.dtype, {8: np.uint8, 16: np.int16, 24: np.int32}[bits])
                self.assertEqual(data.shape, want.shape)
                np.testing.assert_array_equal(data, want)

    def test_every_dtype_is_the_same_samples(self):
        for name, bits, channels, _ in CASES:
            with self.subTest(name):
                want = expected(name, bits, channels).astype(np.int32)
                if bits == 8:
                    want = want - 128
                s32, _ = apeplayer.read(path(name), dtype="int32")
                np.testing.assert_array_equal(s32, want)
                f32, _ = apeplayer.read(path(name), dtype=np.float32)
                self.assertEqual(f32.dtype, np.float32)
                np.testing.assert_array_equal(f32, want.astype(np.float32) / (1 << (bits - 1)))
                s16, _ = apeplayer.read(path(name), dtype="int16")
                shift = 16 - bits
                np.testing.assert_array_equal(s16, want << shift if shift > 0 else want >> -shift)

    def test_windows_seeks_and_iteration_are_exact(self):
        name, bits, channels, _ = CASES[0]
        want = expected(name, bits, channels)
        data, _ = apeplayer.read(path(name), start=12345, stop=23456)
        np.testing.assert_array_equal(data, want[12345:23456])
        data, _ = apeplayer.read(path(name), start=-100, threads=4)
        np.testing.assert_array_equal(data, want[-100:])
        rng = random.Random(3)
        with apeplayer.Decoder(path(name)) as d:
            self.assertEqual(len(d), len(want))
            for _ in range(20):
                at, count = rng.randrange(len(want)), rng.randrange(1, 5000)
                d.seek(at)
                np.testing.assert_array_equal(d.read(count), want[at : at + count])
            d.seek(len(want))
            self.assertEqual(d.read(10).shape, (0, channels))
            with self.assertRaises(apeplayer.ApeError):
                d.seek(len(want) + 1)
            d.seek(0)
            chunks = list(d.blocks(7000))
            self.assertEqual([len(c) for c in chunks], [7000] * 4 + [2000])
            np.testing.assert_array_equal(np.concatenate(chunks), want)
        with self.assertRaises(ValueError):
            d.read(1)

    def test_damaged_frames_are_silence_and_are_named(self):
        with apeplayer.Decoder(path("damaged"), threads=3) as d:
            data = np.concatenate(list(d))
            self.assertEqual(d.damaged_frames, [2, 5])
        np.testing.assert_array_equal(data, expected("damaged", 16, 2))

    def test_info_tags_and_memory(self):
        i = apeplayer.info(path("v3990-24-1"))
        self.assertEqual((i.version, i.compression_level, i.channels), (3990, 5000, 1))
        self.assertEqual((i.bits_per_sample, i.sample_rate, i.total_blocks), (24, 96000, 30000))
        bytes_ = open(path("v3930-16-2"), "rb").read()
        tag = b"TAG" + b"Title".ljust(30, b"\0") + b"Band".ljust(30, b"\0") + bytes(30)
        tag += b"2001" + bytes(28) + bytes([0, 7, 8])
        with apeplayer.Decoder(bytes_ + tag) as d:
            self.assertEqual(d.tag_type, "id3v1")
            self.assertEqual(d.tags["Title"], "Title")
            self.assertEqual(d.tags["Artist"], "Band")
            np.testing.assert_array_equal(d.read(), expected("v3930-16-2", 16, 2))
        with self.assertRaises(apeplayer.ApeError) as caught:
            apeplayer.Decoder(b"not an APE stream" * 100)
        self.assertLess(caught.exception.code, 0)
        with self.assertRaises(apeplayer.ApeError):
            apeplayer.info(os.path.join(STREAMS, "missing.ape"))


class Writing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def test_written_files_decode_back_bit_exactly(self):
        rng = np.random.default_rng(1)
        out = os.path.join(self.dir.name, "w.ape")
        cases = [
            (rng.integers(0, 256, (5000, 2), dtype=np.uint8), 8, 1000),
            (rng.integers(-32768, 32768, (7000, 1), dtype=np.int16), 16, 5000),
            (rng.integers(-(1 << 23), 1 << 23, (6000, 2)).astype(np.int32), 24, 3000),
        ]
        for data, bits, level in cases:
            with self.subTest(bits=bits):
                apeplayer.write(out, data, 48000, level=level)
                back, rate = apeplayer.read(out)
                self.assertEqual(rate, 48000)
                np.testing.assert_array_equal(back, data)
                self.assertEqual(apeplayer.info(out).compression_level, level)
        mono = np.sin(np.arange(3000) / 10.0).astype(np.float32) * 0.5
        apeplayer.write(out, mono, 8000)
        back, _ = apeplayer.read(out, dtype="float32")
        self.assertEqual(back.shape, (3000, 1))
        np.testing.assert_allclose(back[:, 0], mono, atol=1.0 / 32768)

    def test_refusals(self):
        out = os.path.join(self.dir.name, "w.ape")
        with self.assertRaises(apeplayer.ApeError):
            apeplayer.write(out, np.zeros((10, 2), np.int16), 44100, level=1234)
        with self.assertRaises(apeplayer.ApeError):
            apeplayer.write(out, np.full((10, 1), 1 << 20, np.int32), 44100, bits=16)
        with self.assertRaises(ValueError):
            apeplayer.write(out, np.zeros((10, 3), np.int16), 44100)
        with self.assertRaises(apeplayer.ApeError):
            apeplayer.write(os.path.join(self.dir.name, "no", "w.ape"), np.zeros(4, np.int16), 8000)


if __name__ == "__main__":
    unittest.main()
