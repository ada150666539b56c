# Fixtures that tests need in the Wine prefix; each area appends its hook.
CORVANE_PREFIX_HOOKS=()
for f in "$(dirname "${BASH_SOURCE[0]}")"/*/prefix-hook.sh; do
  if [ -f "$f" ]; then . "$f"; fi
done
true
