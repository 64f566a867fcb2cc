"""An RTSP server on the loopback, for the live-feed tests: GStreamer's RTSP server sending an MP4
clip (H.264 video, with --sound also its AAC sound, with --alaw the G.711 A-law sound of a MOV
clip, as an IP camera sends it) or an MPEG-TS clip in real time to each
client from its start. Runs under Debian's python3 (python3-gi); prints "ready" once it
listens, and runs until it is killed.

usage: rtsp_server.py CLIP PORT [--sound | --alaw]"""

import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    clip, port = sys.argv[1], sys.argv[2]
    flags = sys.argv[3:]
    Gst.init(None)
    if clip.endswith(".ts"):
        # MPEG-TS over RTP, paced by its own clock: the stream's timestamps reach the reader as
        # they are in the file, steps included.
        launch = ("( filesrc location=%s ! tsparse set-timestamps=true ! "
                  "rtpmp2tpay name=pay0 pt=33" % clip)
    else:
        launch = ("( filesrc location=%s ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
                  "rtph264pay name=pay0 pt=96 config-interval=-1" % clip)
        if "--sound" in flags:
            launch += " d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97"
        elif "--alaw" in flags:
            launch += " d.audio_0 ! queue ! rtppcmapay name=pay1 pt=8"
    launch += " )"
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    server.get_mount_points().add_factory("/clip", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port %s" % port)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
