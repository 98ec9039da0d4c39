# Sourced by the other scripts: sets VELK_PYTHON to the CPython to build for.
# $PYTHON may name any supported one (3.13, 3.14 or 3.15, not free-threaded);
# without it, python3.13 on PATH, then pyenv's 3.13 installs.

. "$(dirname "${BASH_SOURCE[0]}")/progress.sh"

# Prints "3.13" and so on for a CPython with the interpreter lock, or fails.
velk_python_version() {
  "$1" -c 'import sys, sysconfig
if sys.implementation.name != "cpython" or sysconfig.get_config_var("Py_GIL_DISABLED"): sys.exit(1)
print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

velk_is_python313() {
  [ "$(velk_python_version "$1")" = 3.13 ]
}

velk_is_supported_python() {
  case $(velk_python_version "$1") in
    3.13 | 3.14 | 3.15) return 0 ;;
  esac
  return 1
}

velk_find_python() {
  if [ -n "${PYTHON:-}" ]; then
    if velk_is_supported_python "$PYTHON"; then VELK_PYTHON=$PYTHON; return 0; fi
    echo "PYTHON=$PYTHON is not a working CPython 3.13, 3.14 or 3.15 with the interpreter lock." >&2
    return 1
  fi
  local candidate
  candidate=$(command -v python3.13 2>/dev/null || true)
  if [ -n "$candidate" ] && velk_is_python313 "$candidate"; then VELK_PYTHON=$candidate; return 0; fi
  local root
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for candidate in "$root"/versions/3.13*/bin/python3.13; do
    if [ -x "$candidate" ] && velk_is_python313 "$candidate"; then VELK_PYTHON=$candidate; return 0; fi
  done
  cat >&2 <<'MSG'
velk needs CPython 3.13 with its development headers, and none was found.
Install it (for example `pyenv install 3.13` or your system's python3.13 and
python3.13-dev packages), then either put python3.13 on PATH or set
PYTHON=/path/to/python3.13 (3.14 and 3.15 work the same way).
MSG
  return 1
}

# Creates (once) the virtual environment in $1 from VELK_PYTHON, with a
# current pip; one made from another version is made anew.
# velk_pip_install VENV WHAT ARGUMENTS... installs into it quietly.
velk_make_venv() {
  local venv=$1
  if [ ! -x "$venv/bin/python" ] \
     || [ "$(velk_python_version "$venv/bin/python")" != "$(velk_python_version "$VELK_PYTHON")" ]; then
    rm -rf "$venv"
    velk_run "making the virtual environment $venv" "" velk_new_venv "$venv"
  fi
}

velk_new_venv() {
  "$VELK_PYTHON" -m venv "$1"
  "$1/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
}

velk_pip_install() {
  local venv=$1 what=$2
  shift 2
  velk_run "$what" "" "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$@"
}
