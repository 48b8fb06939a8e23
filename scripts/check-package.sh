#!/usr/bin/env bash
# Builds the Debian package and the Windows zip (scripts/package.sh) and checks them:
#   - lintian on the .deb: no error (its whole output is shown);
#   - the .deb's control fields, conffiles and contents against tests/packaging/deb-contents.txt;
#   - the zip's contents against tests/packaging/zip-contents.txt: portForward.exe a console
#     PE32+ needing no MinGW DLL, portForward.conf and README.txt with CR LF line ends;
#   - the packaged binary, extracted with dpkg-deb -x, relaying on 127.0.0.1 from a rule file
#     in a temporary directory (tests/packaging/relay.py), under strace, and every system call
#     and socket family of that run allowed by the unit's filters (tests/packaging/syscalls.py);
#   - installed with dpkg -i (purged again on exit, whatever happens): the service user, the
#     conffiles, systemd-analyze verify and security on both units, each unit's directory
#     arrangement run as systemd would set it up (the shipped rule file listens on nothing; a
#     rule added to it is relayed, its log lands in /var/log/portforward; an instance uses its
#     own rule file and log), a rotation by the shipped logrotate file, then dpkg -r (rules,
#     logs and user stay) and dpkg --purge (all gone).
# systemd is not PID 1 in a container, so the units are not started by systemd: the directory
# set-up, user, umask and commands come from the units themselves and are run by this script.
# Exits non-zero if any check fails; a summary comes last.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)

bash scripts/install-deps.sh --only lintian systemd logrotate strace python3 unzip file adduser \
  man-db binutils-mingw-w64-x86-64 || exit 1

out=build/pkg-check
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
installed=0
rundirs=()
cleanup() {
  if ((installed)); then
    local pid
    pid=$(cat "$work/pid" 2>/dev/null)
    [[ -n $pid ]] && "${as_root[@]}" kill "$pid" 2>/dev/null
    "${as_root[@]}" dpkg --purge portforward >/dev/null 2>&1
  fi
  # the runtime directories that systemd would remove when a unit stops
  ((${#rundirs[@]})) && "${as_root[@]}" rm -rf "${rundirs[@]}"
  "${as_root[@]}" rm -rf "$work"
}
trap cleanup EXIT

results=()
failed=0
# check NAME COMMAND...: runs COMMAND, its output in $out/NAME.txt, and records the outcome.
check() {
  local name=$1
  shift
  if "$@" >"$out/$name.txt" 2>&1; then
    results+=("PASS  $name")
  else
    results+=("FAIL  $name (see $out/$name.txt)")
    failed=1
    echo "---- $name failed:"
    tail -n 30 "$out/$name.txt"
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
  diff <(expected zip-contents.txt) <(unzip -Z1 "$zip" | sort) || ok=1
  mkdir -p "$dir" && unzip -q "$zip" -d "$dir" || return 1
  local info
  info=$(file -b "$dir/$top/portForward.exe")
  echo "portForward.exe: $info"
  [[ $info == "PE32+ executable (console) x86-64"* ]] || ok=1
  local dlls
  dlls=$(x86_64-w64-mingw32-objdump -p "$dir/$top/portForward.exe" | sed -n 's/^\tDLL Name: //p')
  echo "imports:" $dlls
  if grep -Eiq 'libstdc|libgcc|libwinpthread' <<<"$dlls"; then
    echo "  the exe needs a MinGW DLL that the zip does not hold"
    ok=1
  fi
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

# unit_value UNIT KEY INSTANCE: the unit's KEY= value with %i, %N, %t, %L filled in.
unit_value() {
  local name=portforward
  [[ -n $3 ]] && name=portforward@$3
  sed -n "s/^$2=//p" "$1" | sed -e "s|%i|$3|g" -e "s|%N|$name|g" -e "s|%t|/run|g" -e "s|%L|/var/log|g"
}

# as_unit UNIT INSTANCE: the command prefix that runs a command as the unit's User=, with its
# UMask=, in its WorkingDirectory=, after making its RuntimeDirectory= and LogsDirectory= as
# systemd does.
as_unit() {
  local user umask wd
  user=$(unit_value "$1" User "$2")
  umask=$(unit_value "$1" UMask "$2")
  wd=$(unit_value "$1" WorkingDirectory "$2")
  local rundir
  rundir=/run/$(unit_value "$1" RuntimeDirectory "$2")
  rundirs+=("$rundir")
  "${as_root[@]}" install -d -o "$user" -g "$user" -m 0755 \
    "$rundir" "/var/log/$(unit_value "$1" LogsDirectory "$2")"
  unit_prefix=("${as_root[@]}" setpriv --reuid="$user" --regid="$user" --init-groups
    --no-new-privs -- sh -c "umask $umask && cd $wd && exec \"\$@\"" sh)
  echo "user $user, umask $umask, working directory $wd"
}

# service_run UNIT INSTANCE CONF LOG [ROTATE]: runs the unit's ExecStartPre= and ExecStart= as
# it would run them and relays through it; ROTATE then rotates the log.
service_run() {
  local unit=$1 inst=$2 conf=$3 log=$4 rotate=${5:-}
  local pre start
  as_unit "$unit" "$inst" || return 1
  pre=$(unit_value "$unit" ExecStartPre "$inst")
  start=$(unit_value "$unit" ExecStart "$inst")
  echo "ExecStartPre=$pre"
  echo "ExecStart=$start"
  # shellcheck disable=SC2086 # the unit's command lines are split on blanks, as systemd does
  "${unit_prefix[@]}" $pre || return 1
  ls -l "$(unit_value "$unit" WorkingDirectory "$inst")"
  local args=(--cwd / --conf "$conf" --log "$log" --version "$version")
  [[ -n $rotate ]] && args+=(--rotate "$rotate")
  # shellcheck disable=SC2086
  "${as_root[@]}" python3 tests/packaging/relay.py "${args[@]}" -- "${unit_prefix[@]}" $start ||
    return 1
  "${as_root[@]}" ls -lR "$(dirname "$log")"
  local mode
  mode=$("${as_root[@]}" stat -c '%a %U' "$log")
  echo "log: $mode"
  [[ $mode == "640 $(unit_value "$unit" User "$inst")" ]]
}

# The shipped rule file: the service starts, logs its start-up and holds no socket.
fresh_start() {
  local unit=/lib/systemd/system/portforward.service log=/var/log/portforward/portForward.log
  as_unit "$unit" "" || return 1
  # shellcheck disable=SC2046
  "${unit_prefix[@]}" $(unit_value "$unit" ExecStartPre "") || return 1
  # shellcheck disable=SC2046
  "${unit_prefix[@]}" $(unit_value "$unit" ExecStart "") >/dev/null 2>&1 &
  local pid=$!
  echo $pid >"$work/pid"
  local deadline=$((SECONDS + 20))
  until "${as_root[@]}" grep -q '开启完成!' "$log" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "no start-up line in $log"; return 1; }
    sleep 0.1
  done
  # $! may be sudo's; the forwarder is the newest portForward of the unit's user
  local fpid sockets
  fpid=$(pgrep -n -x -u "$(unit_value "$unit" User "")" portForward)
  [[ -n $fpid && $(cat "/proc/$fpid/comm") == portForward ]] || {
    echo "no forwarder process found"
    return 1
  }
  sockets=$("${as_root[@]}" find "/proc/$fpid/fd" -lname 'socket:*' | wc -l)
  "${as_root[@]}" cat "$log"
  "${as_root[@]}" kill "$fpid"
  wait "$pid" 2>/dev/null
  rm -f "$work/pid"
  echo "process $fpid held $sockets sockets"
  if "${as_root[@]}" grep -q -- '---->' "$log"; then
    echo "a rule was loaded"
    return 1
  fi
  [[ $sockets == 0 ]]
}

install_check() {
  local ok=0
  "${as_root[@]}" dpkg -i "$deb" || return 1
  getent passwd portforward || ok=1
  local uid shell
  uid=$(id -u portforward) shell=$(getent passwd portforward | cut -d: -f7)
  ((uid < 1000)) && [[ $shell == */nologin ]] || { echo "not a system user without login"; ok=1; }
  dpkg-query -W -f='${Conffiles}\n' portforward
  cmp /etc/portforward/portForward.conf packaging/portForward.conf || ok=1
  return $ok
}

verify_units() {
  local ok=0 text
  for unit in portforward.service portforward@check.service; do
    text=$(systemd-analyze verify "$unit" 2>&1) || ok=1
    echo "systemd-analyze verify $unit: ${text:-no warning}"
    [[ -z $text ]] || ok=1
  done
  return $ok
}

security_units() {
  local ok=0
  for unit in portforward.service portforward@check.service; do
    # exposure from 0 (locked down) to 10; above 2.0 the hardening has been weakened
    systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" >"$work/security" 2>&1 ||
      ok=1
    grep -E '^✗' "$work/security"
    tail -n 1 "$work/security"
  done
  return $ok
}

removal_check() {
  local ok=0
  "${as_root[@]}" dpkg -r portforward >/dev/null || return 1
  [[ ! -e /usr/bin/portForward && ! -e /lib/systemd/system/portforward.service ]] || ok=1
  for f in /etc/portforward/portForward.conf /etc/portforward/check/portForward.conf \
    /var/log/portforward/portForward.log /var/log/portforward/check/portForward.log; do
    if "${as_root[@]}" test -e "$f"; then echo "kept: $f"; else echo "lost: $f"; ok=1; fi
  done
  getent passwd portforward >/dev/null && echo "kept: user portforward" || ok=1
  "${as_root[@]}" dpkg --purge portforward >/dev/null || return 1
  installed=0
  for f in /etc/portforward /var/log/portforward; do
    if "${as_root[@]}" test -e "$f"; then echo "left after purge: $f"; ok=1; fi
  done
  if getent passwd portforward >/dev/null || getent group portforward >/dev/null; then
    echo "left after purge: user or group portforward"
    ok=1
  fi
  dpkg-query -W portforward 2>/dev/null | grep . && ok=1
  [[ $ok == 0 ]] && echo "purged: rule files, logs, user and group gone"
  return $ok
}

echo "== checks"
check lintian lintian_check
check control control_check
check deb-contents contents_check
check zip zip_check
check extracted-run extracted_run

if dpkg-query -W -f='${Status}' portforward 2>/dev/null | grep -q 'installed'; then
  results+=("FAIL  install (portforward is installed on this machine already; not touched)")
  failed=1
else
  installed=1
  check install install_check
  check systemd-verify verify_units
  check systemd-security security_units
  check fresh-start fresh_start
  "${as_root[@]}" install -d /etc/portforward/check
  printf '# rules of the instance portforward@check\n' | "${as_root[@]}" tee \
    /etc/portforward/check/portForward.conf >/dev/null
  check instance-run service_run /lib/systemd/system/portforward@.service check \
    /etc/portforward/check/portForward.conf /var/log/portforward/check/portForward.log
  check service-run-rotate service_run /lib/systemd/system/portforward.service "" \
    /etc/portforward/portForward.conf /var/log/portforward/portForward.log \
    "logrotate -f -s $work/logrotate.state /etc/logrotate.d/portforward"
  check remove-purge removal_check
fi

echo "== summary"
printf '%s\n' "${results[@]}"
printf 'sizes: %s %s bytes, %s %s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
  "$(basename "$zip")" "$(stat -c %s "$zip")"
echo "outputs: $out"
if ((failed)); then
  echo "package checks: FAILED"
  exit 1
fi
echo "package checks: all passed"
