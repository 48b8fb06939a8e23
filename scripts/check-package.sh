#!/usr/bin/env bash
# Builds the Debian package and the Windows zip (scripts/package.sh) and checks them:
#   - lintian on the .deb: no error (its whole output is shown);
#   - the .deb's control fields, conffiles and contents against tests/packaging/deb-contents.txt;
#   - the CMake user's way (the release preset, cpack -G DEB) in a build directory of its own,
#     configured without GoogleTest and Google Benchmark, with the default install prefix and
#     two others: the same package, but for the binary's build flags;
#   - the zip's contents against tests/packaging/zip-contents.txt: portForward.exe a console
#     PE32+ needing no MinGW DLL, portForward.conf and README.txt with CR LF line ends;
#   - the Windows installer run under Wine in a fresh prefix (tests/packaging/installer.py):
#     silent install, the service relaying, an upgrade keeping the rules, silent uninstall;
#   - the packaged binary, extracted with dpkg-deb -x, relaying on 127.0.0.1 from a rule file
#     in a temporary directory (tests/packaging/relay.py), under strace, and every system call
#     and socket family of that run allowed by the unit's filters (tests/packaging/syscalls.py);
#   - in a container that boots Debian 12 with systemd (scripts/container.sh; its root is made
#     once in build/container/bookworm, each run boots a fresh copy): dpkg -i, the service user
#     and the log directory, systemd-analyze verify and security on both units, the service
#     started by systemd on the shipped rule file (no socket, its sandbox in force), enabled
#     with a rule added and relaying on the container's loopback, a rotation by the shipped
#     logrotate file, an instance, then dpkg -r (services stopped, enable links gone, rules and
#     logs kept) and dpkg --purge (all gone). systemctl status and journalctl -u of each unit
#     are kept among the outputs. Where no container can start, these checks are skipped with
#     the reason.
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
  for exe in portForward.exe portForward-service.exe; do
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
    [[ $programs == "portForward portForward-check " ]] ||
      { echo "  expected portForward and portForward-check alone"; ok=1; }
    rm -rf "$dir/packages"
    (cd "$dir" && cpack -G DEB >/dev/null) || return 1
    local plain=$dir/packages/portforward_${version}_amd64.deb
    diff <(expected deb-contents.txt) <(dpkg-deb -c "$plain" | awk '{print $1, $2, $6}') || ok=1
    # lintian once: every prefix's package is compared with scripts/package.sh's below
    [[ -z $prefix ]] && { lintian --fail-on error "$plain" || ok=1; }
    rm -rf "$work/plain" && mkdir -p "$work/plain" && dpkg-deb -x "$plain" "$work/plain" || return 1
    diff -r --exclude=portForward --exclude=portForward-check "$ref" "$work/plain" || ok=1
    for f in conffiles postinst prerm postrm; do
      cmp <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$f") \
        <(dpkg-deb --ctrl-tarfile "$plain" | tar -xO "./$f") || ok=1
    done
    [[ $ok == 0 ]] && echo "the same package as scripts/package.sh's"
  done
  return $ok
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

# The shipped rule file: systemd starts the service, which logs its start-up and holds no
# socket, as the unprivileged user, with only CAP_NET_BIND_SERVICE, no new privileges, a
# system call filter and a read-only /usr.
ct_fresh_start() {
  local ok=0 log=$ct_root/var/log/portforward/portForward.log
  ct systemctl start portforward || return 1
  local deadline=$((SECONDS + 20))
  until "${ct_sudo[@]}" grep -q '开启完成!' "$log" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "no start-up line in $log"; return 1; }
    sleep 0.1
  done
  local pid
  pid=$(ct systemctl show -P MainPID portforward)
  # standard output and error are sockets to the journal
  local sockets
  sockets=$(ct find "/proc/$pid/fd" -lname 'socket:*' ! -name 1 ! -name 2 | wc -l)
  expect "sockets of process $pid beside the journal's" "$sockets" 0 || ok=1
  local status
  status=$(ct cat "/proc/$pid/status")
  expect "user" "$(awk '/^Uid:/ {print $3}' <<<"$status")" "$(ct id -u portforward)" || ok=1
  expect "effective capabilities" "$(awk '/^CapEff:/ {print $2}' <<<"$status")" 0000000000000400 || ok=1
  expect "no new privileges" "$(awk '/^NoNewPrivs:/ {print $2}' <<<"$status")" 1 || ok=1
  expect "seccomp mode" "$(awk '/^Seccomp:/ {print $2}' <<<"$status")" 2 || ok=1
  if ct nsenter -t "$pid" -m -- touch /usr/.portforward-probe 2>&1; then
    echo "  /usr is writable in the service's mount namespace"
    ok=1
  fi
  "${ct_sudo[@]}" cat "$log"
  if "${ct_sudo[@]}" grep -q -- '---->' "$log"; then
    echo "a rule was loaded"
    ok=1
  fi
  ct systemctl stop portforward || ok=1
  ct_outputs portforward fresh-start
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
  check systemd-verify ct_verify_units
  check fresh-start ct_fresh_start
  check service-run-rotate ct_relay portforward.service /etc/portforward/portForward.conf \
    /var/log/portforward/portForward.log "logrotate -f /etc/logrotate.d/portforward"
  check instance-run ct_instance
  check remove ct_remove
  check purge ct_purge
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
if container_prepare build/container/bookworm >"$out/container-setup.txt" 2>&1 &&
  container_start build/container/bookworm "$work/container" >>"$out/container-setup.txt" 2>&1; then
  container_checks
else
  results+=("SKIP  container checks: $container_reason")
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
