# Sourced by the other scripts: runs their steps so that a passing step
# shows a line or two (what ran, its counts, its time) and a failing one all
# of its output, and a step that takes a while says what it is doing.

# velk_run WHAT SUMMARY COMMAND...
# Runs COMMAND with its output kept aside in a file. While it runs, every
# few seconds (on a terminal, in place) or after 10 s and then every 30 s
# (in a log), shows WHAT, the time so far and COMMAND's latest progress mark
# ("[ 43%]" of make and pytest, "12/56" of CTest). Then prints the lines of the output that match
# the extended regular expression SUMMARY (none when it is empty) and
# "WHAT: N s"; or, when COMMAND fails, all of its output and "WHAT: FAILED".
# Returns COMMAND's exit status.
velk_run() {
  local what=$1 summary=$2
  shift 2
  local log start=$SECONDS status=0 ticker
  log=$(mktemp "${TMPDIR:-/tmp}/velk-step.XXXXXX")
  velk_ticker "$what" "$log" &
  ticker=$!
  "$@" >"$log" 2>&1 </dev/null || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  [ -t 1 ] && printf '\r\033[K'
  if [ "$status" = 0 ]; then
    [ -n "$summary" ] && { grep -E -- "$summary" "$log" || true; }
    echo "$what: $((SECONDS - start)) s"
  else
    cat "$log"
    echo "$what: FAILED after $((SECONDS - start)) s (exit status $status)"
  fi
  rm -f "$log"
  return "$status"
}

# The progress lines of velk_run; its sleeps hold no pipe of the caller's,
# so that a pipe to tee closes as soon as the step ends.
velk_ticker() {
  local what=$1 log=$2 start=$SECONDS every=10 mark
  [ -t 1 ] && every=2
  while sleep "$every" </dev/null >/dev/null 2>&1; do
    [ -t 1 ] || every=30
    mark=$(tail -c 4096 "$log" 2>/dev/null | grep -oE '\[ *[0-9]+%\]|^ *[0-9]+/[0-9]+ Test' | tail -n 1 \
           | tr -d '[] ' | sed 's/Test$//' || true)
    if [ -t 1 ]; then
      printf '\r\033[K%s: %d s %s' "$what" $((SECONDS - start)) "$mark"
    else
      echo "$what: still running after $((SECONDS - start)) s${mark:+ ($mark)}"
    fi
  done
}

# The summary lines of pytest and of CTest, for velk_run.
VELK_PYTEST_SUMMARY='(passed|failed|error|skipped|deselected|no tests ran).* in [0-9.]+s'
VELK_CTEST_SUMMARY=' tests passed(, [0-9]+ tests? failed)? out of [0-9]+$'
