"""An RTSP server on the loopback, for the live-feed tests: GStreamer's RTSP server sending an MP4
clip (H.264 video, with --sound also its AAC sound) in real time to each client from its start,
or (CLIP "camera") a live test pattern encoded as it goes, with B-frames, and Opus sound. With
--shared, clients join one stream where it is, as with a camera. Runs under Debian's python3
(python3-gi); prints "ready" once it listens, and runs until it is killed.

usage: rtsp_server.py CLIP|camera PORT [--sound] [--shared]"""

import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    clip, port = sys.argv[1], sys.argv[2]
    flags = sys.argv[3:]
    Gst.init(None)
    if clip == "camera":
        # A live encoder, as in a camera: its video lags its sound by the encoder's latency,
        # which FFmpeg's reader corrects once RTCP sender reports come.
        launch = ("( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 "
                  "! x264enc bframes=2 key-int-max=30 speed-preset=veryfast ! "
                  "rtph264pay name=pay0 pt=96 config-interval=-1")
        if "--sound" in flags:
            launch += (" audiotestsrc is-live=true ! audioconvert ! opusenc ! "
                       "rtpopuspay name=pay1 pt=97")
    else:
        launch = ("( filesrc location=%s ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
                  "rtph264pay name=pay0 pt=96 config-interval=-1" % clip)
        if "--sound" in flags:
            launch += " d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97"
    launch += " )"
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    # As a camera: one stream that clients join where it is.
    factory.set_shared("--shared" in flags)
    server.get_mount_points().add_factory("/clip", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port %s" % port)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
