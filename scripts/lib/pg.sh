# Shell helpers to run a private PostgreSQL cluster. Sourced by scripts/run
# and scripts/test. PostgreSQL refuses to run as root, so as root the cluster
# belongs to the postgres user.

pg_bindir() {
  local d
  for d in /usr/lib/postgresql/*/bin; do
    if [ -x "$d/pg_ctl" ]; then echo "$d"; fi
  done | sort -V | tail -n 1
}

# as_pg CMD...: run a command as the cluster's owner.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_start DIR PORT: initialise (once) and start a cluster whose data lives in
# DIR/data and whose unix socket is in DIR. Prints nothing on success.
pg_start() {
  local dir=$1 port=$2 bin
  bin=$(pg_bindir)
  [ -n "$bin" ] || { echo "PostgreSQL server binaries not found" >&2; return 1; }
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$dir"
    chmod 0755 "$dir"
  fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; return 1; }
  fi
  as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses='' -c max_connections=400 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null || { tail -n 30 "$dir/server.log" >&2; return 1; }
}

pg_stop() {
  local dir=$1 bin
  bin=$(pg_bindir)
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_pg "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

# pg_test_cluster: starts a throwaway cluster in a fresh directory for the
# test runs and exports QEL_TEST_PG_DSN (each test binary creates its own
# database there). The cluster is stopped and removed when the calling
# shell exits (this sets its EXIT trap).
pg_test_cluster() {
  pg_test_dir=$(mktemp -d /tmp/qeltest-pg.XXXXXX)
  chmod 0755 "$pg_test_dir"
  trap 'pg_stop "$pg_test_dir"; rm -rf "$pg_test_dir"' EXIT
  pg_start "$pg_test_dir" 5432
  export QEL_TEST_PG_DSN="host=$pg_test_dir port=5432 user=postgres dbname=postgres"
}
