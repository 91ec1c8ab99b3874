# Sourced by the scripts that use the Debian trees of other releases which
# scripts/setup.sh makes under build/ with debootstrap: build/debian11 (the
# system the shipped Linux add-ons are built against, and where the package
# test loads them) and build/debian13 (Wine 10, which runs the 64-bit
# Windows Node.js 24). Defines:
#
#   tree_current TREE SUITE PACKAGES   whether TREE was made whole, as Debian
#       SUITE with the comma-separated PACKAGES (its marker file says so)
#   tree_make TREE SUITE PACKAGES   makes TREE (a folder) afresh that way
#   tree_ready TREE                 whether TREE was made whole
#   tree_run TREE [DIR...] -- COMMAND [ARGS...]
#       runs COMMAND chrooted in TREE, in the current folder, with /proc,
#       /dev, a fresh /tmp and each host DIR (at the same path) mounted. The
#       mounts live in a mount namespace of the command's own and the
#       command runs as the first process of a process namespace of its own:
#       when it ends, so does every process it started, and the mounts are
#       gone with the namespace, whatever way it ends.

tree_marker() { echo "$1/.vimbrel-tree"; }

tree_ready() { [ -f "$(tree_marker "$1")" ]; }

tree_current() { [ "$(cat "$(tree_marker "$1")" 2>/dev/null)" = "$2 $3" ]; }

# The Debian mirror this machine's apt uses.
tree_mirror() {
  local uri
  uri=$(sed -n 's/^URIs:[ \t]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $3 !~ /security/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  [ -n "$uri" ] || { echo "tree_mirror: apt has no Debian mirror configured" >&2; return 1; }
  echo "$uri"
}

# No tree is removed while something is mounted in it (a namespace of
# tree_run always unmounts its own, but a mount made by hand would be
# removed with the tree's files).
tree_mounted() {
  local tree
  tree=$(cd "$1" 2>/dev/null && pwd -P) || return 1
  awk -v t="$tree" 'index($2, t "/") == 1 || $2 == t { found = 1 } END { exit !found }' /proc/mounts
}

tree_make() {
  local tree="$1" suite="$2" packages="$3"
  if tree_mounted "$tree"; then
    echo "tree_make: something is mounted in $tree; unmount it first" >&2
    return 1
  fi
  rm -rf "$tree"
  mkdir -p "$(dirname "$tree")"
  # debootstrap mounts /proc and more in the tree while it installs: in a
  # mount namespace of its own, those mounts cannot outlive it.
  unshare --mount -- debootstrap --variant=minbase --include="$packages" "$suite" "$tree" "$(tree_mirror)" \
    >"$tree.log" 2>&1 || {
    tail -n 20 "$tree.log" >&2
    echo "tree_make: debootstrap of $suite failed (log: $tree.log)" >&2
    return 1
  }
  # debootstrap's libraries link to each other by absolute paths, which
  # point into the machine's own system when the tree is used as a sysroot
  # from outside (a compiler's --sysroot): they are made relative.
  local link
  find "$tree/usr/lib" "$tree/usr/lib64" -type l -lname '/*' 2>/dev/null | while read -r link; do
    ln -sfr "$tree$(readlink "$link")" "$link"
  done
  rm -rf "$tree/var/cache/apt/archives/"*.deb
  echo "$suite $packages" >"$(tree_marker "$tree")"
}

tree_run() {
  local tree="$1" binds=()
  shift
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do binds+=("$(cd "$1" && pwd -P)"); shift; done
  [ "${1:-}" = -- ] && shift
  tree_ready "$tree" || { echo "tree_run: no Debian tree in $tree: run scripts/setup.sh" >&2; return 2; }
  tree=$(cd "$tree" && pwd -P)
  unshare --mount --pid --fork --kill-child -- bash -c '
    set -e
    tree=$1 cwd=$2 n=$3
    shift 3
    # The tree as a mount of its own: its root is then a mount point, as a
    # namespace made inside it (debootstrap run there) needs.
    mount --bind "$tree" "$tree"
    mount -t proc proc "$tree/proc"
    mount --bind /dev "$tree/dev"
    mount -t tmpfs tmpfs "$tree/dev/shm"
    mount -t tmpfs tmpfs "$tree/tmp"
    for dir in "${@:1:$n}"; do
      mkdir -p "$tree$dir"
      mount --bind "$dir" "$tree$dir"
    done
    shift "$n"
    exec chroot "$tree" /bin/sh -c '\''cd "$0" && exec "$@"'\'' "$cwd" "$@"
  ' tree_run "$tree" "$PWD" "${#binds[@]}" "${binds[@]}" "$@"
}
