# shellcheck shell=bash
# Shared by the test beds (tools/testbed.sh, tools/galera.sh); sourced, not
# run. The functions expect to run as root inside a fresh network and mount
# namespace, with TESTBED_DIR set to the bed's folder.

# Loopback up, the credentials folder on a tmpfs, and a writable
# copy-on-write view of /usr/local (the loader's default EVE path lies under
# /usr/local/var) so that tests can create that path. Exports what tests
# read: TESTBED_DEFAULT_EVE, TESTBED_USER, TESTBED_PASSWORD.
bed_namespace() {
  ip link set lo up
  mount -t tmpfs -o mode=0755 tmpfs /var/www
  mkdir -p /var/www/html/quorvane
  mkdir -p "$TESTBED_DIR/usr-local/upper" "$TESTBED_DIR/usr-local/work"
  mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$TESTBED_DIR/usr-local/upper,workdir=$TESTBED_DIR/usr-local/work" /usr/local
  mkdir -p /usr/local/var/log/suricata
  export TESTBED_DEFAULT_EVE=/usr/local/var/log/suricata/eve.json
  export TESTBED_USER=loader TESTBED_PASSWORD='s3cret-#loader'
}

# A fresh datadir DIR for a server run as USER.
bed_install_db() {  # bed_install_db DIR USER TMPDIR
  mariadb-install-db --no-defaults --user="$2" --datadir="$1" --tmpdir="$3" \
    --auth-root-authentication-method=normal --skip-test-db >"$TESTBED_DIR/install.log" 2>&1 || {
    cat "$TESTBED_DIR/install.log" >&2
    return 1
  }
}

# The application's database, the loader's login and the tables, through
# the admin function given (one taking mariadb client arguments); then the
# .env the loader reads its credentials from.
bed_application() {  # bed_application ADMIN_FUNCTION SCHEMA_SQL
  local admin=$1 schema=$2
  "$admin" <<SQL
CREATE DATABASE quorvane CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER '$TESTBED_USER'@'127.0.0.1' IDENTIFIED BY '$TESTBED_PASSWORD';
CREATE USER '$TESTBED_USER'@'localhost' IDENTIFIED BY '$TESTBED_PASSWORD';
GRANT ALL ON quorvane.* TO '$TESTBED_USER'@'127.0.0.1';
GRANT ALL ON quorvane.* TO '$TESTBED_USER'@'localhost';
SQL
  "$admin" quorvane <"$schema"
  cat >/var/www/html/quorvane/.env <<ENV
APP_NAME=Quorvane
DB_CONNECTION=mysql
DB_HOST=127.0.0.1
DB_PORT=3306
DB_DATABASE=quorvane
DB_USERNAME=$TESTBED_USER
DB_PASSWORD="$TESTBED_PASSWORD"
ENV
}
