#!/bin/bash
# The tool's commands of the README and docs/tool.md, run as a user types them: the documents
# copy their lines from here, and tests/docs/check_docs.py checks the copies. Around them, the
# inputs they name (made here with ffmpeg), checks of what they wrote, and a python3 whose
# `-m http.server` serves the same folder on a free port and fetches the page and the stream.
# usage: tool_commands.sh TOOL_DIR
set -euo pipefail
export PATH="$1:$PATH"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "tool_commands: $*" >&2; exit 1; }
python3() {
  if [ "$1 $2 $3" = "-m http.server -d" ]; then
    command python3 "$here/serve_check.py" "$4" player.html index.m3u8 init.mp4 seg-00000.m4s
  else
    command python3 "$@"
  fi
}
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 6 \
  -c:v libx264 -g 50 -c:a aac holiday.mkv

ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine -t 4 \
  -c:v libx264 -g 60 -c:a aac phone.mp4

# Quick start (README)
fragmux --segments out/ phone.mp4                       # video and sound: HLS, DASH, a player page
fragmux -o out.mp4 holiday.mkv                          # one fragmented MP4 file
fragmux --segments site/ holiday.mkv                    # HLS and DASH segments and a player page
python3 -m http.server -d site --bind 127.0.0.1 8000    # then open http://127.0.0.1:8000/player.html

[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 out.mp4 | paste -sd ' ')" = "h264 aac" ] || fail "out.mp4"
for f in init.mp4 index.m3u8 manifest.mpd player.html; do [ -s "site/$f" ] || fail "site/$f"; done
for f in init.mp4 index.m3u8 manifest.mpd player.html; do [ -s "out/$f" ] || fail "out/$f"; done

# A live feed (README): here a test pattern, in real time, as MPEG-TS on a pipe
ffmpeg -re -f lavfi -i testsrc2=size=640x360:rate=30 -t 5 -c:v libx264 -g 30 -f mpegts - |
  fragmux --live --segments live/ -
python3 -m http.server -d live --bind 127.0.0.1 8000

grep -q '^#EXT-X-ENDLIST' live/index.m3u8 || fail "the live playlist did not end"

# Served from memory (docs/tool.md): the live command as documented, run here on free ports
# with a test pattern sent over UDP; the page and a blocking playlist reload are fetched, then
# a signal ends it.
fragmux() {
  local udp args=() out
  udp=$(command python3 -c 'import socket; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  for a in "$@"; do
    case "$a" in
      127.0.0.1:8080) args+=(127.0.0.1:0) ;;
      udp://127.0.0.1:5000) args+=("udp://127.0.0.1:$udp") ;;
      *) args+=("$a") ;;
    esac
  done
  out=$(mktemp)
  command fragmux "${args[@]}" 2> "$out" &
  local pid=$!
  ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=30 -t 4 -c:v libx264 -g 30 \
    -f mpegts "udp://127.0.0.1:$udp?pkt_size=1316"
  local url
  url=$(sed -n 's/^serving *//p' "$out")
  command python3 - "$url" <<'PY' || { kill "$pid"; fail "the served stream: $(cat "$out")"; }
import sys, urllib.request
base = sys.argv[1]
for path in ["", "index.m3u8?_HLS_msn=0", "init.mp4", "manifest.mpd"]:
    with urllib.request.urlopen(base + path, timeout=30) as response:
        assert response.status == 200 and response.read(), path
PY
  kill -INT "$pid"
  wait "$pid" || fail "fragmux --live --serve did not exit 0: $(cat "$out")"
  rm -f "$out"
}
fragmux --live --serve 127.0.0.1:8080 udp://127.0.0.1:5000     # then open http://127.0.0.1:8080/
unset -f fragmux

# Standard input and output (docs/tool.md)
fragmux -o - holiday.mkv | ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 -
ffmpeg -v error -i holiday.mkv -c copy -f mpegts - | fragmux -o from-a-pipe.mp4 -
mkfifo feed.ts
ffmpeg -nostdin -v error -y -i holiday.mkv -c copy -f mpegts feed.ts &
fragmux -o from-a-named-pipe.mp4 feed.ts

for f in from-a-pipe.mp4 from-a-named-pipe.mp4; do
  [ "$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$f")" = 150 ] ||
    fail "$f does not hold the 150 frames"
done
# Without INPUT: the built-in test pattern (what make demo runs)
fragmux --segments demo/
[ -s demo/index.m3u8 ] || fail "demo/index.m3u8"

# Publishing to an origin (docs/tool.md): nginx, configured as there, on a free loopback port
port=$(command python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p nginx origin
user=""
if [ "$(id -u)" = 0 ]; then user="user root root;"; fi
sed -e "s|@DIR@|$work/nginx|g" -e "s|@ROOT@|$work/origin|g" -e "s|@LISTEN@|listen 127.0.0.1:$port;|" \
  -e "s|@USER@|$user|" "$here/../cli/nginx_origin.conf" > nginx/nginx.conf
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
ORIGIN=http://127.0.0.1:$port
printf 'Authorization: Bearer %s\n' "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" > ingest.headers

ffmpeg -re -f lavfi -i testsrc2=size=640x360:rate=30 -t 5 -c:v libx264 -g 30 -f mpegts - |
  fragmux --live --publish "$ORIGIN/cam1/" --publish-header-file ingest.headers -
fragmux --segments site/ --publish "$ORIGIN/vod/" holiday.mkv

grep -q '^#EXT-X-ENDLIST' origin/cam1/index.m3u8 || fail "the published live playlist did not end"
for f in index.m3u8 manifest.mpd init.mp4 seg-00000.m4s; do
  cmp -s "site/$f" "origin/vod/$f" || fail "origin/vod/$f differs from site/$f"
done

# The examples of --help, and so of the man page made from it, are commands run here.
fragmux --help | sed -n '/^Examples:/,/^$/s/^  \(fragmux .*[^ ]\)  \+[^ ].*$/\1/p' |
  while read -r example; do
    grep -qF -- "$example" "$0" || fail "the example of --help '$example' is not run by $0"
  done
echo "tool_commands: every command ran"
