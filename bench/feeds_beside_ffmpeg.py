#!/usr/bin/env python3
"""`fragmux --live` beside `ffmpeg -c copy -f hls` on the same faulty feeds, one after the other,
each from real servers on loopback ports (the live-feed tests' servers): a clock that steps
back (MPEG-TS over RTSP), an RTMP publisher that comes back (same picture size, another one), a
sender that hangs up (SRT), a full disk (a 4 MB tmpfs filled after 3 s and freed after 6 s;
needs root). Prints one row per case and packager: exit status, whether the last playlist is
ended (ENDLIST), the segments it lists and their discontinuities, whether every listed file is
there, the frames of the listed segments against the frames sent, whether they decode without
an error (the decoder's first complaint goes to the standard error), and the packager's last
message.
usage: feeds_beside_ffmpeg.py FRAGMUX
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli"))
import feed_servers  # noqa: E402

PATIENCE = 120


def clip(path, frames, size="320x240", mpegts=False, offset=None):
    args = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=%s:rate=30" % size, "-frames:v", str(frames), "-c:v", "libx264",
            "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-sc_threshold", "0"]
    if offset is not None:
        args += ["-output_ts_offset", str(offset)]
    subprocess.run(args + (["-f", "mpegts"] if mpegts else []) + [path], check=True)
    return path


def packager(kind, fragmux, source, out):
    """The command of one packager, reading source, writing a 20-segment window into out."""
    os.makedirs(out, exist_ok=True)
    if kind == "fragmux":
        return [fragmux, "--live", "--fragment", "ms:1000", "--window", "20", "--segments", out,
                source]
    return ["ffmpeg", "-nostdin", "-v", "error", "-i", source, "-map", "0:v", "-c", "copy", "-f",
            "hls", "-hls_time", "1", "-hls_list_size", "20", "-hls_segment_type", "fmp4",
            "-hls_flags", "delete_segments", os.path.join(out, "index.m3u8")]


def start(command, stdin=subprocess.DEVNULL):
    return subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def end(run, signal_after=None):
    """Waits for run (sending SIGINT first when asked); its status ("hung" when it had not
    ended PATIENCE seconds on, or 30 s after the signal: then it is killed) and last message."""
    patience = PATIENCE
    if signal_after is not None and run.poll() is None:
        time.sleep(signal_after)
        run.send_signal(signal.SIGINT)
        patience = 30
    if run.stdin and run.stdin.closed:
        run.stdin = None
    status = None
    try:
        _, err = run.communicate(timeout=patience)
    except subprocess.TimeoutExpired:
        run.kill()
        _, err = run.communicate()
        status = "hung"
    lines = [line for line in err.decode("utf-8", "replace").splitlines() if line.strip()]
    return status or str(run.returncode), lines[-1] if lines else ""


def playlist(out):
    """What the last playlist holds, and the frames and decoding of its listed segments."""
    path = os.path.join(out, "index.m3u8")
    row = {"ended": False, "segments": 0, "discontinuities": 0, "whole": False, "frames": 0,
           "clean": False}
    if not os.path.exists(path):
        return row
    with open(path) as f:
        text = f.read()
    lines = text.splitlines()
    # Each listed segment under the init segment its EXT-X-MAP names.
    periods, init = [], None
    for line in lines:
        if line.startswith("#EXT-X-MAP:"):
            init = re.search(r'URI="([^"]+)"', line).group(1)
            periods.append((init, []))
        elif line and not line.startswith("#") and periods:
            periods[-1][1].append(line)
    names = [name for _, listed in periods for name in listed]
    row.update(ended="#EXT-X-ENDLIST" in lines, segments=len(names),
               discontinuities=lines.count("#EXT-X-DISCONTINUITY"))
    files = [init for init, _ in periods] + names
    row["whole"] = bool(names) and all(os.path.exists(os.path.join(out, n)) and
                                       os.path.getsize(os.path.join(out, n)) > 0 for n in files)
    if not row["whole"]:
        return row
    # The listed segments after their init segment, as a player appends them: one file each.
    row["clean"] = True
    for index, (init, listed) in enumerate(periods):
        joined = os.path.join(out, "joined-%d.mp4" % index)
        with open(joined, "wb") as f:
            for name in [init] + listed:
                with open(os.path.join(out, name), "rb") as part:
                    f.write(part.read())
        count = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                                "csv=p=0", joined], capture_output=True, text=True)
        row["frames"] += int(count.stdout.strip() or 0)
        decode = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", joined, "-f", "null",
                                 "-"], capture_output=True, text=True)
        row["clean"] = row["clean"] and decode.returncode == 0 and not decode.stderr.strip()
        if decode.stderr.strip():
            row["error"] = decode.stderr.strip().splitlines()[0]
    return row


def step_back(kind, fragmux, work):
    parts = [clip(os.path.join(work, "a.ts"), 90, mpegts=True),
             clip(os.path.join(work, "b.ts"), 90, mpegts=True, offset=1)]
    joined = os.path.join(work, "step.ts")
    with open(joined, "wb") as f:
        for part in parts:
            with open(part, "rb") as p:
                f.write(p.read())
    out = os.path.join(work, kind)
    with feed_servers.RtspServer(joined) as server:
        status = end(start(packager(kind, fragmux, server.url, out)))
    return status, out, 180


def republish(size):
    def case(kind, fragmux, work):
        first = clip(os.path.join(work, "first.mp4"), 120)
        second = clip(os.path.join(work, "second.mp4"), 120, size=size)
        out = os.path.join(work, kind)
        with feed_servers.Nginx(os.path.join(work, "nginx-" + kind)) as nginx:
            url = nginx.url("again")
            run = start(packager(kind, fragmux, url, out))
            time.sleep(1)
            feed_servers.publish(first, url).wait(timeout=PATIENCE)
            time.sleep(1)
            feed_servers.publish(second, url).wait(timeout=PATIENCE)
            status = end(run, signal_after=2)
        return status, out, 240
    return case


def hang_up(kind, fragmux, work):
    source = clip(os.path.join(work, "clip.ts"), 180, mpegts=True)
    port = feed_servers.free_port(feed_servers.socket.SOCK_DGRAM)
    sender = feed_servers.publish(source, "srt://127.0.0.1:%d?mode=listener" % port)
    time.sleep(0.5)
    out = os.path.join(work, kind)
    try:
        status = end(start(packager(kind, fragmux, "srt://127.0.0.1:%d" % port, out)))
    finally:
        feed_servers.stop(sender)
    return status, out, 180


def full_disk(kind, fragmux, work):
    source = clip(os.path.join(work, "clip.ts"), 300, mpegts=True)
    with open(source, "rb") as f:
        data = f.read()
    disk = os.path.join(work, "disk-" + kind)
    os.mkdir(disk)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk],
                      capture_output=True).returncode != 0:
        return None
    try:
        out = os.path.join(disk, "out")
        run = start(packager(kind, fragmux, "-", out), subprocess.PIPE)
        filler = os.path.join(disk, "filler")

        def send():
            # A tenth of the input (a second) at a time, in real time.
            step = len(data) // 10 + 1
            for second in range(10):
                if second == 3:
                    subprocess.run(["fallocate", "-l", "4m", filler], capture_output=True)
                    with open(filler, "ab") as f:
                        try:
                            f.write(b"\0" * (4 << 20))
                        except OSError:
                            pass
                if second == 6:
                    os.remove(filler)
                try:
                    run.stdin.write(data[second * step:(second + 1) * step])
                    run.stdin.flush()
                except BrokenPipeError:
                    break
                time.sleep(1)
            try:
                run.stdin.close()
            except BrokenPipeError:
                pass

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        sender.join()
        status = end(run)
        row = playlist(out)
    finally:
        subprocess.run(["umount", "-l", disk])
    return status, row, 300


CASES = [("step back 2 s (RTSP, MPEG-TS)", step_back),
         ("republish, same size (RTMP)", republish("320x240")),
         ("republish, 640x480 (RTMP)", republish("640x480")),
         ("sender hangs up (SRT)", hang_up),
         ("full disk, freed (pipe)", full_disk)]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    fragmux = os.path.abspath(sys.argv[1])
    header = "| case | packager | exit | ENDLIST | listed | discont. | files there | frames " \
             "written/sent | decodes | last message |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for name, case in CASES:
        for kind in ("fragmux", "ffmpeg"):
            with tempfile.TemporaryDirectory(prefix="fragmux-feeds-") as work:
                result = case(kind, fragmux, work)
                if result is None:
                    print("| %s | %s | not run (cannot mount a tmpfs: needs root) |||||||" %
                          (name, kind))
                    continue
                (status, message), out, sent = result
                row = out if isinstance(out, dict) else playlist(out)
            print("| %s | %s | %s | %s | %d | %d | %s | %d/%d | %s | %s |" % (
                name, kind, status, "yes" if row["ended"] else "no", row["segments"],
                row["discontinuities"], "yes" if row["whole"] else "no", row["frames"], sent,
                "yes" if row["clean"] else "no", message[:90].replace("|", "/")), flush=True)
            if row.get("error"):
                print("%s, %s: the decoder says: %s" % (name, kind, row["error"]), file=sys.stderr)


if __name__ == "__main__":
    main()
