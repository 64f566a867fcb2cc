#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_calls (fuzz/corpus/). Each seed is a call sequence in the
target's input language; see fuzz_calls.cpp for how the bytes are read."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def create(extradata=0, codec=0, num=0, den=2, width=0, height=0):
    # rate choices index the target's table: 0 -> 25, 1 -> 30, 2 -> 1, 3 -> 0, 5 -> 1001, 6 -> 30000
    return bytes([extradata, codec, num, den, width, height])


def header(choice=0):
    return bytes([0, choice])


def packet(payload, key, dts_mode=4, bframe_shift=0, refuse=False):
    shape = 0x04 | (key << 4) | (bframe_shift << 5)
    if refuse:
        shape |= 1
    return bytes([1, shape]) + struct.pack(">H", len(payload)) + payload + bytes([dts_mode])


def avc_frame(key, size=60):
    body = bytes([0x65 if key else 0x41]) + bytes((i * 37) & 0xFF for i in range(size - 5))
    return struct.pack(">I", len(body)) + body


def annexb_frame(key, size=60):
    return b"\x00\x00\x00\x01" + bytes([0x65 if key else 0x41]) + bytes(range(1, size - 4))


CLOSE, END = bytes([5]), bytes([7])


def parameter(number, pick):
    # pick indexes the target's value table: 0 -> 0, 1 -> 1, 2 -> 90, 6 -> 90000
    return bytes([9, 1, number, pick])


def packet_at(payload, key, dts):
    return bytes([1, 0x04 | (key << 4)]) + struct.pack(">H", len(payload)) + payload + bytes([2]) \
        + struct.pack(">q", dts)


def release():
    return bytes([9, 0])


def fail_after(n):
    return bytes([8]) + struct.pack(">H", n)


def call_in(n, call):
    # call: 0 header, 1 packet, 2 close, 3 end, 4 release, 5 parameter
    return bytes([9, 2]) + struct.pack(">H", n) + bytes([call])


def run(frames, every, frame=avc_frame):
    out = b""
    for i in range(frames):
        if i and i % every == 0:
            out += CLOSE
        out += packet(frame(i % every == 0), 1 if i % every == 0 else 0)
    return out


seeds = {
    "avcc_25fps": create() + header() + run(60, 10) + END + release(),
    "annexb_2997fps": create(extradata=1, num=6, den=5) + header() + run(30, 7, annexb_frame) + END,
    "write_fails_mid_fragment": create() + header() + run(20, 10) + fail_after(300) + run(20, 10) + END,
    "zero_rate": create(num=3) + header() + run(5, 2) + END,
    "out_of_order": create() + packet(avc_frame(1), 1) + CLOSE + END + header(1) + header()
    + packet(avc_frame(1), 1) + END + END + packet(avc_frame(0), 0) + CLOSE + release() + header(),
    "header_other_rate": create() + bytes([0, 2, 1, 2]) + run(12, 4) + END,
    "refused_packets": create() + header() + packet(b"", 1) + packet(avc_frame(1), 1, refuse=True)
    + packet(avc_frame(1), 1, dts_mode=0) + packet(avc_frame(1), 1, dts_mode=1) + CLOSE + END,
    "fuzzed_extradata": bytes([2, 8]) + bytes([1, 0x64, 0, 0x0D, 0xFF, 0xE1, 0, 0, 0]) + bytes([1])
    + struct.pack(">i", 27) + bytes([0xFF]) + struct.pack(">ii", 0, -1) + bytes([1]) + struct.pack(">i", 1 << 20)
    + bytes([1]) + struct.pack(">i", -5) + header() + run(4, 2) + END,
    # Host ticks of 1/90000 s, signed offsets, a rotation and no index; fragments that start
    # late, early, and one tick after the previous packet (refused).
    "parameters_and_gaps": create() + parameter(1, 6) + parameter(6, 1) + parameter(4, 2)
    + parameter(5, 0) + parameter(7, 1) + header() + parameter(1, 1)
    + packet_at(avc_frame(1), 1, 0) + packet_at(avc_frame(0), 0, 3600) + CLOSE
    + packet_at(avc_frame(1), 1, 9000) + CLOSE + packet_at(avc_frame(1), 1, 10000) + CLOSE
    + packet_at(avc_frame(1), 1, 10001) + packet_at(avc_frame(1), 1, 10002) + END,
    # The write callback calls its own muxer: inside the header, a close and the trailer.
    "calls_from_inside_the_callback": create() + call_in(10, 4) + header() + run(10, 5)
    + call_in(100, 2) + CLOSE + run(5, 5) + call_in(0, 1) + CLOSE + call_in(20, 0) + CLOSE
    + packet(avc_frame(1), 1) + call_in(30, 3) + END + release(),
}

os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(HERE, "corpus", name), "wb") as f:
        f.write(data)
