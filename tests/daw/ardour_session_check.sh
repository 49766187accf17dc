#!/usr/bin/env bash
# HALVORN in Ardour: a session with the plug-in on a mono track, every control set away from
# its default, saved by one ardour7-lua process and reopened by another, must come back with
# every value, in the VST3 and in the LV2 (ardour_session.lua does the work; its last line is
# the verdict).
# Before that, Ardour's latency for the plug-in must equal HALVORN's own at 44.1 kHz, as the
# command line reports it through JUCE's hosting.
#   ardour_session_check.sh FORMAT VST3_BUNDLE LV2_BUNDLE HALVORN_CLI   (FORMAT: VST3 or LV2)
# Ardour runs with a private home: its configuration (the "None (Dummy)" backend shown), its
# plug-in cache and plug-in folders hold this build's bundles only, never installed ones.
# Each ardour7-lua step runs under crash_guard.sh: a crash in HALVORN's code fails the test; a
# crash of Ardour's own is shown and the step runs once more.
set -uo pipefail
format=${1:?usage: ardour_session_check.sh FORMAT VST3_BUNDLE LV2_BUNDLE}
vst3=$(realpath "${2:?}")
lv2=$(realpath "${3:?}")
cli=${4:?}
here=$(cd "$(dirname "$0")" && pwd)
command -v ardour7-lua > /dev/null || { echo "FAIL: ardour7-lua is missing (scripts/bootstrap installs it)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-ardour.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/ardour_home.sh"
source "$here/crash_guard.sh"
build_crash_report "$work"

# HALVORN's latency at 44.1 kHz: render 0.1 s of silence (a 16-bit mono WAV written here).
{
  printf 'RIFF'; printf '%08x' $((36 + 8820)) | sed 's/\(..\)\(..\)\(..\)\(..\)/\\x\4\\x\3\\x\2\\x\1/' | xargs -0 printf
  printf 'WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00'
  printf 'data'; printf '%08x' 8820 | sed 's/\(..\)\(..\)\(..\)\(..\)/\\x\4\\x\3\\x\2\\x\1/' | xargs -0 printf
  head -c 8820 /dev/zero
} > "$work/silence.wav"
report=$(HOME="$home" timeout 60 "$cli" render "$work/silence.wav" "$work/rendered.wav" --plugin "$vst3" 2> /dev/null)
latency=$(sed -n 's/^ *latency: *\([0-9]*\) samples.*/\1/p' <<< "$report")
[ -n "$latency" ] || { echo "FAIL: halvorn render reports no latency: $report"; exit 1; }
echo "HALVORN's latency at 44.1 kHz: $latency samples"

# glibc fills freed memory with a pattern (MALLOC_PERTURB_), so an object used after it was
# freed fails at once: a Lua reference to a track that outlived its session crashed
# ardour7-lua at exit once in many runs, and crashes every run this way.
run_step() { # step -> prints the step's output, returns ardour7-lua's status; bounded in time
  HALVORN_STEP=$1 HALVORN_FORMAT=$format HALVORN_SESSION="$work/session" HALVORN_LATENCY=$latency \
    MALLOC_PERTURB_=165 LD_PRELOAD="$crash_report" timeout -k 5 60 ardour7-lua "$here/ardour_session.lua" 2>&1 | grep -v '^\[WARNING\]\|^Butler\|direct dispatch'
  return "${PIPESTATUS[0]}"
}

# What a retried step starts from: no session, or the session as the save step left it.
no_session() { rm -rf "$work/session"; }
saved_session() { rm -rf "$work/session" && cp -a "$work/session-saved" "$work/session"; }

saved=$(crash_guard save no_session run_step save) || { echo "$saved"; exit 1; }
echo "$saved"
grep -qx "SAVED" <<< "$saved" || { echo "FAIL: the save step did not save ($(grep RESULT <<< "$saved"))"; exit 1; }
cp -a "$work/session" "$work/session-saved"
checked=$(crash_guard check saved_session run_step check) || { echo "$checked"; exit 1; }
echo "$checked"
verdict=$(grep '^RESULT ' <<< "$checked" | tail -n 1)
if [ "$verdict" = "RESULT PASS" ]; then
  echo "PASS: $format session reopened with every value"
  exit 0
fi
echo "FAIL: ${verdict:-the reopening step printed no verdict}"
exit 1
