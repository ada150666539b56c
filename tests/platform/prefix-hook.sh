# Prefix fixture of the platform tests (sourced by tests/prefix-fixtures.sh; runs with
# WINEPREFIX set).

# Reparse points for the log folder tests: Wine cannot make a junction or a symbolic link
# from inside the prefix, but shows a Unix directory link as a reparse point.
# - first\Ferrowyn is a link to elsewhere;
# - second\Ferrowyn\Ferrowyn Corvane is a link to elsewhere.
corvane_reparse_prefix_hook() {
  local root="$WINEPREFIX/drive_c/corvane-fixtures/reparse"
  rm -rf "$root"
  mkdir -p "$root/elsewhere" "$root/first" "$root/second/Ferrowyn"
  ln -s "$root/elsewhere" "$root/first/Ferrowyn"
  ln -s "$root/elsewhere" "$root/second/Ferrowyn/Ferrowyn Corvane"
  return 0
}
CORVANE_PREFIX_HOOKS+=(corvane_reparse_prefix_hook)
