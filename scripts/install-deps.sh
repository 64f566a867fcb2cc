#!/usr/bin/env bash
# Installs the Debian packages a make target needs, only those that are missing.
# usage: scripts/install-deps.sh GROUP...   (groups: see the table below)
set -euo pipefail

# Names that differ between the supported releases (Debian 12 and 13). The sanitizer runtime
# clang links fuzz targets with is versioned like clang itself; on another release it follows
# the clang that apt offers.
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
case "$release" in
  12) clang_rt=libclang-rt-14-dev ;;
  13) clang_rt=libclang-rt-19-dev ;;
  *)
    clang_major=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
    clang_rt=libclang-rt-${clang_major:-19}-dev
    ;;
esac

declare -A groups=(
  # libcurl: the tool's --publish uploads; libmicrohttpd: its --serve server
  [build]="g++ cmake make pkg-config libavformat-dev libavcodec-dev libavutil-dev libswresample-dev help2man libmicrohttpd-dev libcurl4-openssl-dev"
  [test]="libgtest-dev ffmpeg python3 binutils valgrind"
  # the end-to-end suite: browsers, readers, decoder, clip maker, memory checker
  [e2e]="chromium firefox-esr mediainfo gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav nodejs npm python3 ffmpeg valgrind"
  [demo]="python3"
  # the CLI tests: clip maker, the browsers and the Node drivers of the e2e suite
  # nginx (with its WebDAV module) and openssl: the origin of the --publish tests
  # GStreamer: decoding the HEVC and AV1 outputs
  [cli-test]="ffmpeg python3 chromium firefox-esr nodejs npm nginx openssl gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav"
  [bench]="libbenchmark-dev python3 valgrind"
  # the live-feed tests' real servers: GStreamer's RTSP server (from Python), nginx with its
  # RTMP module
  [live-servers]="python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-rtsp gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad nginx libnginx-mod-rtmp"
  # WebKitGTK (Safari's engine) for the web-player tests: its WebDriver, the MiniBrowser it
  # drives, a virtual display for it, and GStreamer, which plays its media
  [webkit]="webkit2gtk-driver libwebkit2gtk-4.1-0 xvfb xauth gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav"
  # make check-readers: VLC, mpv and GStreamer's playbin reading the tool's and ffmpeg's output
  [readers]="ffmpeg python3 vlc-bin vlc-plugin-base mpv gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav"
  [fuzz]="clang $clang_rt"
  [lint]="clang-format clang-tidy"
)

want=()
for group in "$@"; do
  [[ -n "${groups[$group]+x}" ]] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
  for pkg in ${groups[$group]}; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || want+=("$pkg")
  done
done
# Node.js and npm may come from another source than Debian: a working command on PATH will do.
kept=()
for pkg in "${want[@]}"; do
  case "$pkg" in
    nodejs) node --version >/dev/null 2>&1 && continue ;;
    npm) npm --version >/dev/null 2>&1 && continue ;;
  esac
  kept+=("$pkg")
done
want=("${kept[@]}")
[[ ${#want[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${want[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${want[@]}" >/dev/null
