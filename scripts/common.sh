# Sourced first by the scripts that build and then run something under Wine: sets $here (the
# source tree) and $build (CORVANE_BUILD, or build/ in the tree) and gives their shared steps.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD:-$here/build}
. "$here/scripts/wine-env.sh"

# Installs what is missing, then configures and builds everything into $build.
corvane_setup_and_build() {
  bash "$here/scripts/setup.sh"
  bash "$here/scripts/build.sh"
}

# One Wine session on the prefix (arguments as corvane_wine_up's), ended when the script exits,
# also on failure.
corvane_wine_session() {
  trap corvane_wine_down EXIT
  corvane_wine_up "$@"
}
