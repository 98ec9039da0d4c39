# Sourced by the other scripts: sets VELK_PYTHON to a CPython 3.13 interpreter.
# Looks at $PYTHON, then python3.13 on PATH, then pyenv's 3.13 installs.

velk_is_python313() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) and sys.implementation.name == "cpython" else 1)' \
    >/dev/null 2>&1
}

velk_find_python() {
  if [ -n "${PYTHON:-}" ]; then
    if velk_is_python313 "$PYTHON"; then VELK_PYTHON=$PYTHON; return 0; fi
    echo "PYTHON=$PYTHON is not a working CPython 3.13 interpreter." >&2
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
PYTHON=/path/to/python3.13.
MSG
  return 1
}

# Creates (once) the virtual environment in $1 from VELK_PYTHON, with a
# current pip.
velk_make_venv() {
  local venv=$1
  if [ ! -x "$venv/bin/python" ] || ! velk_is_python313 "$venv/bin/python"; then
    rm -rf "$venv"
    "$VELK_PYTHON" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
  fi
}
