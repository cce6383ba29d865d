#!/usr/bin/env bash
# Runs the real scripts/run (with its real PostgreSQL helpers) in a scratch
# copy of the project where the build is a no-op and the server is a stand-in
# that records what it was given and exits with a chosen status on SIGTERM.
# Checks the settings a bare run chooses, that stopping scripts/run reports
# the server's own status, and that no server or PostgreSQL is left behind.
set -euo pipefail
src=$1
tmp=$(mktemp -d /tmp/qel-run-test.XXXXXX)
chmod 0755 "$tmp"
root=$tmp/root
runpid=""
cleanup() {
  if [ -n "$runpid" ] && kill -0 "$runpid" 2>/dev/null; then kill -TERM "$runpid" 2>/dev/null || true; fi
  if [ -f "$root/.local/pg/data/postmaster.pid" ]; then
    source "$src/scripts/lib/pg.sh"
    pg_stop "$root/.local/pg"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$root/scripts/lib" "$root/build/release/src" "$tmp/bin"
cp "$src/scripts/run" "$root/scripts/run"
cp "$src/scripts/lib/pg.sh" "$root/scripts/lib/pg.sh"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/setup"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/cmake"
cat >"$root/build/release/src/qelserver" <<'SERVER'
#!/usr/bin/env bash
env | grep -E '^QELSERVER_(MESH_PUBLIC_URL|MESH_ALLOW_LOOPBACK_ENDPOINTS|MESH_DISCOVERY_ENABLED|DB_DSN)=' | sort >"$FAKE_DIR/env"
trap 'exit "$FAKE_STATUS"' TERM
echo $$ >"$FAKE_DIR/pid.tmp" && mv "$FAKE_DIR/pid.tmp" "$FAKE_DIR/pid"
while :; do sleep 0.1; done
SERVER
chmod +x "$root/scripts/setup" "$tmp/bin/cmake" "$root/build/release/src/qelserver"

wait_for() { # wait_for SECONDS CMD...: until CMD succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
gone() { ! kill -0 "$1" 2>/dev/null; }

# run_case NAME STATUS SIGNAL [VAR=VALUE...]: start scripts/run in its own
# process group, stop it with SIGNAL once the server is up and check its exit.
run_case() {
  local name=$1 want=$2 sig=$3 fake=$tmp/$1 server pg status=0
  shift 3
  mkdir -p "$fake"
  env -u QELSERVER_DB_DSN -u QELSERVER_MESH_PUBLIC_URL -u QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS \
    -u QELSERVER_MESH_ALLOW_PRIVATE_ENDPOINTS -u QELSERVER_MESH_DISCOVERY_ENABLED -u QELSERVER_ENV_FILE \
    --default-signal=INT PATH="$tmp/bin:$PATH" FAKE_DIR="$fake" FAKE_STATUS="$want" QELSERVER_LOCAL_PG_PORT=5432 "$@" \
    setsid "$root/scripts/run" >"$fake/out" 2>"$fake/err" </dev/null &
  runpid=$!
  wait_for 120 test -s "$fake/pid" || { cat "$fake/err" >&2; fail "$name: server never started"; }
  server=$(cat "$fake/pid")
  pg=$(head -n 1 "$root/.local/pg/data/postmaster.pid")
  kill -0 "$pg" || fail "$name: PostgreSQL not running"
  if [ "$sig" = INT ]; then
    kill -INT -- "-$runpid" # Ctrl-C reaches the whole foreground group
  else
    kill -TERM "$runpid"
  fi
  wait "$runpid" || status=$?
  runpid=""
  [ "$status" -eq "$want" ] || { cat "$fake/err" >&2; fail "$name: scripts/run exited $status, server exited $want"; }
  wait_for 30 gone "$server" || fail "$name: server $server left running"
  wait_for 30 gone "$pg" || fail "$name: PostgreSQL $pg left running"
  [ ! -f "$root/.local/pg/data/postmaster.pid" ] || fail "$name: PostgreSQL not shut down cleanly"
}

# A bare run: loopback settings, announced in one line; SIGTERM, server exits 0.
run_case bare 0 TERM
grep -q '^QELSERVER_MESH_PUBLIC_URL=auto-loopback$' "$tmp/bare/env" || fail "bare: public URL not chosen"
grep -q '^QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS=1$' "$tmp/bare/env" || fail "bare: loopback endpoints not allowed"
grep -q '^QELSERVER_MESH_DISCOVERY_ENABLED=0$' "$tmp/bare/env" || fail "bare: discovery left on for a loopback relay"
grep -q '^QELSERVER_DB_DSN=host=' "$tmp/bare/env" || fail "bare: embedded database not used"
[ "$(grep -c 'QELSERVER_MESH_PUBLIC_URL=auto-loopback' "$tmp/bare/err")" -eq 1 ] || fail "bare: choice not announced once"

# Ctrl-C on the group; the server's own failure status comes through.
run_case ctrlc 3 INT


# A user's own choice, in the environment or in the dotenv file, is kept.
run_case chosen 0 TERM QELSERVER_MESH_PUBLIC_URL=https://relay.example
grep -q '^QELSERVER_MESH_PUBLIC_URL=https://relay.example$' "$tmp/chosen/env" || fail "chosen: public URL replaced"
! grep -q 'QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS' "$tmp/chosen/env" || fail "chosen: loopback allowed unasked"
! grep -q 'auto-loopback' "$tmp/chosen/err" || fail "chosen: announced a choice it did not make"
! grep -q 'QELSERVER_MESH_DISCOVERY_ENABLED' "$tmp/chosen/env" || fail "chosen: discovery turned off unasked"

# A loopback relay with discovery asked for keeps it.
run_case discovery 0 TERM QELSERVER_MESH_DISCOVERY_ENABLED=1
grep -q '^QELSERVER_MESH_DISCOVERY_ENABLED=1$' "$tmp/discovery/env" || fail "discovery: the user's choice replaced"

echo 'QELSERVER_MESH_ALLOW_PRIVATE_ENDPOINTS=1' >"$root/.env"
run_case dotenv 0 TERM
! grep -q 'QELSERVER_MESH_PUBLIC_URL' "$tmp/dotenv/env" || fail "dotenv: public URL chosen over the dotenv file"
echo "scripts/run test passed"
