# Sourced by every script of scripts/: strict mode, a failure that always says
# where it happened, and the package installation the scripts share.
#
#   . "$(dirname "$0")/lib/common.sh"
#
# After sourcing: $SCRIPT is the script's name; die MESSAGE ends the script
# with a message; installed PKG tells whether a Debian package is installed;
# apt_install PKG... installs what is missing (root or sudo, non-interactive)
# and says why on failure; apt_refresh refreshes the package lists now;
# apt_lists_stale makes the next apt_install refresh them first; after
# t_phase=$(date +%s), phase_done WHAT prints the time since the last phase
# (and since $t_start, where it is set).

set -Eeuo pipefail
SCRIPT=$(basename "$0")

# Every failing command that ends a script names the script, the file and line,
# and the command (a failure inside a subshell is told there, then once more
# where the subshell was started).
trap 'echo "$SCRIPT: failed (exit $?) at ${BASH_SOURCE[0]##*/} line $LINENO: $BASH_COMMAND" >&2' ERR

die() {
  echo "$SCRIPT: $*" >&2
  exit 1
}

# Root runs apt itself; anyone else through sudo, checked when first needed.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="_varnel_sudo"; fi
_varnel_sudo() {
  command -v sudo >/dev/null 2>&1 || die "not root and no sudo: cannot run $1 to install packages"
  sudo env DEBIAN_FRONTEND=noninteractive "$@"
}
export DEBIAN_FRONTEND=noninteractive

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

_varnel_apt_updated=0
apt_lists_stale() { _varnel_apt_updated=0; }
apt_refresh() {
  $SUDO apt-get update -q </dev/null ||
    die "apt-get update failed: the Debian archive cannot be reached or an apt source is broken (see above)"
  _varnel_apt_updated=1
}

apt_install() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  echo "$SCRIPT: installing ${missing[*]}" >&2
  [ $_varnel_apt_updated -eq 1 ] || apt_refresh
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null ||
    die "apt-get install of ${missing[*]} failed (see apt's message above)"
}

phase_done() {
  local now; now=$(date +%s)
  echo "$SCRIPT: $1 took $((now - t_phase)) s${t_start:+ ($((now - t_start)) s since the native build)}" >&2
  t_phase=$now
}
