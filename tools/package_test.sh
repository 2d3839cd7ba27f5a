#!/usr/bin/env bash
# The package test: builds the Debian package with tools/package.sh,
# installs it with dpkg -i on this machine, verifies the installed systemd
# unit with systemd-analyze (no running systemd needed) and rates its
# exposure (systemd-analyze security, 2.0 at most), checks the installed
# binary's hardening (hardening-check), runs the maintainer script against
# accounts of the service user's name that already exist, runs the
# installed binary without a database, then removes the package with
# dpkg -r. Needs root (dpkg, unshare). Ends with "package: N passed, M
# failed" and exits 1 if any check failed.
#
# The package goes into this machine's own root, where an apt or dpkg run
# of someone else may hold the dpkg lock at any time. dpkg (1.21 on Debian
# 12) gives up at once on a held lock, so every dpkg and apt-get call here
# waits for it instead, up to DPKG_LOCK_WAIT seconds (default 600): dpkg is
# run again while it fails on the lock alone (it checks its locks before it
# changes anything), apt-get is given DPkg::Lock::Timeout. The log says
# when a call had to wait, and for how long.
#
# The binary run happens in a private network and mount namespace, as in
# tools/testbed.sh: nothing listens on 127.0.0.1:3306 there, and the
# credentials file lies on a tmpfs over /var/www, so the host's /var/www is
# never touched.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root" || exit 1

pkg=quorvane-eve-loader
unit=quorvane-eve-loader.service
user=quorvane-loader
binary=/usr/sbin/quorvane-eve-loader
passed=0
failed=0

pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
summary() {
  echo "package: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

lock_wait=${DPKG_LOCK_WAIT:-600}
# dpkg ARGS..., waiting for the dpkg lock; dpkg's output and status.
# dpkg's locks are fcntl() record locks on /var/lib/dpkg/lock-frontend and
# /var/lib/dpkg/lock; on a held one it exits 2 with "... lock was locked by
# another process" and has done nothing.
dpkg_waiting() {
  local start=$SECONDS out status waited=0
  while :; do
    out=$(LC_ALL=C dpkg "$@" 2>&1)
    status=$?
    if [ $status -ne 2 ] || ! grep -q "lock was locked by another process" <<<"$out"; then
      break
    fi
    if [ $((SECONDS - start)) -ge "$lock_wait" ]; then
      echo "package: the dpkg lock is still held after ${lock_wait}s; giving up (dpkg $*)" >&3
      waited=0
      break
    fi
    if [ $waited -eq 0 ]; then
      echo "package: dpkg $1: waiting up to ${lock_wait}s for the dpkg lock: $(grep -m1 'lock was locked' <<<"$out")" >&3
      waited=1
    fi
    sleep 1
  done
  [ $waited -eq 0 ] || echo "package: dpkg $1: got the dpkg lock after $((SECONDS - start))s" >&3
  printf '%s\n' "$out"
  return $status
}
apt_get() { apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test.sh: needs root (dpkg -i, unshare)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The waiting notices go to the test's own output, also from calls whose
# output goes to a file.
exec 3>&1
echo "package: installs into this machine's root; dpkg and apt-get wait up to ${lock_wait}s for the dpkg lock"

log=$(mktemp /tmp/package_test.XXXXXX)
# Leave no package behind when a check stops the script early.
trap 'installed "$pkg" && dpkg_waiting -r "$pkg" >/dev/null 2>&1; rm -f "$log"' EXIT

# 1. The package: built, with its runtime dependencies and its files.
if ! deb=$("$here/package.sh"); then
  fail "tools/package.sh did not build a package"
  summary
  exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
contents=$(dpkg-deb -c "$deb")
missing=""
# Computed from the binary (shlibdeps): Connector/C and microhttpd of this
# release, no simdjson (linked in); the release in the file name.
for d in libmariadb3 "libmicrohttpd12(t64)?" adduser; do
  grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || missing+=" $d"
done
! grep -q simdjson <<<"$depends" || missing+=" (no simdjson dependency)"
release=$(. /etc/os-release && echo "${VERSION_ID%%.*}")
[[ "$(basename "$deb")" == *"~deb${release}_"* ]] || missing+=" (~deb$release in the file name)"
for f in ./usr/sbin/quorvane-eve-loader ./usr/lib/systemd/system/$unit \
         ./usr/share/doc/$pkg/README.md ./usr/share/doc/$pkg/METRICS.md \
         ./usr/share/doc/$pkg/quorvane-eve-loader.rules.yml; do
  grep -q " $f\$" <<<"$contents" || missing+=" $f"
done
if [ -z "$missing" ]; then
  pass "built $(basename "$deb"); Depends: $depends"
else
  fail "$(basename "$deb") lacks:$missing"
fi

# 2. dpkg -i: installs without a running systemd, makes the system user,
# and neither enables nor starts the service.
if dpkg_waiting -i "$deb" >"$log" 2>&1; then
  problems=""
  shell=$(getent passwd "$user" | cut -d: -f7)
  home=$(getent passwd "$user" | cut -d: -f6)
  [ -n "$shell" ] || problems+=" no user $user;"
  case "$shell" in */nologin | */false | "") ;; *) problems+=" login shell $shell;" ;; esac
  [ -z "$home" ] || [ ! -e "$home" ] || [ "$home" = / ] || problems+=" home $home exists;"
  for g in suricata www-data; do
    if getent group "$g" >/dev/null && ! id -nG "$user" 2>/dev/null | tr ' ' '\n' | grep -qx "$g"; then
      problems+=" not in group $g;"
    fi
  done
  ! id -nG "$user" 2>/dev/null | tr ' ' '\n' | grep -qx adm || problems+=" in group adm;"
  [ ! -e /etc/systemd/system/multi-user.target.wants/$unit ] || problems+=" unit enabled;"
  if [ -z "$problems" ]; then
    pass "dpkg -i; user $user ($(id -nG "$user" | tr ' ' ',')), shell $shell; unit not enabled"
  else
    fail "dpkg -i:$problems"
  fi
else
  fail "dpkg -i $deb failed:"
  cat "$log"
  summary
  exit 1
fi

# 3. The installed unit passes systemd-analyze verify without a word.
if ! installed systemd; then
  apt_get update -qq && apt_get install -y -qq --no-install-recommends systemd >/dev/null
fi
unit_path=$(dpkg -L "$pkg" | grep "/systemd/system/$unit\$" | head -n1)
if [ -z "$unit_path" ]; then
  fail "the package installed no $unit"
elif out=$(systemd-analyze verify "$unit_path" 2>&1) && [ -z "$out" ]; then
  pass "systemd-analyze verify $unit_path"
else
  fail "systemd-analyze verify $unit_path:"
  echo "$out"
fi

# 3b. Its exposure as systemd rates it, offline: 2.0 at most ("OK").
if [ -n "$unit_path" ]; then
  rating=$(systemd-analyze security --offline=true "$unit_path" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9]*\.[0-9]\).*/\1/p')
  if [ -n "$rating" ] && awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }'; then
    pass "systemd-analyze security: exposure $rating"
  else
    fail "systemd-analyze security: exposure ${rating:-unknown}, want 2.0 or lower:"
    systemd-analyze security --offline=true "$unit_path" 2>&1 | grep -v '✓'
  fi
fi

# 3c. The installed binary carries the hardening it was built with: PIE,
# stack protector, fortified libc calls, full RELRO with immediate binding.
# Control-flow protection is not asked for: the C library's start files on
# this release lack the CET marking, so the linker cannot set it. Branch
# protection (BTI/PAC), which newer hardening-check versions look for, is an
# AArch64 feature.
hardening_skips=(--nocfprotection)
# (--help exits 1.)
if [[ $(hardening-check --help 2>&1 || true) == *--nobranchprotection* ]]; then
  hardening_skips+=(--nobranchprotection)
fi
if ! command -v hardening-check >/dev/null; then
  fail "hardening-check missing (devscripts; tools/deps.sh installs it)"
elif out=$(hardening-check "${hardening_skips[@]}" "$binary" 2>&1); then
  pass "hardening-check $binary: PIE, stack protector, fortify, RELRO, BIND_NOW"
else
  fail "hardening-check $binary:"
  echo "$out"
fi

# 3d. The maintainer script against accounts of the service user's name
# that exist already, each in a private mount namespace whose /etc is a
# throw-away overlay: a system group or our own system user from an earlier
# installation is taken over; someone's regular account or group is left
# alone (and never put in a group) and the configuration fails. The user of
# an earlier version, which joined adm, leaves it.
postinst=/var/lib/dpkg/info/$pkg.postinst
postinst_with() {  # postinst_with SETUP: prints "STATUS|UID|GROUPS"
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare -m --propagation private bash -c '
    set -e
    w=$(mktemp -d)
    mount -t tmpfs tmpfs "$w"
    mkdir "$w/upper" "$w/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$w/upper,workdir=$w/work" /etc
    if getent passwd "$3" >/dev/null; then userdel "$3" >/dev/null 2>&1; fi
    if getent group "$3" >/dev/null; then groupdel "$3" >/dev/null 2>&1; fi
    eval "$1" >/dev/null 2>&1
    set +e
    sh "$2" configure "" >/dev/null 2>&1
    status=$?
    echo "$status|$(id -u "$3" 2>/dev/null)|$(id -nG "$3" 2>/dev/null | tr " " ",")"
    umount /etc
    umount "$w"
    rmdir "$w"
  ' postinst_with "$1" "$postinst" "$user"
}
in_list() { tr ',' '\n' <<<"$2" | grep -qx "$1"; }
log_group_exists=0
getent group suricata >/dev/null && log_group_exists=1
while IFS='|' read -r name setup want must; do
  IFS='|' read -r status uid groups <<<"$(postinst_with "$setup" </dev/null)"
  problems=""
  if [ "$want" = takes ]; then
    [ "$status" = 0 ] || problems+=" status $status;"
    { [ -n "$uid" ] && [ "$uid" -lt 1000 ]; } || problems+=" uid ${uid:-none};"
    in_list "$user" "$groups" || problems+=" not in group $user;"
    { [ $log_group_exists = 0 ] && [ -z "$must" ]; } || in_list suricata "$groups" || problems+=" not in suricata;"
    ! in_list adm "$groups" || problems+=" in adm;"
  else
    [ "$status" != 0 ] || problems+=" configured;"
    ! in_list suricata "$groups" || problems+=" put in suricata;"
    ! in_list www-data "$groups" || problems+=" put in www-data;"
  fi
  if [ -z "$problems" ]; then
    pass "postinst with $name: status $status, groups ${groups:-none}"
  else
    fail "postinst with $name:$problems"
  fi
done <<ACCOUNTS
a system group $user|groupadd -r $user|takes
the system user of an earlier installation|adduser --system --group --no-create-home --home /nonexistent --shell /usr/sbin/nologin $user|takes
the user of an earlier version, in adm, and the sensor's group|adduser --system --group --no-create-home --home /nonexistent --shell /usr/sbin/nologin $user && adduser $user adm && groupadd -r -f suricata|takes|suricata
a regular account $user|useradd -U -u 2345 -s /bin/bash $user|refuses
a regular group $user|groupadd -g 2346 $user|refuses
ACCOUNTS

# 4, 5. The installed binary without a database: "DB ping failed:" and
# status 1, once as root and once as the service user, who reads the .env
# through its group only (as the web application's www-data would own it).
run_without_db() {  # run_without_db AS_SERVICE_USER GROUP
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare -n -m --propagation private bash -c '
    set -e
    ip link set lo up
    mount -t tmpfs -o mode=0755 tmpfs /var/www
    mkdir -p /var/www/html/quorvane
    printf "DB_USERNAME=loader\nDB_PASSWORD=\"not-a-real-password\"\n" >/var/www/html/quorvane/.env
    chown root:"$3" /var/www/html/quorvane/.env
    chmod 0640 /var/www/html/quorvane/.env
    set +e
    if [ "$1" = 1 ]; then
      timeout 60 setpriv --reuid="$2" --regid="$2" --init-groups --no-new-privs \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$4"
    else
      timeout 60 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$4"
    fi
  ' run_without_db "$1" "$user" "$2" "$binary"
}
[ -d /var/www ] || mkdir -p /var/www  # to be covered by the tmpfs, as in tools/testbed.sh
group=root
for g in www-data adm; do
  if getent group "$g" >/dev/null; then group=$g; break; fi
done
for as_user in 0 1; do
  who=root
  [ $as_user -eq 1 ] && who="$user (.env 0640 root:$group)"
  out=$(run_without_db $as_user "$group" 2>&1)
  status=$?
  if [ $status -eq 1 ] && grep -q "^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] [0-9:]\{8\} DB ping failed:" <<<"$out"; then
    pass "installed binary as $who: status 1, $(grep -o 'DB ping failed:.*' <<<"$out" | head -n1)"
  else
    fail "installed binary as $who: status $status (want 1 and \"DB ping failed:\"); its output:"
    echo "$out"
  fi
done

# 6. dpkg -r: removes the binary, the unit and an enablement the operator
# made (systemctl enable works on the files when no systemd runs); leaves
# the user.
systemctl --quiet enable "$unit" >/dev/null 2>&1 || true
if dpkg_waiting -r "$pkg" >"$log" 2>&1; then
  problems=""
  ! installed "$pkg" || problems+=" still installed;"
  [ ! -e "$binary" ] || problems+=" $binary left;"
  [ -z "$unit_path" ] || [ ! -e "$unit_path" ] || problems+=" $unit_path left;"
  [ ! -L /etc/systemd/system/multi-user.target.wants/$unit ] || problems+=" enablement link left;"
  getent passwd "$user" >/dev/null || problems+=" user $user removed;"
  if [ -z "$problems" ]; then
    pass "dpkg -r: binary, unit and enablement gone, user $user kept"
  else
    fail "dpkg -r:$problems"
  fi
else
  fail "dpkg -r $pkg failed:"
  cat "$log"
fi
summary
