# shellcheck shell=bash
# Sourced by the setup scripts: installs, from Debian's packages, those of the
# given packages that are not installed yet.
#
#   install_missing TAG LIST_ONLY FOREIGN_ARCH PACKAGE...
#
# TAG starts its output lines; with LIST_ONLY=1 it prints what it would install
# and installs nothing; FOREIGN_ARCH (may be empty) is added to dpkg's
# architectures before the package lists are updated.
install_missing() {
  local tag=$1 list_only=$2 foreign_arch=$3
  shift 3
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done

  if ((list_only)); then
    echo "$tag: packages wanted: $*"
    echo "$tag: packages missing: ${missing[*]:-none}"
    return 0
  fi
  ((${#missing[@]})) || return 0

  echo "$tag: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  local sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  if [ -n "$foreign_arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign_arch"; then
    $sudo dpkg --add-architecture "$foreign_arch"
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
