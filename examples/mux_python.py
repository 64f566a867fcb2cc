#!/usr/bin/env python3
"""mux_python: a host in Python (ctypes only) that writes a raw H.264 stream without B-frames as
one fragmented MP4 file, a fragment at each IDR picture.

usage: mux_python.py INPUT.h264 OUTPUT.mp4 WIDTHxHEIGHT [FRAMES_PER_SECOND, default 25]

The picture size is given, as a host knows it from its encoder (the SPS holds it too).

The library is loaded as libfragmux.so.1 (installed, or on LD_LIBRARY_PATH), or from the path in
FRAGMUX_LIBRARY. ctypes knows nothing of the header: every record is declared here field by
field, and every function gets its restype and argtypes. A function left undeclared returns a C
int, so a void function hands back whatever its last call left in the register (the length of
a message it printed, say), and 64-bit arguments are cut to 32 bits.

Without B-frames each frame is shown in decoding order, so pts = dts = its index; a stream with
B-frames needs each picture's order count for its pts (see mux_h264.c).
"""

import ctypes
import os
import sys
from ctypes import (CFUNCTYPE, POINTER, Structure, byref, c_int, c_int32, c_int64, c_uint8,
                    c_void_p)

AV_CODEC_ID_H264 = 27
AVERROR_EIO = -5


class Mp4MuxerParams(Structure):
    _fields_ = [("ioFactory", c_void_p), ("extradata", POINTER(c_uint8)),
                ("extradataSize", c_int32), ("codecId", c_int32), ("frameRateNum", c_int32),
                ("frameRateDen", c_int32), ("width", c_int32), ("height", c_int32)]


class Mp4MuxerPacket(Structure):
    _fields_ = [("data", POINTER(c_uint8)), ("size", c_int32), ("pts", c_int64),
                ("dts", c_int64), ("isKeyFrame", c_int32)]


class Mp4MuxerAudioParams(Structure):  # version 1.2
    _fields_ = [("extradata", POINTER(c_uint8)), ("extradataSize", c_int32),
                ("codecId", c_int32), ("sampleRate", c_int32), ("channels", c_int32),
                ("timescale", c_int32)]


WRITE_FN = CFUNCTYPE(c_int, c_void_p, POINTER(c_uint8), c_int)
CREATE_FN = CFUNCTYPE(None, POINTER(c_void_p))
RELEASE_FN = CFUNCTYPE(None, POINTER(c_void_p))


SLOT = POINTER(c_void_p)
# Every function of the header: (restype, argtypes). None is C's void.
SIGNATURES = {
    "FragmuxVersion": (c_int32, []),
    "CustomIOCreate": (c_void_p, [c_void_p, SLOT, c_int32, WRITE_FN]),
    "CustomIORelease": (None, [SLOT]),
    "CustomIOSetManagedOpaque": (None, [SLOT, SLOT]),
    "CustomIOGetManagedOpaque": (None, [SLOT, SLOT]),
    "CustomIOGetUserOpaque": (c_void_p, [c_void_p]),
    "CustomIoFactoryCreate": (c_void_p, [SLOT, CREATE_FN, RELEASE_FN]),
    "CustomIoFactoryRelease": (None, [SLOT]),
    "Mp4MuxerCreate": (c_void_p, [SLOT, POINTER(Mp4MuxerParams)]),
    "Mp4MuxerRelease": (None, [SLOT]),
    "Mp4MuxerSetParameter": (c_int32, [c_void_p, c_int32, c_int64]),
    "Mp4MuxerWriteHeader": (None, [c_void_p, POINTER(Mp4MuxerParams)]),
    "Mp4MuxerWriteDataPacket": (None, [c_void_p, POINTER(Mp4MuxerPacket)]),
    "Mp4MuxerCloseFragment": (c_int32, [c_void_p]),
    "Mp4MuxerCloseFragmentAt": (c_int32, [c_void_p, c_int64]),
    "Mp4MuxerEndWrite": (None, [c_void_p]),
    "Mp4MuxerLastError": (c_int32, [c_void_p]),
    "Mp4MuxerAddAudioTrack": (c_int32, [c_void_p, POINTER(Mp4MuxerAudioParams)]),
    "Mp4MuxerWriteAudioPacket": (None, [c_void_p, POINTER(Mp4MuxerPacket)]),
}
# Added in 1.2: a 1.0 or 1.1 library lacks them, and this host does not need them.
SINCE_1_2 = ("FragmuxVersion", "CustomIOGetUserOpaque", "Mp4MuxerLastError",
             "Mp4MuxerAddAudioTrack", "Mp4MuxerWriteAudioPacket")


def load_library():
    lib = ctypes.CDLL(os.environ.get("FRAGMUX_LIBRARY", "libfragmux.so.1"))
    for name, (restype, argtypes) in SIGNATURES.items():
        if name in SINCE_1_2 and not hasattr(lib, name):
            continue
        function = getattr(lib, name)
        function.restype, function.argtypes = restype, argtypes
    return lib


def nal_units(stream):
    """The NAL units of an Annex B stream, start codes removed."""
    starts = []
    i = stream.find(b"\0\0\1")
    while i >= 0:
        starts.append(i + 3)
        i = stream.find(b"\0\0\1", i + 3)
    for n, start in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(stream)
        yield stream[start:end].rstrip(b"\0") if n + 1 < len(starts) else stream[start:end]


def access_units(stream):
    """Frames as lists of NAL units: a frame ends before an AUD, SEI, SPS or PPS, or before a
    slice that starts a new picture (first_mb_in_slice 0: the first bit after the header)."""
    frame, has_slice = [], False
    for nal in nal_units(stream):
        kind = nal[0] & 0x1F
        is_slice = kind in (1, 5)
        if has_slice and (kind in (6, 7, 8, 9) or (is_slice and nal[1] & 0x80)):
            yield frame
            frame, has_slice = [], False
        frame.append(nal)
        has_slice = has_slice or is_slice
    if has_slice:
        yield frame


def annex_b(nals):
    return b"".join(b"\0\0\0\1" + nal for nal in nals)


def main(argv):
    if len(argv) not in (4, 5):
        sys.exit("usage: mux_python.py INPUT.h264 OUTPUT.mp4 WIDTHxHEIGHT [FRAMES_PER_SECOND]")
    with open(argv[1], "rb") as f:
        frames = list(access_units(f.read()))
    size = tuple(int(v) for v in argv[3].split("x"))
    fps = int(argv[4]) if len(argv) == 5 else 25
    lib = load_library()
    with open(argv[2], "wb") as out:
        failed = mux(lib, frames, size, fps, out)
    return 1 if failed else 0


def mux(lib, frames, size, fps, out):
    failed = []

    def write(_opaque, buf, size):
        try:
            out.write(ctypes.string_at(buf, size))
            return size
        except OSError:
            failed.append(True)
            return AVERROR_EIO

    # The callbacks must stay referenced while the library may call them.
    write_fn = WRITE_FN(write)
    create_fn = CREATE_FN(lambda slot: lib.CustomIOCreate(None, slot, 1, write_fn))
    release_fn = RELEASE_FN(lambda slot: lib.CustomIORelease(slot))

    config = annex_b(n for n in frames[0] if n[0] & 0x1F in (7, 8))
    factory, muxer = c_void_p(), c_void_p()
    lib.CustomIoFactoryCreate(byref(factory), create_fn, release_fn)
    config_bytes = (c_uint8 * len(config)).from_buffer_copy(config)
    params = Mp4MuxerParams(factory, config_bytes, len(config), AV_CODEC_ID_H264, fps, 1, *size)
    if not lib.Mp4MuxerCreate(byref(muxer), byref(params)):
        return True
    lib.Mp4MuxerWriteHeader(muxer, byref(params))
    for index, nals in enumerate(frames):
        idr = any(n[0] & 0x1F == 5 for n in nals)
        if index > 0 and idr and lib.Mp4MuxerCloseFragment(muxer) != 1:
            failed.append(True)
            break
        data = annex_b(nals)
        packet = Mp4MuxerPacket((c_uint8 * len(data)).from_buffer_copy(data), len(data), index,
                                index, idr)
        lib.Mp4MuxerWriteDataPacket(muxer, byref(packet))
    lib.Mp4MuxerEndWrite(muxer)
    lib.Mp4MuxerRelease(byref(muxer))
    lib.CustomIoFactoryRelease(byref(factory))
    return bool(failed)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
