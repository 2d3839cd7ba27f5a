#!/usr/bin/env bash
# Checks that the loader's link to the database is plain TCP, not TLS, by
# the server's own count of TLS handshakes (Ssl_accepts): the step in that
# count across a start of the loader (its log-in, settings, source row, then
# SIGTERM) must equal the step between two looks without the loader. Each
# look is one connection of the `mariadb` client, which may itself use TLS
# (on Debian 13 it does by default); the polls in between use --skip-ssl
# and add nothing. Runs inside the test bed:
#
#   tools/testbed.sh run -- tools/plain_link_check.sh [--require-tls] LOADER
#
# --require-tls: fail unless the server does accept TLS (its looks add to
# Ssl_accepts), so that the check cannot pass for want of TLS on the server.
# Ends with "plain link: N passed, M failed".
set -uo pipefail
require_tls=0
[ "${1:-}" = "--require-tls" ] && { require_tls=1; shift; }
loader=${1:?usage: plain_link_check.sh [--require-tls] LOADER}
: "${TESTBED_SH:?run inside tools/testbed.sh}"

passed=0
failed=0
summary() {
  echo "plain link: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
look() { "$TESTBED_SH" admin -N -B -e "SHOW GLOBAL STATUS LIKE 'Ssl_accepts'" | cut -f2; }
quiet_admin() { mariadb --no-defaults --skip-ssl --socket="$TESTBED_SOCKET" -uroot -N -B "$@"; }

a=$(look)
b=$(look)
idle_step=$((b - a))

# The loader on its default EVE path, which exists and stays empty.
touch "$TESTBED_DEFAULT_EVE"
before=$(quiet_admin quorvane -e "SELECT COUNT(*) FROM suricata_json")
log=$(mktemp)
"$loader" 2>"$log" &
pid=$!
registered=0
for _ in $(seq 1 600); do  # up to 60 s on a busy machine
  n=$(quiet_admin quorvane -e "SELECT COUNT(*) FROM suricata_json") || break
  if [ "$n" -gt "$before" ]; then registered=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
c=$(look)
loader_step=$((c - b))

if [ $registered -eq 1 ] && [ $status -eq 0 ]; then
  echo "PASS: the loader logged in, registered its source and stopped (status 0)"
  passed=$((passed + 1))
else
  echo "FAIL: the loader did not log in and stop cleanly (registered=$registered, status $status); its log:"
  cat "$log"
  failed=$((failed + 1))
fi
rm -f "$log"
if [ $loader_step -eq $idle_step ]; then
  echo "PASS: Ssl_accepts rose by $loader_step across the loader's run, as by $idle_step between two looks"
  passed=$((passed + 1))
else
  echo "FAIL: Ssl_accepts rose by $loader_step across the loader's run, but by $idle_step between two looks: its link used TLS"
  failed=$((failed + 1))
fi
if [ $require_tls -eq 1 ]; then
  if [ $idle_step -ge 1 ]; then
    echo "PASS: the server accepts TLS (a look of the mariadb client adds $idle_step)"
    passed=$((passed + 1))
  else
    echo "FAIL: the server accepted no TLS from the mariadb client: the check above proves nothing"
    failed=$((failed + 1))
  fi
fi
summary
