#!/usr/bin/env bash
# Takes docs/ardour-editor.png: Ardour 7's plug-in window hosting HALVORN's editor (VST3), on a
# session whose HALVORN settings are all away from their defaults (the daw tests' saved session).
# Ardour's GUI runs under Xvfb with a private home, driven by xdotool; xwd grabs the window.
#   tools/ardour/screenshot.sh [BUILD_DIR]        (default: build/release)
# Needs: ardour, xvfb, xdotool, x11-apps (xwd), python3-pil. Developer tool: not run by the
# build or the tests. The clicks are at fixed positions of Ardour 7.3's default layout on a
# 1600×1000 screen; another Ardour version may need them moved.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build/release}")
work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-ardour-shot.XXXXXX")
display=:${HALVORN_SHOT_DISPLAY:-57}
cleanup() {
  pkill -f "ardour-7.*$work" 2> /dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
vst3=$build/plugin/Halvorn_artefacts/Release/VST3/HALVORN.vst3
lv2=$build/plugin/Halvorn_artefacts/Release/LV2/HALVORN.lv2
source "$root/tests/daw/ardour_home.sh"
touch "$XDG_CONFIG_HOME/ardour7/.a7" # no first-run wizard

# The session: HALVORN on a mono track, every control away from its default.
HALVORN_STEP=save HALVORN_FORMAT=VST3 HALVORN_SESSION="$work/session" HALVORN_LATENCY=38 \
  timeout 60 ardour7-lua "$root/tests/daw/ardour_session.lua" 2>&1 | grep -q '^SAVED' \
  || { echo "the session could not be made"; exit 1; }

Xvfb "$display" -screen 0 1600x1000x24 > /dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
sleep 1
ardour "$work/session/halvorn.ardour" > "$work/ardour.log" 2>&1 &
sleep 25
xdotool key Return                      # "Engine I/O device has changed": OK
sleep 5
xdotool mousemove 806 358 click 1       # Audio System ...
sleep 1.5
xdotool mousemove 790 402 click 1       # ... "None (Dummy)"
sleep 2
xdotool mousemove 1019 660 click 1      # Start
sleep 15
xdotool mousemove 1326 73 click 1       # the Mixer
sleep 3
xdotool mousemove 331 214 click --repeat 2 --delay 80 1 # HALVORN in the Guitar strip
sleep 6
window=$(xdotool search --onlyvisible --name 'HALVORN \(by Quenmar Sound\)' | head -n 1)
[ -n "$window" ] || { echo "Ardour opened no HALVORN window"; exit 1; }
xwd -id "$window" -silent > "$work/window.xwd"
/usr/bin/python3 - "$work/window.xwd" "$root/docs/ardour-editor.png" <<'PY'
import struct, sys
from PIL import Image
b = open(sys.argv[1], 'rb').read()
h = struct.unpack('>25I', b[:100])
header, width, height, line, colours = h[0], h[4], h[5], h[12], h[19]
start = header + colours * 12
image = Image.frombuffer('RGBX', (width, height), b[start:start + line * height], 'raw', 'BGRX', line, 1).convert('RGB')
# Ardour's window can be wider than the editor; the unpainted rest is black.
image.crop(image.point(lambda v: 255 if v > 8 else 0).getbbox()).save(sys.argv[2])
print(sys.argv[2], image.size)
PY
