# Sourced by the checks that build a copy of the checkout. Defines
# `copy_checkout DEST`, which copies the checkout's own files into DEST: the
# files git knows (tracked, or new and not ignored), or, outside git, every
# file but the build folders, the installed packages and the prebuilds.
# Run it from the top of the checkout.
copy_checkout() {
  local dest="$1"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -co --exclude-standard -z | tar -cf - --null -T - | tar -xf - -C "$dest"
  else
    tar -cf - --exclude=./build --exclude=./node_modules --exclude='./tools/*/node_modules' --exclude=./prebuilds . \
      | tar -xf - -C "$dest"
  fi
}
