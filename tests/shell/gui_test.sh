#!/bin/sh
# Runs gui_test.py in a private session bus (the accessibility bus is started on it) and a
# private X server. Exit 77 (skipped) where the tools are missing.
# Usage: gui_test.sh VANTREL QUELMOR OUTDIR
set -u
for tool in dbus-run-session xvfb-run import convert ffmpeg; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "gui_test: $tool is not installed" >&2
        exit 77
    fi
done
if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "gui_test: python3-pyatspi is not installed" >&2
    exit 77
fi
mkdir -p "$3"
# The toolkit's accessibility bridge must be on; the rest of the suite turns it off.
unset NO_AT_BRIDGE
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    /usr/bin/python3 "$(dirname "$0")/gui_test.py" "$1" "$2" "$3" </dev/null
