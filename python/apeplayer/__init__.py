"""APE lossless audio as numpy arrays, over libapedecode and libapecompress.

    data, rate = apeplayer.read("song.ape")            # shape (blocks, channels)
    with apeplayer.Decoder("song.ape") as d:
        d.seek(44100)
        second = d.read(44100)
    apeplayer.write("copy.ape", data, rate, level=2000)

Sample types (dtype): None gives the stream's own samples (uint8 for 8-bit
as stored, int16, int32 holding 24-bit values); "int32" gives the values at
the stream's width (8-bit centred: -128..127); "int16" gives 16-bit full
scale (8-bit shifted up, 24-bit shifted down); "float32" gives [-1, 1).

The libraries are looked for in $APEPLAYER_LIBDIR (folders separated by
os.pathsep), then where the installation put them, then on the system's
library path. A Decoder is used by one thread at a time.
"""

import ctypes
import os
import threading

import numpy as np

__all__ = ["ApeError", "Decoder", "StreamInfo", "info", "read", "write"]

_DECODE_LIBRARY = "libapedecode.so.1"
_COMPRESS_LIBRARY = "libapecompress.so.1"
_TAG_KINDS = {0: None, 1: "id3v1", 2: "ape"}


class ApeError(Exception):
    """A failure of the libraries; .code is the library's negative code."""

    def __init__(self, code, message, what=None):
        super().__init__(f"{what}: {message}" if what else message)
        self.code = code


class _StreamInfo(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_size_t),
        ("version", ctypes.c_int32),
        ("compression_level", ctypes.c_int32),
        ("channels", ctypes.c_int32),
        ("bits_per_sample", ctypes.c_int32),
        ("sample_rate", ctypes.c_int32),
        ("total_blocks", ctypes.c_int64),
        ("blocks_per_frame", ctypes.c_int32),
        ("total_frames", ctypes.c_int32),
        ("length_ms", ctypes.c_int64),
        ("block_align", ctypes.c_int32),
        ("final_frame_blocks", ctypes.c_int32),
        ("file_bytes", ctypes.c_int64),
    ]


class _TagItem(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("value", ctypes.c_void_p),
        ("value_size", ctypes.c_size_t),
        ("is_binary", ctypes.c_int),
        ("flags", ctypes.c_uint32),
    ]


class StreamInfo:
    """The facts of a stream's header."""

    _names = [name for name, _ in _StreamInfo._fields_[1:]]

    def __init__(self, raw):
        for name in self._names:
            setattr(self, name, getattr(raw, name))

    @property
    def duration(self):
        """Seconds of audio."""
        return self.total_blocks / self.sample_rate

    def __repr__(self):
        fields = ", ".join(f"{name}={getattr(self, name)}" for name in self._names)
        return f"StreamInfo({fields})"


_libraries = {}
_load_lock = threading.Lock()


def _search_dirs():
    dirs = [d for d in os.environ.get("APEPLAYER_LIBDIR", "").split(os.pathsep) if d]
    try:
        from . import _paths

        dirs.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), _paths.LIBDIR))
    except ImportError:
        pass
    return dirs


def _library(name):
    with _load_lock:
        if name not in _libraries:
            for d in _search_dirs():
                path = os.path.join(d, name)
                if os.path.exists(path):
                    lib = ctypes.CDLL(path)
                    break
            else:
                lib = ctypes.CDLL(name)
            _declare(name, lib)
            _libraries[name] = lib
        return _libraries[name]


def _declare(name, lib):
    c_int, c_int64, vp = ctypes.c_int, ctypes.c_int64, ctypes.c_void_p
    pint = ctypes.POINTER(c_int)
    if name == _DECODE_LIBRARY:
        table = {
            "ape_decoder_open_file": (vp, [ctypes.c_char_p, pint]),
            "ape_decoder_open_memory": (vp, [vp, ctypes.c_size_t, pint]),
            "ape_decoder_close": (None, [vp]),
            "ape_decoder_info": (c_int, [vp, ctypes.POINTER(_StreamInfo)]),
            "ape_decoder_read": (c_int64, [vp, vp, c_int64]),
            "ape_decoder_read_s32": (c_int64, [vp, vp, c_int64]),
            "ape_decoder_read_float": (c_int64, [vp, vp, c_int64]),
            "ape_decoder_seek": (c_int, [vp, c_int64]),
            "ape_decoder_tell": (c_int64, [vp]),
            "ape_decoder_damaged_frames": (c_int, [vp, ctypes.POINTER(c_int64), c_int]),
            "ape_decoder_set_threads": (c_int, [vp, c_int]),
            "ape_decoder_tag_type": (c_int, [vp]),
            "ape_decoder_tag_count": (c_int, [vp]),
            "ape_decoder_tag_item": (c_int, [vp, c_int, ctypes.POINTER(_TagItem)]),
            "ape_strerror": (ctypes.c_char_p, [c_int]),
        }
    else:
        table = {
            "ape_encoder_open_file": (
                vp,
                [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, c_int, pint],
            ),
            "ape_encoder_write": (c_int, [vp, vp, c_int64]),
            "ape_encoder_write_s32": (c_int, [vp, vp, c_int64]),
            "ape_encoder_finish": (c_int, [vp]),
            "ape_encoder_close": (None, [vp]),
            "ape_encoder_strerror": (ctypes.c_char_p, [c_int]),
        }
    for function, (result, arguments) in table.items():
        f = getattr(lib, function)
        f.restype = result
        f.argtypes = arguments


def _check(code, what=None, strerror="ape_strerror", library=_DECODE_LIBRARY):
    if code < 0:
        text = getattr(_library(library), strerror)(int(code)).decode()
        raise ApeError(int(code), text, what)
    return code


class Decoder:
    """A stream opened for reading: a path, or bytes-like data in memory.

    read(n) answers an array of shape (blocks, channels), fewer blocks only
    at the end; iterating answers arrays of chunk_blocks blocks. Damaged
    frames come out as silence and are listed in damaged_frames.
    """

    def __init__(self, source, dtype=None, threads=1, chunk_blocks=4096):
        self._lib = _library(_DECODE_LIBRARY)
        self._handle = None
        self._memory = None
        error = ctypes.c_int(0)
        if isinstance(source, (str, os.PathLike)):
            self.name = os.fspath(source)
            handle = self._lib.ape_decoder_open_file(os.fsencode(self.name), ctypes.byref(error))
        else:
            self.name = "<memory>"
            # Borrowed by the library until close: kept here.
            self._memory = (ctypes.c_char * len(source)).from_buffer_copy(source)
            handle = self._lib.ape_decoder_open_memory(
                ctypes.addressof(self._memory), len(source), ctypes.byref(error)
            )
        if not handle:
            _check(error.value, self.name)
        self._handle = handle
        raw = _StreamInfo()
        raw.struct_size = ctypes.sizeof(raw)
        _check(self._lib.ape_decoder_info(handle, ctypes.byref(raw)), self.name)
        self.info = StreamInfo(raw)
        self.channels = raw.channels
        self.sample_rate = raw.sample_rate
        self.dtype = _output_dtype(dtype, raw.bits_per_sample)
        self._requested = dtype
        self.chunk_blocks = int(chunk_blocks)
        self._damaged = []
        self.tags = self._read_tags()
        self.tag_type = _TAG_KINDS.get(self._lib.ape_decoder_tag_type(handle))
        if threads != 1:
            self.set_threads(threads)

    def _read_tags(self):
        tags = {}
        item = _TagItem()
        for i in range(self._lib.ape_decoder_tag_count(self._handle)):
            if self._lib.ape_decoder_tag_item(self._handle, i, ctypes.byref(item)) != 0:
                continue
            value = ctypes.string_at(item.value, item.value_size)
            name = item.name.decode("utf-8", "replace")
            if not item.is_binary:
                value = value.split(b"\0")[0].decode("utf-8", "replace")
            tags.setdefault(name, value)
        return tags

    def _live(self):
        if not self._handle:
            raise ValueError("the decoder is closed")
        return self._handle

    def set_threads(self, threads):
        """Decodes on that many threads (0: one per processor); the output is the same."""
        _check(self._lib.ape_decoder_set_threads(self._live(), int(threads)), self.name)

    def __len__(self):
        return self.info.total_blocks

    def tell(self):
        return self._lib.ape_decoder_tell(self._live())

    def seek(self, block):
        """Moves to a block (0 .. len(self)), exactly."""
        block = int(block)
        if block < 0:
            block += len(self)
        _check(self._lib.ape_decoder_seek(self._live(), block), self.name)

    def read(self, blocks=-1):
        """Up to blocks blocks (all that are left when negative)."""
        handle = self._live()
        left = len(self) - self.tell()
        blocks = left if blocks is None or blocks < 0 else min(int(blocks), left)
        out = _read_into(self._lib, handle, self.info, self._requested, max(blocks, 0), self.name)
        self._take_damage()
        return out

    def _take_damage(self):
        frames = (ctypes.c_int64 * 64)()
        while True:
            n = _check(self._lib.ape_decoder_damaged_frames(self._handle, frames, 64))
            for frame in frames[: min(n, 64)]:
                if frame not in self._damaged:
                    self._damaged.append(frame)
            if n <= 64:
                break

    @property
    def damaged_frames(self):
        """The indices of the damaged frames met so far, in the order met."""
        return list(self._damaged)

    def blocks(self, size=None):
        """Arrays of size blocks (the last may be shorter) up to the end."""
        size = int(size or self.chunk_blocks)
        while True:
            chunk = self.read(size)
            if len(chunk) == 0:
                return
            yield chunk

    def __iter__(self):
        return self.blocks()

    def close(self):
        if self._handle:
            self._lib.ape_decoder_close(self._handle)
            self._handle = None
            self._memory = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def _output_dtype(dtype, bits):
    if dtype is None:
        return np.dtype({8: np.uint8, 16: np.int16, 24: np.int32}[bits])
    dtype = np.dtype(dtype)
    if dtype.name not in ("int16", "int32", "float32") and not (dtype.name == "uint8" and bits == 8):
        raise ValueError(f"dtype {dtype.name} is not one of int16, int32, float32")
    return dtype


def _read_into(lib, handle, info, requested, blocks, name):
    bits, channels = info.bits_per_sample, info.channels
    dtype = _output_dtype(requested, bits)
    raw = requested is None or (dtype.name == "int16" and bits == 16) or dtype.name == "uint8"
    if raw and bits != 24:
        out = np.empty((blocks, channels), dtype=dtype.newbyteorder("<"))
        got = _check(lib.ape_decoder_read(handle, out.ctypes.data, blocks), name)
        return out[:got].astype(dtype, copy=False)
    if dtype.name == "float32":
        out = np.empty((blocks, channels), dtype=np.float32)
        got = _check(lib.ape_decoder_read_float(handle, out.ctypes.data, blocks), name)
        return out[:got]
    values = np.empty((blocks, channels), dtype=np.int32)
    got = _check(lib.ape_decoder_read_s32(handle, values.ctypes.data, blocks), name)
    values = values[:got]
    if dtype.name == "int32":
        return values
    shift = 16 - bits
    values = values << shift if shift > 0 else values >> -shift
    return values.astype(np.int16)


def info(path):
    """The StreamInfo of a file; its tags are in Decoder(path).tags."""
    with Decoder(path) as d:
        return d.info


def read(path, dtype=None, start=0, stop=None, threads=1):
    """Blocks [start, stop) of a file in one call: (array of shape (blocks, channels), rate)."""
    with Decoder(path, dtype=dtype, threads=threads) as d:
        total = len(d)
        start, stop, _ = slice(start, stop).indices(total)
        d.seek(start)
        return d.read(max(stop - start, 0)), d.sample_rate


def write(path, data, rate, level=2000, bits=None):
    """Writes data (shape (blocks, channels) or (blocks,) for one channel) to path.

    uint8 data are 8-bit as stored, int16 16-bit, int32 24-bit unless bits
    says 8 or 16; float data are scaled from [-1, 1) to bits (default 16).
    """
    data = np.asarray(data)
    if data.ndim == 1:
        data = data[:, np.newaxis]
    if data.ndim != 2 or data.shape[1] not in (1, 2):
        raise ValueError("data must have shape (blocks,) or (blocks, channels) with 1 or 2 channels")
    kind = data.dtype
    if kind == np.uint8:
        bits = 8
        values = data.astype(np.int32) - 128
    elif np.issubdtype(kind, np.floating):
        bits = bits or 16
        scale = float(1 << (bits - 1))
        values = np.clip(np.round(data * scale), -scale, scale - 1).astype(np.int32)
    elif np.issubdtype(kind, np.integer):
        bits = bits or {np.dtype(np.int16): 16, np.dtype(np.int8): 8}.get(np.dtype(kind), 24)
        values = data.astype(np.int32)
    else:
        raise ValueError(f"cannot write samples of type {kind}")
    if bits not in (8, 16, 24):
        raise ValueError("bits must be 8, 16 or 24")
    values = np.ascontiguousarray(values, dtype=np.int32)
    lib = _library(_COMPRESS_LIBRARY)

    def check(code):
        return _check(code, os.fspath(path), "ape_encoder_strerror", _COMPRESS_LIBRARY)

    error = ctypes.c_int(0)
    handle = lib.ape_encoder_open_file(
        os.fsencode(os.fspath(path)), int(rate), bits, values.shape[1], int(level), ctypes.byref(error)
    )
    if not handle:
        check(error.value)
    try:
        check(lib.ape_encoder_write_s32(handle, values.ctypes.data, values.shape[0]))
        check(lib.ape_encoder_finish(handle))
    finally:
        lib.ape_encoder_close(handle)
