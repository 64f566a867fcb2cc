#!/usr/bin/env python3
"""A foreign host: drives libfragmux.so from Python through ctypes alone, declaring the records and
callbacks itself as a host in another language would, and checks that it gets the same bytes as
the C host, that its record layouts are the C compiler's, that it learns of a failing write
callback from Mp4MuxerLastError(), and that an audio track goes in by record (the sound cases
of check_av.py mux through this host too).

usage: foreign_host.py LIBFRAGMUX LAYOUT_PROGRAM   (E2E_WORK names the work directory)
"""

import ctypes
import os
import subprocess
import sys
from ctypes import (CFUNCTYPE, POINTER, Structure, byref, c_int, c_int32, c_int64, c_uint8,
                    c_void_p)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import Checker, Results, case_path, load_cases, work_dir  # noqa: E402

# Cases muxed again by this host: B-frames at key-frame fragments, a fractional rate in
# one-frame fragments, and the long single fragment.
CASES = ["c25b/key", "c2997/every", "long/whole"]
AVERROR_EIO = -5
AVERROR_EINVAL = -22
AV_CODEC_ID_H264 = 27
AV_CODEC_ID_AAC = 86018
# Parameters of Mp4MuxerSetParameter, declared by number as the header gives them.
FRAGMUX_PARAM_INDEX = 5
FRAGMUX_PARAM_VIDEO = 8
FRAGMUX_PARAM_MESSAGES = 9
FRAGMUX_PARAM_START_OFFSET = 12


class Mp4MuxerParams(Structure):
    _fields_ = [("ioFactory", c_void_p), ("extradata", POINTER(c_uint8)),
                ("extradataSize", c_int32), ("codecId", c_int32), ("frameRateNum", c_int32),
                ("frameRateDen", c_int32), ("width", c_int32), ("height", c_int32)]


class Mp4MuxerPacket(Structure):
    _fields_ = [("data", POINTER(c_uint8)), ("size", c_int32), ("pts", c_int64),
                ("dts", c_int64), ("isKeyFrame", c_int32)]


class Mp4MuxerAudioParams(Structure):
    _fields_ = [("extradata", POINTER(c_uint8)), ("extradataSize", c_int32),
                ("codecId", c_int32), ("sampleRate", c_int32), ("channels", c_int32),
                ("timescale", c_int32)]


WRITE_FN = CFUNCTYPE(c_int, c_void_p, POINTER(c_uint8), c_int)
CREATE_FN = CFUNCTYPE(None, POINTER(c_void_p))
RELEASE_FN = CFUNCTYPE(None, POINTER(c_void_p))


def load(path):
    lib = ctypes.CDLL(path)
    slot = POINTER(c_void_p)
    signatures = {
        "CustomIOCreate": (c_void_p, [c_void_p, slot, c_int32, WRITE_FN]),
        "CustomIORelease": (None, [slot]),
        "CustomIOSetManagedOpaque": (None, [slot, slot]),
        "CustomIOGetManagedOpaque": (None, [slot, slot]),
        "CustomIoFactoryCreate": (c_void_p, [slot, CREATE_FN, RELEASE_FN]),
        "CustomIoFactoryRelease": (None, [slot]),
        "Mp4MuxerCreate": (c_void_p, [slot, POINTER(Mp4MuxerParams)]),
        "Mp4MuxerRelease": (None, [slot]),
        "Mp4MuxerSetParameter": (c_int32, [c_void_p, c_int32, c_int64]),
        "Mp4MuxerWriteHeader": (None, [c_void_p, POINTER(Mp4MuxerParams)]),
        "Mp4MuxerWriteDataPacket": (None, [c_void_p, POINTER(Mp4MuxerPacket)]),
        "Mp4MuxerCloseFragment": (c_int32, [c_void_p]),
        "Mp4MuxerCloseFragmentAt": (c_int32, [c_void_p, c_int64]),
        "Mp4MuxerEndWrite": (None, [c_void_p]),
        "Mp4MuxerAddAudioTrack": (c_int32, [c_void_p, POINTER(Mp4MuxerAudioParams)]),
        "Mp4MuxerWriteAudioPacket": (None, [c_void_p, POINTER(Mp4MuxerPacket)]),
        "Mp4MuxerLastError": (c_int32, [c_void_p]),
        "CustomIOGetUserOpaque": (c_void_p, [c_void_p]),
        "FragmuxVersion": (c_int32, []),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = restype, argtypes
    return lib


class Sink:
    """The host's state for one muxer; the library holds only its id, as the handle's user value
    (and in its slot, to check that the release callback can take it back)."""

    def __init__(self, fail_after=None):
        self.fail_after = fail_after  # bytes taken before every write fails with AVERROR(EIO)
        self.stream = bytearray()
        self.segment = bytearray()
        self.max_piece = 0
        self.released_with = None
        self.problems = []
        self.set_results = []


class Host:
    def __init__(self, lib):
        self.lib = lib
        self.live = {}  # id -> Sink: what keeps a parked object alive while the library holds it
        self.creating = None
        # The callback objects must outlive every call that may reach them.
        self.write_fn = WRITE_FN(self.on_write)
        self.create_fn = CREATE_FN(self.on_create)
        self.release_fn = RELEASE_FN(self.on_release)

    def on_create(self, slot):
        # The create callback gets nothing but its slot: the muxer being made is the one place
        # the host's state must come from its own side.
        sink = self.creating
        if not self.lib.CustomIOCreate(c_void_p(id(sink)), slot, 1, self.write_fn):
            sink.problems.append("CustomIOCreate gave no handle")
            return
        value = c_void_p(id(sink))
        self.live[id(sink)] = sink
        self.lib.CustomIOSetManagedOpaque(slot, byref(value))

    def on_write(self, opaque, buf, size):
        try:
            sink = self.live[self.lib.CustomIOGetUserOpaque(opaque)]
            if sink.fail_after is not None and len(sink.stream) + size > sink.fail_after:
                return AVERROR_EIO
            data = ctypes.string_at(buf, size)
            sink.max_piece = max(sink.max_piece, size)
            sink.stream += data
            sink.segment += data
            return size
        except Exception as e:  # nothing may unwind through the library's frames
            print(f"write callback: {e!r}")
            return AVERROR_EIO

    def on_release(self, slot):
        value = c_void_p()
        self.lib.CustomIOGetManagedOpaque(slot, byref(value))
        sink = self.live.pop(value.value, None)
        if sink is not None:
            sink.released_with = value.value
        self.lib.CustomIORelease(slot)

    def mux(self, clip_dir, policy, parameters=()):
        with open(os.path.join(clip_dir, "clip.txt")) as f:
            num, den, width, height, count = map(int, f.readline().split())
            frames = [tuple(map(int, f.readline().split())) for _ in range(count)]
        avcc = open(os.path.join(clip_dir, "avcc.bin"), "rb").read()
        payload = open(os.path.join(clip_dir, "frames.bin"), "rb").read()
        avcc_buf = (c_uint8 * len(avcc)).from_buffer_copy(avcc)

        sink = Sink()
        segments = []
        factory = c_void_p()
        muxer = c_void_p()
        if not self.lib.CustomIoFactoryCreate(byref(factory), self.create_fn, self.release_fn):
            raise RuntimeError("no factory")
        params = Mp4MuxerParams(factory.value, avcc_buf, len(avcc), AV_CODEC_ID_H264, num, den,
                                width, height)
        self.creating = sink
        if not self.lib.Mp4MuxerCreate(byref(muxer), byref(params)):
            raise RuntimeError("no muxer")
        self.creating = None
        # The codec configuration was copied at creation: the host may reuse its bytes.
        ctypes.memset(avcc_buf, 0, len(avcc))
        set_results = [self.lib.Mp4MuxerSetParameter(muxer, number, value)
                       for number, value in parameters]

        def cut():
            segments.append(bytes(sink.segment))
            sink.segment.clear()

        self.lib.Mp4MuxerWriteHeader(muxer, byref(params))
        cut()
        # Too late once the header is written.
        set_results += [self.lib.Mp4MuxerSetParameter(muxer, number, value)
                        for number, value in parameters]
        closes = []
        offset = 0
        packet = Mp4MuxerPacket()
        for i, (size, pts, dts, key) in enumerate(frames):
            if i > 0 and (policy == "every" or (policy == "key" and key == 1)):
                closes.append(self.lib.Mp4MuxerCloseFragment(muxer))
                cut()
            data = (c_uint8 * size).from_buffer_copy(payload, offset)
            offset += size
            packet.data, packet.size, packet.pts, packet.dts, packet.isKeyFrame = (
                data, size, pts, dts, key)
            self.lib.Mp4MuxerWriteDataPacket(muxer, byref(packet))
        self.lib.Mp4MuxerEndWrite(muxer)
        cut()
        self.lib.Mp4MuxerRelease(byref(muxer))
        self.lib.CustomIoFactoryRelease(byref(factory))
        sink.set_results = set_results
        return sink, segments, closes, muxer.value, factory.value


class Muxer:
    """One muxer of this host with a video track (an avcC record and its rate and size), an audio
    track (its codec configuration, codec id, rate and channels), or both; the segments are the
    bytes each call delivered."""

    def __init__(self, host, video=None, audio=None, parameters=(), fail_after=None):
        self.host, self.lib = host, host.lib
        self.sink = Sink(fail_after)
        self.segments = []
        self.factory, self.muxer = c_void_p(), c_void_p()
        if not self.lib.CustomIoFactoryCreate(byref(self.factory), host.create_fn,
                                             host.release_fn):
            raise RuntimeError("no factory")
        self.params = Mp4MuxerParams()
        self.params.ioFactory = self.factory.value
        if video:
            self.avcc = (c_uint8 * len(video["avcc"])).from_buffer_copy(video["avcc"])
            self.params.extradata, self.params.extradataSize = self.avcc, len(video["avcc"])
            self.params.codecId = AV_CODEC_ID_H264
            self.params.frameRateNum, self.params.frameRateDen = video["rate"]
            self.params.width, self.params.height = video["size"]
        host.creating = self.sink
        if not self.lib.Mp4MuxerCreate(byref(self.muxer), byref(self.params)):
            raise RuntimeError("no muxer")
        host.creating = None
        self.set_results = [self.lib.Mp4MuxerSetParameter(self.muxer, number, value)
                            for number, value in parameters]
        if not video:
            self.set_results.append(self.lib.Mp4MuxerSetParameter(self.muxer,
                                                                  FRAGMUX_PARAM_VIDEO, 0))
        self.add_result = None
        if audio:
            config = audio["config"]
            buf = (c_uint8 * max(1, len(config))).from_buffer_copy(config or b"\0")
            record = Mp4MuxerAudioParams(buf if config else None, len(config), audio["codec"],
                                         audio["rate"], audio["channels"], 0)
            self.add_result = self.lib.Mp4MuxerAddAudioTrack(self.muxer, byref(record))
            ctypes.memset(buf, 0, len(buf))  # copied by the call
        self.packet = Mp4MuxerPacket()

    def cut(self):
        self.segments.append(bytes(self.sink.segment))
        self.sink.segment.clear()

    def header(self):
        self.lib.Mp4MuxerWriteHeader(self.muxer, byref(self.params))
        self.cut()
        return self.lib.Mp4MuxerLastError(self.muxer)

    def frame(self, audio, data, pts, dts, key=1):
        buf = (c_uint8 * len(data)).from_buffer_copy(data)
        p = self.packet
        p.data, p.size, p.pts, p.dts, p.isKeyFrame = buf, len(data), pts, dts, key
        call = self.lib.Mp4MuxerWriteAudioPacket if audio else self.lib.Mp4MuxerWriteDataPacket
        call(self.muxer, byref(p))
        return self.lib.Mp4MuxerLastError(self.muxer)

    def close(self):
        result = self.lib.Mp4MuxerCloseFragment(self.muxer)
        self.cut()
        return result

    def close_at(self, next_dts):
        result = self.lib.Mp4MuxerCloseFragmentAt(self.muxer, next_dts)
        self.cut()
        return result

    def end(self):
        self.lib.Mp4MuxerEndWrite(self.muxer)
        self.cut()
        status = self.lib.Mp4MuxerLastError(self.muxer)
        self.lib.Mp4MuxerRelease(byref(self.muxer))
        self.lib.CustomIoFactoryRelease(byref(self.factory))
        return status


def check_audio_record(host):
    """An audio-only muxer made by record: its track is taken once, its frames counted from the
    first dts; and a failing write callback's own code comes back from Mp4MuxerLastError()."""
    k = Checker()
    k.equal("run-time version", host.lib.FragmuxVersion(), 10200)
    aac = {"config": bytes([0x11, 0x90]), "codec": AV_CODEC_ID_AAC, "rate": 48000, "channels": 2}
    m = Muxer(host, audio=aac, parameters=[(FRAGMUX_PARAM_START_OFFSET, 48000)])
    k.equal("add the track", m.add_result, 0)
    k.equal("set results", m.set_results, [0, 0])
    record = Mp4MuxerAudioParams(None, 0, AV_CODEC_ID_AAC, 48000, 2, 0)
    k.equal("a second track", host.lib.Mp4MuxerAddAudioTrack(m.muxer, byref(record)),
            AVERROR_EINVAL)
    k.equal("last error after it", host.lib.Mp4MuxerLastError(m.muxer), AVERROR_EINVAL)
    k.equal("header", m.header(), 0)
    for i in range(10):
        if i == 5:
            k.equal("close", m.close(), 1)
        k.equal(f"frame {i}", m.frame(True, bytes([0x21, 0x10, i]) * 20, 9000 + 1024 * i,
                                      9000 + 1024 * i), 0)
    k.equal("end", m.end(), 0)
    init = m.segments[0]
    k.true("an mp4a sample entry with its esds", b"mp4a" in init and b"esds" in init)
    k.true("no video track", b"vide" not in init)
    tfdts = [int.from_bytes(seg[seg.find(b"tfdt") + 8:seg.find(b"tfdt") + 16], "big")
             for seg in m.segments[1:] if b"tfdt" in seg]
    k.equal("fragment decode times (start offset 48000, then 5 frames)", tfdts,
            [48000, 48000 + 5 * 1024])

    video = {"avcc": bytes([1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 4, 0x67, 0x42, 0, 0x1e,
                            1, 0, 4, 0x68, 0xce, 0x3c, 0x80]), "rate": (25, 1), "size": (64, 64)}
    failing = Muxer(host, video=video, audio=aac, parameters=[(FRAGMUX_PARAM_MESSAGES, 0)],
                    fail_after=0)
    k.equal("a header whose write callback fails: the callback's code", failing.header(),
            AVERROR_EIO)
    k.equal("then a frame: refused", failing.frame(True, b"\x21\x10", 0, 0), AVERROR_EINVAL)
    failing.end()
    k.equal("parked objects left", len(host.live), 0)
    return k.failures, f"{len(m.sink.stream)} bytes"


def check_case(work, host, case):
    k = Checker()
    sink, segments, closes, muxer_after, factory_after = host.mux(
        os.path.join(work, "clips", case["clip"]), case["policy"])
    k.equal("problems in callbacks", sink.problems, [])
    k.equal("host value taken back in the release callback", sink.released_with, id(sink))
    k.equal("parked objects left", len(host.live), 0)
    k.equal("muxer variable after release", muxer_after, None)
    k.equal("factory variable after release", factory_after, None)
    k.equal("fragment close results", set(closes), {1} if closes else set())
    k.true(f"pieces of at most 4096 bytes (largest {sink.max_piece})", 0 < sink.max_piece <= 4096)
    c_stream = open(case_path(work, case, "stream.mp4"), "rb").read()
    k.equal("stream bytes equal the C host's (length)", len(sink.stream), len(c_stream))
    k.true("stream bytes equal the C host's", bytes(sink.stream) == c_stream)
    k.equal("segment count", len(segments), len(case["files"]))
    for name, got in zip(case["files"], segments):
        if got != open(case_path(work, case, name), "rb").read():
            k.failures.append(f"{name} differs from the C host's")
    return k.failures, f"{len(sink.stream)} bytes in {len(segments)} segments"


def check_parameter(work, host, case):
    """Without the index (parameter 5 set to 0 by number) the stream is the C host's up to its
    mfra, which is left out; a value out of range and a null muxer are refused."""
    k = Checker()
    sink, segments, _, _, _ = host.mux(os.path.join(work, "clips", case["clip"]), case["policy"],
                                       [(FRAGMUX_PARAM_INDEX, 2), (FRAGMUX_PARAM_INDEX, 0)])
    k.equal("set results (out of range, in range; then after the header)", sink.set_results,
            [AVERROR_EINVAL, 0, AVERROR_EINVAL, AVERROR_EINVAL])
    k.equal("null muxer", host.lib.Mp4MuxerSetParameter(None, FRAGMUX_PARAM_INDEX, 0),
            AVERROR_EINVAL)
    c_stream = open(case_path(work, case, "stream.mp4"), "rb").read()
    mfra = c_stream.rfind(b"mfra") - 4
    k.true("the C host's stream ends with an mfra", mfra > 0)
    k.true("stream equals the C host's without its mfra", bytes(sink.stream) == c_stream[:mfra])
    k.equal("segment count", len(segments), len(case["files"]))
    return k.failures, f"{len(sink.stream)} bytes, mfra of {len(c_stream) - mfra} left out"


def check_layout(layout_program):
    k = Checker()
    printed = subprocess.run([layout_program], check=True, stdout=subprocess.PIPE,
                             text=True).stdout.split("\n")
    c_layout = {}
    for line in filter(None, printed):
        name, kind, value = line.split()
        c_layout[(name, kind)] = int(value)
    mine = {}
    for record in (Mp4MuxerParams, Mp4MuxerPacket, Mp4MuxerAudioParams):
        mine[(record.__name__, "size")] = ctypes.sizeof(record)
        for field, _ in record._fields_:
            mine[(f"{record.__name__}.{field}", "offset")] = getattr(record, field).offset
    k.equal("layout entries", sorted(mine), sorted(c_layout))
    for key in sorted(c_layout):
        k.equal(f"{key[0]} {key[1]}", mine.get(key), c_layout[key])
    return k.failures, f"{len(c_layout)} sizes and offsets"


def main():
    lib_path, layout_program = sys.argv[1], sys.argv[2]
    work = work_dir()
    results = Results(work, "ctypes")
    host = Host(load(lib_path))
    cases = {c["case"]: c for c in load_cases(work)}
    for name in CASES:
        try:
            failures, note = check_case(work, host, cases[name])
        except Exception as e:
            failures, note = [f"host failed: {e!r}"], ""
        results.add(name, failures, note)
    try:
        failures, note = check_parameter(work, host, cases["c25b/key"])
    except Exception as e:
        failures, note = [f"host failed: {e!r}"], ""
    results.add("c25b/key without the index", failures, note)
    try:
        failures, note = check_audio_record(host)
    except Exception as e:
        failures, note = [f"host failed: {e!r}"], ""
    results.add("audio by record, last error", failures, note)
    failures, note = check_layout(layout_program)
    results.add("record layouts", failures, note)
    sys.exit(results.save())


if __name__ == "__main__":
    main()
