#!/bin/sh
# Shows that a changed quelmor behaves exactly as an earlier one:
#
#   tools/sameness.sh OLD_QUELMOR NEW_QUELMOR
#
# Makes MP3, ADTS and M4A fixtures of every kind (and damaged ones, folders
# and lists of names) once, runs a table of command forms with each program in
# its own copy of them, and
# compares standard output, standard error, exit status and the resulting
# files byte for byte (the MP4 header times masked; file times with -p).
# Prints PASS or FAIL with what differed for every case; the status is 0
# only when every case is the same. QUELMOR_JOBS sets the cases run at once.
# Needs lame, ffmpeg and Debian's python3 with python3-mutagen.
exec /usr/bin/python3 "$(dirname "$0")/sameness.py" "$@"
