# Sourced by the set-up and test scripts: installs the Debian packages it is
# given that are not installed yet (nothing when all are).
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  apt_waiting $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt_waiting $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
}

# Runs an apt command and, while another apt run holds a lock it needs, tries
# it again (for up to ten minutes). DPkg::Lock::Timeout makes apt wait for
# dpkg's own lock, but the lock of the package lists (taken by
# `apt-get update`) is given up on at once.
apt_waiting() {
  local deadline=$((SECONDS + 600)) out
  while :; do
    if out=$("$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if grep -q 'Could not get lock' <<<"$out" && [ "$SECONDS" -lt "$deadline" ]; then
      echo "waiting for another apt run to finish..." >&2
      sleep 5
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}
