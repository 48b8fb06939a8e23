# shellcheck shell=bash disable=SC2034 # sourced: its variables are read by the caller
# A throwaway Debian 12 with systemd as its PID 1, for checks that need the real service
# manager. Sourced (by scripts/check-package.sh); what needs root goes through sudo when the
# caller is not root.
#   container_prepare DIR    debootstraps DIR once; DIR.done records a finished run
#   container_start DIR RUN  boots a fresh copy of DIR (an overlay, else a copy) in RUN
#   ct COMMAND...            runs COMMAND in the container, bounded in time
#   ct_net COMMAND...        runs a command of this machine, as root, in the container's
#                            network namespace (its own loopback and nothing else)
#   ct_copy FILE PATH        copies FILE of this machine to PATH in the container
#   container_stop           stops the container and removes the copy, whatever its state
# container_prepare and container_start return non-zero with the reason in container_reason
# when no container can be had here. The container has a network namespace of its own
# (--private-network) and a name of its own; systemd-nspawn registers nothing on this machine
# (--register=no), so that runs of other trees beside it do not meet.

# man-db: systemd-analyze verify looks up the units' man: documentation
ct_packages=systemd,systemd-sysv,dbus,adduser,logrotate,man-db
container_reason=
ct_pid=
ct_nspawn=
ct_job=
ct_run=
ct_root=
ct_mounted=0
ct_sudo=()
[[ $(id -u) -eq 0 ]] || ct_sudo=(sudo)

# The first mirror of this machine's APT sources that serves bookworm.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r $f ]] || continue
    awk '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) == "bookworm") { print $i; exit }
    }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r $f ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
    {
      uris = ""; suites = ""; types = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); uris = $i }
        if ($i ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", $i); suites = " " $i " " }
        if ($i ~ /^Types:/) { sub(/^Types:[ \t]*/, "", $i); types = " " $i " " }
      }
      if (types ~ / deb / && suites ~ / bookworm / && uris != "") {
        split(uris, u, " "); print u[1]; exit
      }
    }' "$f"
  done
}

# debootstrap mounts /proc and /sys inside the new root while it works; a run that was
# interrupted leaves them there.
ct_unmount_below() {
  local top
  top=$(realpath -m "$1")
  findmnt -rn -o TARGET | grep -F "$top/" | sort -r | xargs -r "${ct_sudo[@]}" umount -l
}

container_prepare() {
  local dir=$1
  local want="debootstrap --variant=minbase --include=$ct_packages bookworm"
  if [[ -d $dir && $(cat "$dir.done" 2>/dev/null) == "$want" ]]; then
    echo "container root: $dir (made before)"
    return 0
  fi
  if ! command -v debootstrap >/dev/null || ! command -v systemd-nspawn >/dev/null; then
    container_reason="debootstrap or systemd-nspawn is missing"
    return 1
  fi
  local mirror
  mirror=$(debian_mirror | head -n 1)
  if [[ -z $mirror ]]; then
    container_reason="no APT source of this machine serves Debian bookworm"
    return 1
  fi
  ct_unmount_below "$dir.new"
  "${ct_sudo[@]}" rm -rf --one-file-system "$dir" "$dir.new" "$dir.done"
  mkdir -p "$(dirname "$dir")"
  echo "container root: $want $dir $mirror"
  local start=$SECONDS
  # shellcheck disable=SC2086 # the command line as the marker records it
  if ! "${ct_sudo[@]}" timeout 600 $want "$dir.new" "$mirror" >"$dir.log" 2>&1; then
    container_reason="debootstrap from $mirror failed: $(tail -n 1 "$dir.log")"
    ct_unmount_below "$dir.new"
    "${ct_sudo[@]}" rm -rf --one-file-system "$dir.new"
    return 1
  fi
  "${ct_sudo[@]}" mv "$dir.new" "$dir"
  echo "$want" >"$dir.done"
  echo "debootstrap took $((SECONDS - start)) s"
}

container_start() {
  local base=$1
  ct_run=$2
  ct_root=$ct_run/root
  mkdir -p "$ct_run"
  "${ct_sudo[@]}" mkdir -p "$ct_run/upper" "$ct_run/work" "$ct_root"
  if "${ct_sudo[@]}" mount -t overlay overlay \
    -o "lowerdir=$base,upperdir=$ct_run/upper,workdir=$ct_run/work" "$ct_root" 2>/dev/null; then
    ct_mounted=1
    echo "fresh root: an overlay on $base"
  elif "${ct_sudo[@]}" cp -a --reflink=auto "$base/." "$ct_root/"; then
    echo "fresh root: a copy of $base"
  else
    container_reason="cannot make a fresh copy of $base"
    return 1
  fi
  # (through sudo, $! is sudo's process: the shell records the process that becomes nspawn)
  "${ct_sudo[@]}" sh -c 'echo $$ >"$1" && shift && exec "$@"' sh "$ct_run/nspawn.pid" \
    systemd-nspawn --quiet --register=no --keep-unit --private-network --machine="pf-check-$$" \
    --console=read-only -D "$ct_root" -b </dev/null >"$ct_run/boot.txt" 2>&1 &
  ct_job=$!
  local deadline=$((SECONDS + 30))
  until [[ -s $ct_run/nspawn.pid ]]; do
    if ! kill -0 "$ct_job" 2>/dev/null || ((SECONDS >= deadline)); then
      container_reason="systemd-nspawn did not start"
      return 1
    fi
    sleep 0.1
  done
  ct_nspawn=$(cat "$ct_run/nspawn.pid")
  # The container's systemd is the child of systemd-nspawn once it has started.
  until ct_pid=$(pgrep -P "$ct_nspawn" -x systemd); do
    if [[ ! -e /proc/$ct_nspawn ]] || ((SECONDS >= deadline)); then
      container_reason="systemd-nspawn did not start systemd: $(tail -n 2 "$ct_run/boot.txt" | tr '\n' ' ')"
      ct_pid=
      return 1
    fi
    sleep 0.1
  done
  local state
  deadline=$((SECONDS + 120))
  until state=$("${ct_sudo[@]}" timeout 10 nsenter -t "$ct_pid" -a -- systemctl is-system-running --wait 2>&1) ||
    [[ $state == degraded ]]; do
    if [[ ! -e /proc/$ct_nspawn ]] || ((SECONDS >= deadline)); then
      container_reason="the container's systemd did not finish booting (${state:-no answer})"
      return 1
    fi
    sleep 0.2
  done
  echo "container booted: systemd is $state (process $ct_pid)"
  [[ $state == running ]] || ct systemctl --failed --no-pager
  return 0
}

ct() {
  "${ct_sudo[@]}" timeout --kill-after=5 120 nsenter -t "$ct_pid" -a -- "$@"
}

ct_net() {
  "${ct_sudo[@]}" timeout --kill-after=5 300 nsenter -t "$ct_pid" -n -- "$@"
}

ct_copy() {
  "${ct_sudo[@]}" cp "$1" "$ct_root/$2"
}

container_stop() {
  if [[ -n $ct_nspawn && -e /proc/$ct_nspawn ]]; then
    # systemd-nspawn asks the container's systemd to power off
    "${ct_sudo[@]}" kill -TERM "$ct_nspawn"
    if ! timeout 30 tail --pid="$ct_nspawn" -f /dev/null; then
      # the pid namespace ends with its first process
      [[ -n $ct_pid ]] && "${ct_sudo[@]}" kill -KILL "$ct_pid" 2>/dev/null
      "${ct_sudo[@]}" kill -KILL "$ct_nspawn" 2>/dev/null
    fi
  fi
  [[ -n $ct_job ]] && wait "$ct_job" 2>/dev/null
  ct_job=
  ct_nspawn=
  ct_pid=
  if ((ct_mounted)); then
    "${ct_sudo[@]}" umount "$ct_root" 2>/dev/null || "${ct_sudo[@]}" umount -l "$ct_root"
    ct_mounted=0
  fi
  [[ -n $ct_run ]] && "${ct_sudo[@]}" rm -rf --one-file-system "$ct_run"
  ct_run=
}
