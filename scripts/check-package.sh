#!/usr/bin/env bash
# Builds the Debian package and the Windows zip (scripts/package.sh) and checks them:
#   - lintian on the .deb: no error (its whole output is shown);
#   - the .deb's control fields, conffiles and contents against tests/packaging/deb-contents.txt;
#   - the CMake user's way (the release preset, cpack -G DEB) in a build directory of its own,
#     configured without GoogleTest and Google Benchmark, with the default install prefix and
#     two others: the same package, but for the binaries' build flags;
#   - the zip's contents against tests/packaging/zip-contents.txt: portForward.exe,
#     portForward-service.exe and portForward-check.exe console PE32+ programs needing no
#     MinGW DLL, portForward.conf and README.txt with CR LF line ends;
#   - the Windows installer run under Wine in a fresh prefix (tests/packaging/installer.py):
#     silent install, the service relaying, an upgrade keeping the rules, silent uninstall;
#   - the packaged binary, extracted with dpkg-deb -x, relaying on 127.0.0.1 from a rule file
#     in a temporary directory (tests/packaging/relay.py), under strace, and every system call
#     and socket family of that run allowed by the unit's filters (tests/packaging/syscalls.py);
#   - in a container that boots Debian 12 with systemd (scripts/container.sh; its root is made
#     once in build/container/bookworm, each run boots a fresh copy): dpkg -i, the service user
#     and the log directory, the check command that the postinst prints, systemd-analyze
#     verify and security on both units, starts that fail in the units' rule-file check with
#     its finding in the journal (the shipped rule file, no rule file, an instance without
#     one), the service enabled with a rule added and relaying on the container's loopback
#     (its sandbox in force), a rotation by the shipped logrotate file, a restart after the
#     forwarder is killed, an instance, then dpkg -r (services stopped, enable links gone,
#     rules and logs kept) and dpkg --purge (all gone). systemctl status and journalctl -u of
#     each unit are kept among the outputs. Where no container can start (or PF_NO_CONTAINER=1
#     is set), these checks are skipped with the reason, and each unit's start commands are run
#     by hand instead on the extracted package: the same failed starts, and a relay.
# Exits non-zero if any check fails; a summary comes last.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

bash scripts/install-deps.sh --only lintian systemd strace python3 unzip file man-db \
  binutils-mingw-w64-x86-64 debootstrap debian-archive-keyring systemd-container wine wine64 ||
  exit 1
# shellcheck source=scripts/container.sh
source scripts/container.sh

out=build/pkg-check
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
cleanup() {
  container_stop
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

results=()
failed=0
# check NAME COMMAND...: runs COMMAND, its output in $out/NAME.txt, and records the outcome.
check() {
  local name=$1 start=$SECONDS
  shift
  if "$@" >"$out/$name.txt" 2>&1; then
    results+=("PASS  $name ($((SECONDS - start)) s)")
  else
    results+=("FAIL  $name ($((SECONDS - start)) s, see $out/$name.txt)")
    failed=1
    echo "---- $name failed:"
    tail -n 30 "$out/$name.txt"
    return 1
  fi
}

version=$(sed -n 's/^project(portForward VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
echo "== packages (version $version)"
if ! bash scripts/package.sh "$out"; then
  echo "FAIL: scripts/package.sh"
  exit 1
fi
deb=$out/portforward_${version}_amd64.deb
zip=$out/portForward-${version}-win64.zip
setup=$out/portForward-${version}-win64-setup.exe

# Expected lists: comment lines dropped, the version filled in.
expected() { grep -v '^#' "tests/packaging/$1" | sed "s/@VERSION@/$version/g"; }

lintian_check() {
  lintian --fail-on error --display-info --pedantic "$deb"
}

control_check() {
  local ok=0
  for field in "Package=portforward" "Version=$version" "Architecture=amd64"; do
    local got
    got=$(dpkg-deb -f "$deb" "${field%%=*}")
    echo "${field%%=*}: $got"
    [[ $got == "${field#*=}" ]] || { echo "  expected ${field#*=}"; ok=1; }
  done
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  [[ $depends == *adduser* && $depends == *libc6* ]] || { echo "  expected adduser and libc6"; ok=1; }
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
  diff <(printf '%s\n' /etc/portforward/portForward.conf /etc/logrotate.d/portforward) \
    <(sort -r "$work/conffiles") || ok=1
  return $ok
}

contents_check() {
  dpkg-deb -c "$deb" | tee "$work/deb-list" | sed 's/^/  /'
  diff <(expected deb-contents.txt) <(awk '{print $1, $2, $6}' "$work/deb-list")
}

zip_check() {
  local ok=0 dir=$work/zip top="portForward-$version-win64"
  unzip -l "$zip"
  diff <(expected zip-contents.txt | LC_ALL=C sort) <(unzip -Z1 "$zip" | LC_ALL=C sort) || ok=1
  mkdir -p "$dir" && unzip -q "$zip" -d "$dir" || return 1
  local info dlls exe
  for exe in portForward.exe portForward-service.exe portForward-check.exe portForward-stats.exe; do
    info=$(file -b "$dir/$top/$exe")
    echo "$exe: $info"
    [[ $info == "PE32+ executable (console) x86-64"* ]] || ok=1
    dlls=$(x86_64-w64-mingw32-objdump -p "$dir/$top/$exe" | sed -n 's/^\tDLL Name: //p')
    echo "imports:" $dlls
    if grep -Eiq 'libstdc|libgcc|libwinpthread' <<<"$dlls"; then
      echo "  $exe needs a MinGW DLL that the zip does not hold"
      ok=1
    fi
  done
  for f in portForward.conf README.txt; do
    # every line ends in CR LF, and the last line is ended too
    if grep -q $'[^\r]$' "$dir/$top/$f" || grep -qx '' "$dir/$top/$f" ||
      [[ $(tail -c 2 "$dir/$top/$f" | od -An -c | tr -d ' ') != '\r\n' ]]; then
      echo "$f: not CR LF throughout"
      ok=1
    fi
  done
  diff <(tr -d '\r' <"$dir/$top/portForward.conf") packaging/portForward.conf || ok=1
  if grep -q '@[A-Z_]*@' "$dir/$top/README.txt" || ! grep -q "portForward $version" "$dir/$top/README.txt"; then
    echo "README.txt: version not filled in"
    ok=1
  fi
  return $ok
}

extracted_run() {
  local x=$work/extracted run=$work/run
  mkdir -p "$x" "$run"
  dpkg-deb -x "$deb" "$x"
  python3 tests/packaging/relay.py --cwd "$run" --conf "$run/portForward.conf" \
    --log "$run/portForward.log" --version "$version" -- \
    strace -f -qq -o "$work/strace.txt" "$x/usr/bin/portForward" || return 1
  sed 's/^/  /' "$run/portForward.log"
  python3 tests/packaging/syscalls.py "$x/lib/systemd/system/portforward.service" "$work/strace.txt"
}

# The CMake user's way, "cmake --preset release && cmake --build --preset release && cpack -G DEB",
# in a build directory of its own, with GoogleTest and Google Benchmark hidden as on a machine
# without them: the configure builds the programs alone, and whatever the install prefix, the
# package is the one scripts/package.sh makes, but for the binaries (other build flags).
plain_packages() {
  local dir=build/pkg-plain ok=0 ref=$work/ref
  mkdir -p "$ref" && dpkg-deb -x "$deb" "$ref" || return 1
  for prefix in "" /opt/portforward /usr; do
    local args=(--preset release -B "$dir" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
    [[ -n $prefix ]] && args+=("-DCMAKE_INSTALL_PREFIX=$prefix")
    rm -f "$dir/CMakeCache.txt"
    cmake "${args[@]}" >"$work/plain-configure.txt" 2>&1 || { cat "$work/plain-configure.txt"; return 1; }
    echo "== install prefix $(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$dir/CMakeCache.txt")"
    cmake --build "$dir" -j "$(nproc)" >"$work/plain-build.txt" 2>&1 || { cat "$work/plain-build.txt"; return 1; }
    local programs
    programs=$(ninja -C "$dir" -t targets all | sed -n 's/: CXX_EXECUTABLE_LINKER.*//p' | tr '\n' ' ')
    echo "programs: $programs"
    [[ $programs == "portForward portForward-check portForward-stats " ]] ||
      { echo "  expected portForward, portForward-check and portForward-stats alone"; ok=1; }
    rm -rf "$dir/packages"
    (cd "$dir" && cpack -G DEB >/dev/null) || return 1
    local plain=$dir/packages/portforward_${version}_amd64.deb
    diff <(expected deb-contents.txt) <(dpkg-deb -c "$plain" | awk '{print $1, $2, $6}') || ok=1
    # lintian once: every prefix's package is compared with scripts/package.sh's below
    [[ -z $prefix ]] && { lintian --fail-on error "$plain" || ok=1; }
    rm -rf "$work/plain" && mkdir -p "$work/plain" && dpkg-deb -x "$plain" "$work/plain" || return 1
    diff -r --exclude=portForward --exclude=portForward-check --exclude=portForward-stats "$ref" "$work/plain" || ok=1
    for f in conffiles postinst prerm postrm; do
      cmp <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$f") \
        <(dpkg-deb --ctrl-tarfile "$plain" | tar -xO "./$f") || ok=1
    done
    [[ $ok == 0 ]] && echo "the same package as scripts/package.sh's"
  done
  return $ok
}

# The rule-file check's findings on a failed start (-q: the errors alone). The check runs in
# the unit's working directory, whose portForward.conf links to the unit's rule file.
no_rule_finding="portForward.conf: error: no rule: the forwarder would start and forward nothing"
# missing_finding RULEFILE: the finding when RULEFILE does not exist.
missing_finding() {
  echo "portForward.conf: error: cannot read the rule file: open portForward.conf: no such file or directory (portForward.conf links to $1)"
}

# In the container (scripts/container.sh): $ct_root is its root seen from here.

# ct_outputs UNIT NAME: systemctl status and the journal of UNIT, as $out/NAME-status.txt and
# $out/NAME-journal.txt.
ct_outputs() {
  ct systemctl status --no-pager -l "$1" >"$out/$2-status.txt" 2>&1
  ct journalctl --no-pager -u "$1" >"$out/$2-journal.txt" 2>&1
}

# expect WHAT GOT WANTED: prints the comparison; fails when GOT is not WANTED.
expect() {
  echo "$1: $2"
  [[ $2 == "$3" ]] || { echo "  expected $3"; return 1; }
}

# ct_owner PATH: owner, group and mode of PATH in the container.
ct_owner() {
  ct stat -c '%U %G %a' "$1"
}

ct_install() {
  local ok=0 name
  name=$(basename "$deb")
  ct_copy "$deb" "/root/$name" || return 1
  ct dpkg -i "/root/$name" 2>&1 | tee "$work/dpkg-i.txt"
  ((PIPESTATUS[0] == 0)) || return 1
  # the service waits for rules: edit, check, enable
  for step in "/etc/portforward/portForward.conf" \
    "portForward-check /etc/portforward/portForward.conf" "systemctl enable --now portforward"; do
    grep -qF -- "$step" "$work/dpkg-i.txt" || { echo "dpkg -i did not say: $step"; ok=1; }
  done
  local user
  user=$(ct getent passwd portforward) || return 1
  echo "user: $user"
  if (($(cut -d: -f3 <<<"$user") >= 1000)) || [[ $(cut -d: -f7 <<<"$user") != */nologin ]]; then
    echo "  not a system user without login"
    ok=1
  fi
  expect "log directory" "$(ct_owner /var/log/portforward)" "portforward adm 2750" || ok=1
  ct dpkg-query -W -f='${Conffiles}\n' portforward
  cmp "$ct_root/etc/portforward/portForward.conf" packaging/portForward.conf || ok=1
  expect "enabled" "$(ct systemctl is-enabled portforward)" disabled || ok=1
  expect "active" "$(ct systemctl is-active portforward)" inactive || ok=1
  return $ok
}

ct_verify_units() {
  local ok=0 text
  for unit in portforward.service portforward@check.service; do
    text=$(ct systemd-analyze verify "$unit" 2>&1) || ok=1
    echo "systemd-analyze verify $unit: ${text:-no warning}"
    [[ -z $text ]] || ok=1
    # exposure from 0 (locked down) to 10; above 2.0 the hardening has been weakened
    ct systemd-analyze security --threshold=20 --no-pager "$unit" >"$work/security" 2>&1 || ok=1
    grep -E '^✗' "$work/security"
    tail -n 1 "$work/security"
  done
  return $ok
}

# The check command that the postinst message prints, run as printed (as root, as the admin
# would): on the shipped rule file it finds no rule and ends with status 1; with a rule added,
# status 0. The shipped file is put back afterwards.
ct_check_command() {
  local ok=0 cmd conf=/etc/portforward/portForward.conf text status
  cmd=$(sed -n 's/^ *2\. Check them: //p' "$work/dpkg-i.txt")
  expect "printed command" "$cmd" "portForward-check $conf" || return 1
  text=$(ct sh -c "$cmd" 2>&1)
  status=$?
  echo "$text"
  expect "status on the shipped file" "$status" 1 || ok=1
  expect "its last lines" "$(tail -n 2 <<<"$text")" "$conf: error: no rule: the forwarder would start and forward nothing
0 rules, 1 error, 0 warnings" || ok=1

  ct cp "$conf" /root/portForward.conf.shipped || return 1
  ct sh -c "echo '127.0.0.1:18087 127.0.0.1:18000' >>$conf" || return 1
  local line
  line=$(wc -l <"$ct_root$conf")
  text=$(ct sh -c "$cmd" 2>&1)
  status=$?
  echo "$text"
  expect "status with a rule" "$status" 0 || ok=1
  expect "its last lines" "$(tail -n 2 <<<"$text")" "$conf:$line: note: rule 1: 127.0.0.1:18087 ----> 127.0.0.1:18000
1 rule, 0 errors, 0 warnings" || ok=1
  ct cp /root/portForward.conf.shipped "$conf" || return 1
  cmp "$ct_root$conf" packaging/portForward.conf || ok=1
  return $ok
}

# ct_failed_start UNIT FINDING NAME: systemctl start UNIT fails in the unit's rule-file check:
# the unit is left failed (neither inactive nor waiting to restart), and what its processes
# wrote to the journal is FINDING alone (the forwarder never ran). Its systemctl status and
# journal are kept as $out/NAME-status.txt and $out/NAME-journal.txt; the failure is reset.
ct_failed_start() {
  local unit=$1 finding=$2 name=$3 ok=0
  if ct systemctl start "$unit"; then
    echo "systemctl start $unit succeeded"
    ok=1
  fi
  expect "is-failed" "$(ct systemctl is-failed "$unit")" failed || ok=1
  local state
  state=$(ct systemctl show -P ActiveState "$unit")/$(ct systemctl show -P Result "$unit")
  expect "state/result" "$state" failed/exit-code || ok=1
  expect "restarts" "$(ct systemctl show -P NRestarts "$unit")" 0 || ok=1
  local active
  active=$(ct systemctl status --no-pager "$unit" | sed -n 's/^ *Active: //p')
  echo "Active: $active"
  [[ $active == "failed (Result: exit-code)"* ]] || { echo "  expected failed (Result: exit-code)"; ok=1; }
  # journald takes the lines in a while; the unit's own processes' lines of this start only
  local id lines deadline=$((SECONDS + 20))
  id=$(ct systemctl show -P InvocationID "$unit")
  until ct journalctl --no-pager -o cat -u "$unit" | grep -Fxq -- "$finding"; do
    ((SECONDS < deadline)) || { echo "journalctl -u $unit lacks: $finding"; ok=1; break; }
    sleep 0.1
  done
  lines=$(ct journalctl --no-pager -o cat "_SYSTEMD_INVOCATION_ID=$id")
  expect "its processes' journal lines" "$lines" "$finding" || ok=1
  ct_outputs "$unit" "$name"
  ct systemctl reset-failed "$unit" || ok=1
  return $ok
}

# Without a rule file the start fails in the check, which names the file the link points to.
ct_missing_rules() {
  local conf=/etc/portforward/portForward.conf ok=0
  ct mv "$conf" /root/portForward.conf.moved || return 1
  ct_failed_start portforward.service "$(missing_finding "$conf")" missing-rules || ok=1
  ct mv /root/portForward.conf.moved "$conf" || return 1
  return $ok
}

# The running service (after ct_relay): the unprivileged user, only CAP_NET_BIND_SERVICE, no
# new privileges, a system call filter and a read-only /usr.
ct_sandbox() {
  local ok=0 pid status
  pid=$(ct systemctl show -P MainPID portforward)
  [[ $pid != 0 ]] || { echo "portforward is not running"; return 1; }
  status=$(ct cat "/proc/$pid/status")
  expect "user" "$(awk '/^Uid:/ {print $3}' <<<"$status")" "$(ct id -u portforward)" || ok=1
  expect "effective capabilities" "$(awk '/^CapEff:/ {print $2}' <<<"$status")" 0000000000000400 || ok=1
  expect "no new privileges" "$(awk '/^NoNewPrivs:/ {print $2}' <<<"$status")" 1 || ok=1
  expect "seccomp mode" "$(awk '/^Seccomp:/ {print $2}' <<<"$status")" 2 || ok=1
  if ct nsenter -t "$pid" -m -- touch /usr/.portforward-probe 2>&1; then
    echo "  /usr is writable in the service's mount namespace"
    ok=1
  fi
  return $ok
}

# A forwarder killed by a signal is started again (Restart=on-abnormal), its check passing.
ct_restart() {
  local ok=0 pid next deadline=$((SECONDS + 30))
  pid=$(ct systemctl show -P MainPID portforward)
  [[ $pid != 0 ]] || { echo "portforward is not running"; return 1; }
  ct sh -c "kill -KILL $pid" || return 1
  until next=$(ct systemctl show -P MainPID portforward) && [[ $next != 0 && $next != "$pid" ]] &&
    [[ $(ct systemctl is-active portforward) == active ]]; do
    ((SECONDS < deadline)) || { echo "not started again after process $pid was killed"; return 1; }
    sleep 0.2
  done
  echo "process $pid killed; process $next runs"
  expect "restarts" "$(ct systemctl show -P NRestarts portforward)" 1 || ok=1
  return $ok
}

# ct_relay UNIT CONF LOG [ROTATE]: adds a loopback rule to CONF, enables and starts UNIT, relays
# through it (tests/packaging/relay.py, in the container's network namespace), checks its log and
# that its standard output reached the journal; ROTATE rotates the log in between. The service
# must still run afterwards, and the log must be portforward:adm 0640.
ct_relay() {
  local unit=$1 conf=$2 log=$3 rotate=${4:-} ok=0
  local in_ct="nsenter -t $ct_pid -a --"
  local args=(--cwd / --conf "$ct_root$conf" --log "$ct_root$log" --version "$version"
    --started --output "$in_ct journalctl --no-pager -o cat -u $unit")
  [[ -n $rotate ]] && args+=(--rotate "$in_ct $rotate")
  # shellcheck disable=SC2086 # $in_ct is a command line
  ct_net python3 tests/packaging/relay.py "${args[@]}" -- $in_ct systemctl enable --now "$unit" ||
    ok=1
  expect "enabled" "$(ct systemctl is-enabled "$unit")" enabled || ok=1
  expect "active" "$(ct systemctl is-active "$unit")" active || ok=1
  ct ls -l /etc/systemd/system/multi-user.target.wants/
  ct ls -la "$(dirname "$log")"
  expect "log" "$(ct_owner "$log")" "portforward adm 640" || ok=1
  if [[ -n $rotate ]]; then
    expect "rotated log" "$(ct_owner "$log.1.gz")" "portforward adm 640" || ok=1
  fi
  ct_outputs "$unit" "$(basename "$unit" .service)"
  return $ok
}

ct_instance() {
  ct install -d /etc/portforward/check || return 1
  ct sh -c "echo '# rules of the instance portforward@check' >/etc/portforward/check/portForward.conf"
  ct_relay portforward@check.service /etc/portforward/check/portForward.conf \
    /var/log/portforward/check/portForward.log || return 1
  expect "instance log directory" "$(ct_owner /var/log/portforward/check)" "portforward adm 2750"
}

# dpkg -r stops the services and takes their enable links away; rules, logs and the user stay.
ct_remove() {
  local ok=0
  ct dpkg -r portforward || return 1
  for unit in portforward.service portforward@check.service; do
    expect "$unit" "$(ct systemctl is-active "$unit")" inactive || ok=1
  done
  local links
  links=$(ct find /etc/systemd/system -name 'portforward*')
  expect "links left in /etc/systemd/system" "$links" "" || ok=1
  for f in /usr/bin/portForward /lib/systemd/system/portforward.service; do
    if ct test -e "$f"; then echo "left: $f"; ok=1; fi
  done
  for f in /etc/portforward/portForward.conf /etc/portforward/check/portForward.conf \
    /var/log/portforward/portForward.log /var/log/portforward/check/portForward.log; do
    if ct test -e "$f"; then echo "kept: $f"; else echo "lost: $f"; ok=1; fi
  done
  ct getent passwd portforward >/dev/null && echo "kept: user portforward" || ok=1
  return $ok
}

ct_purge() {
  local ok=0
  ct dpkg --purge portforward || return 1
  for f in /etc/portforward /var/log/portforward; do
    if ct test -e "$f"; then echo "left after purge: $f"; ok=1; fi
  done
  if ct getent passwd portforward || ct getent group portforward; then
    echo "left after purge: user or group portforward"
    ok=1
  fi
  local left
  left=$(ct find /etc/systemd /var/lib/systemd -name '*portforward*')
  expect "systemd files left" "$left" "" || ok=1
  ct dpkg-query -W portforward 2>/dev/null | grep . && ok=1
  [[ $ok == 0 ]] && echo "purged: rule files, logs, links, user and group gone"
  return $ok
}

# The checks in the container, in order; each one's output is $out/NAME.txt. A check of the
# units belongs after the install and before the removal.
container_checks() {
  check container-install ct_install || return
  check check-command ct_check_command
  check systemd-verify ct_verify_units
  check failed-start ct_failed_start portforward.service "$no_rule_finding" failed-start
  check missing-rules ct_missing_rules
  check instance-missing-rules ct_failed_start portforward@web.service \
    "$(missing_finding /etc/portforward/web/portForward.conf)" instance-missing-rules
  check service-run-rotate ct_relay portforward.service /etc/portforward/portForward.conf \
    /var/log/portforward/portForward.log "logrotate -f /etc/logrotate.d/portforward"
  check sandbox ct_sandbox
  check restart-after-kill ct_restart
  check instance-run ct_instance
  check remove ct_remove
  check purge ct_purge
}
# Without a container, each unit's start commands are run by hand on the extracted package as
# systemd runs them (its ExecStartPre= lines in order, then ExecStart=; the first failure ends
# the start), in a root of their own to which the units' paths are mapped. The user, the
# sandbox and the directories that systemd makes are left to the container checks.
hand_root=
hand_cmd=
hand_wd=

# hand_start UNIT INSTANCE: that shell command for the package's unit file UNIT as hand_cmd,
# and the unit's working directory, made empty as systemd makes it, as hand_wd.
hand_start() {
  local unit=$work/extracted/lib/systemd/system/$1 name=portforward line
  [[ -n $2 ]] && name=portforward@$2
  hand_cmd=
  while IFS= read -r line; do
    hand_cmd+="$line && "
  done < <(sed -n 's/^ExecStartPre=//p' "$unit")
  hand_cmd+="exec $(sed -n 's/^ExecStart=//p' "$unit")"
  hand_cmd=$(sed -e "s|%i|$2|g" -e "s|%N|$name|g" -e "s| /etc/| $hand_root/etc/|g" \
    -e "s| /var/| $hand_root/var/|g" -e "s|/usr/bin/|$work/extracted/usr/bin/|g" <<<"$hand_cmd")
  hand_wd=$hand_root/run/$name
  rm -rf "$hand_wd" && mkdir -p "$hand_wd"
  echo "in $hand_wd: $hand_cmd"
}

# hand_failed_start UNIT INSTANCE FINDING: the start ends with status 1 in the rule-file check,
# whose output is FINDING alone; the forwarder has not run (no log).
hand_failed_start() {
  local ok=0 output status log=$hand_root/var/log/portforward/${2:+$2/}portForward.log
  hand_start "$1" "$2" || return 1
  output=$(cd "$hand_wd" && sh -c "$hand_cmd" 2>&1 </dev/null)
  status=$?
  expect "status" "$status" 1 || ok=1
  expect "output" "$output" "$3" || ok=1
  if [[ -e $log ]]; then
    echo "the forwarder ran: $log exists"
    ok=1
  fi
  return $ok
}

hand_units() {
  local ok=0 conf
  hand_root=$work/units
  [[ -d $work/extracted/usr ]] || dpkg-deb -x "$deb" "$work/extracted" || return 1
  mkdir -p "$hand_root/etc" "$hand_root/var/log/portforward"
  cp -r "$work/extracted/etc/portforward" "$hand_root/etc/" || return 1
  conf=$hand_root/etc/portforward/portForward.conf
  echo "== the shipped rule file"
  hand_failed_start portforward.service "" "$no_rule_finding" || ok=1
  echo "== no rule file"
  mv "$conf" "$conf.moved" || return 1
  hand_failed_start portforward.service "" "$(missing_finding "$conf")" || ok=1
  mv "$conf.moved" "$conf" || return 1
  echo "== an instance without one"
  hand_failed_start portforward@.service web \
    "$(missing_finding "$hand_root/etc/portforward/web/portForward.conf")" || ok=1
  echo "== a rule added: the check passes and the forwarder relays"
  hand_start portforward.service "" || return 1
  python3 tests/packaging/relay.py --cwd "$hand_wd" --conf "$conf" \
    --log "$hand_root/var/log/portforward/portForward.log" --version "$version" -- \
    sh -c "$hand_cmd" || ok=1
  return $ok
}

# The container, unless PF_NO_CONTAINER=1 asks for the checks without it.
container_ready() {
  if [[ ${PF_NO_CONTAINER:-} == 1 ]]; then
    container_reason="PF_NO_CONTAINER=1 is set"
    return 1
  fi
  container_prepare build/container/bookworm >"$out/container-setup.txt" 2>&1 &&
    container_start build/container/bookworm "$work/container" >>"$out/container-setup.txt" 2>&1
}

echo "== checks"
check lintian lintian_check
check control control_check
check deb-contents contents_check
check zip zip_check
check plain-cpack plain_packages
check extracted-run extracted_run
check installer python3 tests/packaging/installer.py "$setup" packaging/portForward.conf

echo "== checks in a container with systemd as PID 1"
container_started=$SECONDS
if container_ready; then
  container_checks
else
  results+=("SKIP  container checks: $container_reason")
  check units-by-hand hand_units
fi
container_stop
echo "container checks took $((SECONDS - container_started)) s"

echo "== summary"
printf '%s\n' "${results[@]}"
printf 'sizes: %s %s bytes, %s %s bytes, %s %s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
  "$(basename "$zip")" "$(stat -c %s "$zip")" "$(basename "$setup")" "$(stat -c %s "$setup")"
echo "outputs: $out"
if ((failed)); then
  echo "package checks: FAILED"
  exit 1
fi
echo "package checks: all passed"
