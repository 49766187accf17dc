#!/usr/bin/env bash
# HALVORN playing back in Ardour: a region holding an excerpt of the demo DI on a mono track
# with HALVORN, exported from the master bus by Ardour, must match halvorn render of the same
# excerpt and line up with it (Ardour compensates HALVORN's latency itself; halvorn render
# removes it). ardour_playback.lua does the work, one step per process; each step's last line
# is its verdict.
#   ardour_playback_check.sh FORMAT VST3_BUNDLE LV2_BUNDLE HALVORN_CLI DI_WAV   (FORMAT: VST3 or LV2)
# Ardour runs with a private home, as in ardour_session_check.sh, plus an export preset for
# 32-bit float WAV (the export is compared sample by sample, so no dither and no rounding).
# Each ardour7-lua step runs under crash_guard.sh: a crash in HALVORN's code fails the test; a
# crash of Ardour's own is shown and the step runs once more.
# HALVORN_KEEP=1 keeps the work folder (session, excerpt, reference, export) for a look.
set -uo pipefail
format=${1:?usage: ardour_playback_check.sh FORMAT VST3_BUNDLE LV2_BUNDLE HALVORN_CLI DI_WAV}
vst3=$(realpath "${2:?}")
lv2=$(realpath "${3:?}")
cli=${4:?}
di=$(realpath "${5:?}")
here=$(cd "$(dirname "$0")" && pwd)
command -v ardour7-lua > /dev/null || { echo "FAIL: ardour7-lua is missing (scripts/bootstrap installs it)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-playback.XXXXXX")
trap '[ -n "${HALVORN_KEEP:-}" ] || rm -rf "$work"' EXIT
source "$here/ardour_home.sh"
source "$here/crash_guard.sh"
build_crash_report "$work"
# Ardour's own "BWAV 32float Export" format (no dither, no normalising), in a preset of ours.
preset=7d0e5b1a-3c2f-4e8d-9a61-0b4f2c7e8d13
cat > "$home/.config/ardour7/export/halvorn-float.preset" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="$preset" name="HALVORN float WAV">
  <ExportFormat id="20b4ab09-6452-4cb3-bd66-b921cdbd2942"/>
  <ExportFilename>
    <Folder relative="true" path="/export"/>
    <Field name="label" enabled="false"/>
    <Field name="session" enabled="false"/>
    <Field name="revision" enabled="false"/>
    <Field name="time" enabled="false" value="T_None"/>
    <Field name="date" enabled="false" value="D_None"/>
  </ExportFilename>
</ExportPreset>
XML

# 2 s of the DI from 1 s in (the guitar plays from there), and 0.25 s of tail in the export.
samples=88200
# Freed memory filled with a pattern, as in ardour_session_check.sh.
run_step() { # step seconds -> the step's output, returns ardour7-lua's status; bounded in time
  HALVORN_STEP=$1 HALVORN_FORMAT=$format HALVORN_SESSION="$work/session" HALVORN_DI="$di" \
    HALVORN_EXCERPT="$work/excerpt.wav" HALVORN_EXCERPT_START=48000 HALVORN_EXCERPT_SAMPLES=$samples \
    HALVORN_TAIL=11025 HALVORN_PRESET=$preset HALVORN_EXPORT_DIR="$work/export" \
    HALVORN_REFERENCE="$work/reference.wav" \
    MALLOC_PERTURB_=165 LD_PRELOAD="$crash_report" timeout -k 5 "$2" ardour7-lua "$here/ardour_playback.lua" 2>&1 | grep -v '^\[WARNING\]\|^\[ERROR\]: Ignored format\|^Butler\|direct dispatch'
  return "${PIPESTATUS[0]}"
}
step_ok() { # name output -> fails the test unless the step's verdict passes
  echo "$2"
  local verdict
  verdict=$(grep '^RESULT ' <<< "$2" | tail -n 1)
  [[ $verdict == "RESULT PASS"* ]] && return 0
  echo "FAIL: $format playback, step $1: ${verdict:-no verdict}"
  exit 1
}
guarded_step() { # step prepare-before-retry seconds -> sets $out to the step's output
  out=$(crash_guard "$1" "$2" run_step "$1" "$3") || { echo "$out"; exit 1; }
}
# What a retried step starts from: no session, or the session holding the excerpt.
no_session() { rm -rf "$work/session"; }
excerpt_session() { rm -rf "$work/session" "$work/export" && cp -a "$work/session-with-excerpt" "$work/session"; }

guarded_step excerpt "" 30
step_ok excerpt "$out"
# The reference: the same bundle format rendered by the command line, latency removed.
bundle=$vst3; [ "$format" = LV2 ] && bundle=$lv2
report=$(timeout 60 "$cli" render "$work/excerpt.wav" "$work/reference.wav" --plugin "$bundle" 2>&1 | grep -v '^rendering:')
echo "$report"
[ -s "$work/reference.wav" ] || { echo "FAIL: halvorn render wrote nothing"; exit 1; }
latency=$(sed -n 's/^ *latency: *\([0-9]*\) samples.*/\1/p' <<< "$report")
guarded_step prepare no_session 60
prepared=$out
step_ok prepare "$prepared"
# Ardour compensates the latency it is told; it must be HALVORN's.
[ "$(sed -n 's/^latency //p' <<< "$prepared")" = "$latency" ] \
  || { echo "FAIL: Ardour's latency for HALVORN is not the command line's ($latency samples)"; exit 1; }
source=$(sed -n 's/^SOURCE //p' <<< "$prepared")
[ -f "$source" ] || { echo "FAIL: no region audio file at '$source'"; exit 1; }
# The region's audio becomes the excerpt (same length; Ardour reads any WAV libsndfile does).
cp "$work/excerpt.wav" "$source"
rm -f "$work/session/peaks/"*
cp -a "$work/session" "$work/session-with-excerpt"
guarded_step export excerpt_session 90
step_ok export "$out"
guarded_step compare "" 60
step_ok compare "$out"
echo "PASS: $format playback matches halvorn render"
