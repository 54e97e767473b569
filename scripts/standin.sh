# Sourced by scripts that run the plugin against the stand-ins: start_standin
# [ARGS] starts build/standin-server on loopback (with its ARGS, such as
# --delay 50) and sets work (a temporary directory holding an empty member
# working directory, work/member) and base (the stand-in's address). The
# stand-in stops when its stdin closes, that is when the script ends; the
# directory goes with it.
start_standin() {
  work=$(mktemp -d)
  mkfifo "$work/in"
  build/standin-server "$@" <"$work/in" >"$work/out" &
  standin=$!
  exec 3>"$work/in"
  trap 'exec 3>&-; kill $standin 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
  base=""
  for _ in $(seq 1 100); do
    base=$(sed -n 's/^listening //p' "$work/out")
    [ -n "$base" ] && break
    sleep 0.1
  done
  [ -n "$base" ] || { echo "the stand-in did not start" >&2; exit 1; }
  mkdir "$work/member"
}
