#!/usr/bin/env bash
# The crash guard of the Ardour checks (crash_guard.sh with crash_report.c), on a stand-in host
# and plug-in (crash_fixture.c) that crash on purpose: a crash with a frame in the stand-in
# plug-in fails at once, never retried; a crash outside it is retried once, and fails when the
# retry crashes as well; a host killed by a fatal signal without a report fails.
#   crash_guard_check.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/crash_guard.sh"
command -v cc > /dev/null || { echo "FAIL: cc is missing"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/halvorn-crash-guard.XXXXXX")
trap 'rm -rf "$work"' EXIT
build_crash_report "$work"
cc -O0 -shared -fPIC -o "$work/standin.so" "$here/crash_fixture.c" || { echo "FAIL: cannot build the stand-in plug-in"; exit 1; }
cc -O0 -DCRASH_FIXTURE_HOST -o "$work/standin_host" "$here/crash_fixture.c" -ldl -pthread \
  || { echo "FAIL: cannot build the stand-in host"; exit 1; }
# The owner by another path than the one the host loads it by, as Ardour loads HALVORN
# through the private home's links.
ln -s "$work/standin.so" "$work/owner.so"
export HALVORN_CRASH_OWNER="$work/owner.so"

# One run of the stand-in host: the n-th run of a case does the n-th of its crashes.
run_host() {
  local n
  n=$(( $(cat "$work/runs") + 1 ))
  echo "$n" > "$work/runs"
  LD_PRELOAD="$crash_report" "$work/standin_host" "$work/standin.so" "${crashes[n - 1]:-ok}" 2>&1
}
prepare_retry() { echo yes > "$work/prepared"; }

# Cases: what each run does; the guard's status, the runs made and whether it retried (warned
# on stderr and prepared the step again).
cases=(
  # runs                     status runs retried
  "plugin-segv                   1  1  no"
  "plugin-free                   1  1  no"
  "host-segv ok                  0  2  yes"
  "host-free ok                  0  2  yes"
  "host-segv host-free           1  2  yes"
  "host-free plugin-segv         1  2  yes"
  "unreported                    1  1  no"
  "host-segv unreported          1  2  yes"
  "ok                            0  1  no"
)
failures=0
for c in "${cases[@]}"; do
  read -r -a words <<< "$c"
  n=${#words[@]}
  crashes=("${words[@]:0:n-3}")
  want="status ${words[n-3]}, runs ${words[n-2]}, retried ${words[n-1]}"
  echo 0 > "$work/runs"
  echo no > "$work/prepared"
  out=$(crash_guard test prepare_retry run_host 2> "$work/stderr")
  status=$?
  warned=no
  grep -q '^WARNING: ARDOUR CRASHED' "$work/stderr" && warned=yes
  retried=$(cat "$work/prepared")
  [ "$warned" = "$retried" ] || retried="warned $warned, prepared $retried"
  got="status $status, runs $(cat "$work/runs"), retried $retried"
  # A pass prints the last run's output alone (the scripts read their steps' lines from it);
  # a failure names the right owner.
  verdict=$(tail -n 1 <<< "$out")
  [ "$status" != 0 ] || [ "$out" = "RESULT PASS" ] || got="$got, output '$out'"
  case ${crashes[*]} in
    plugin*|*plugin*) [[ $verdict == *"HALVORN crashed"* ]] || got="$got, verdict '$verdict'" ;;
    *unreported*) [[ $verdict == *"without a crash report"* ]] || got="$got, verdict '$verdict'" ;;
    host*) [ "$status" = 0 ] || [[ $verdict == *"Ardour crashed again"* ]] || got="$got, verdict '$verdict'" ;;
  esac
  if [ "$got" = "$want" ]; then
    echo "ok   ${crashes[*]}: $got"
  else
    echo "WRONG ${crashes[*]}: $got; expected $want. The guard's output:"
    sed "s/^/    /" "$work/stderr"
    sed 's/^/    /' <<< "$out"
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] && echo "PASS: the crash guard fails every crash in the plug-in and retries others once"
exit $((failures > 0))
