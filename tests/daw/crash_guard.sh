# Sourced by the Ardour checks (and by crash_guard_check.sh, which proves it): ardour7-lua runs
# with crash_report.so preloaded, which prints the crashing thread's stack and whose code was
# on it. A crash with a frame in HALVORN's shared object always fails the test. A crash with
# no such frame is Ardour's own (ardour7-lua 7.3 crashes now and then, also without HALVORN;
# docs/reliability.md): it is printed loudly and that step runs once more; a second crash
# fails. A crash the reporter could not classify, or one it did not report at all (the host
# killed by a fatal signal), fails too.
#
#   build_crash_report FOLDER          compiles the reporter into FOLDER; sets $crash_report
#   crash_guard STEP PREPARE CMD...    runs CMD, whose output must hold the reporter's lines
#                                      and whose status is the host's (128 + N when signal N
#                                      killed it), and prints the output of its last run; a run that is
#                                      retried goes to stderr with the warning. PREPARE (a
#                                      command, or "" for none) runs before the retry to put
#                                      back what the step starts from. Status 1 when the test
#                                      must fail; the reason is the output's last line.
# The owner is named by HALVORN_CRASH_OWNER (the shared objects, ':'-separated), which the
# caller exports; CMD puts LD_PRELOAD="$crash_report" on the host it runs.

build_crash_report() {
  crash_report="$1/crash_report.so"
  cc -O2 -shared -fPIC -o "$crash_report" "$(dirname "${BASH_SOURCE[0]}")/crash_report.c" \
    || { echo "FAIL: cannot build the crash reporter"; exit 1; }
}

crash_guard() {
  local step=$1 prepare=$2 out status try
  shift 2
  for try in 1 2; do
    if [ "$try" = 2 ] && [ -n "$prepare" ]; then $prepare; fi
    out=$("$@")
    status=$?
    if ! grep -q 'CRASH: signal' <<< "$out"; then
      echo "$out"
      # 128 + SIGILL, SIGABRT, SIGBUS, SIGFPE or SIGSEGV: a crash the reporter did not see.
      case $status in
        132|134|135|136|139)
          echo "FAIL: ardour7-lua died of signal $((status - 128)) in step $step without a crash report"
          return 1 ;;
      esac
      return 0
    fi
    if grep -q 'CRASH: owner plug-in' <<< "$out"; then
      echo "$out"
      echo "FAIL: HALVORN crashed in Ardour, step $step (the crashing thread's stack is above; '<-- plug-in' marks HALVORN's frames)"
      return 1
    fi
    if ! grep -q 'CRASH: owner host' <<< "$out"; then
      echo "$out"
      echo "FAIL: ardour7-lua crashed in step $step and its stack could not be classified"
      return 1
    fi
    if [ "$try" = 2 ]; then
      echo "$out"
      echo "FAIL: Ardour crashed again in step $step, with no HALVORN frame on the crashing thread (stack above)"
      return 1
    fi
    {
      echo "$out"
      echo "WARNING: ARDOUR CRASHED in step $step with no HALVORN frame on the crashing thread (stack above): running the step once more"
    } >&2
  done
}
