#!/usr/bin/python3
"""How long Vantrel's main loop takes to answer while it fills and measures a large library.

    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \\
        /usr/bin/python3 bench/vantrel/latency.py build/vantrel [FILES] [PER_ALBUM]

Makes FILES (default 10000) copies of one small MP3 file, PER_ALBUM (default 100) to a folder,
starts Vantrel on the library's folder, and asks the window over the accessibility bus (a
call its main loop answers) every 20 ms while the list fills and while Analyse measures every
file. Prints, for each phase, its wall time and the answer times: median, 99th percentile,
largest, and how many took longer than 100 ms; then the time quelmor alone (beside Vantrel's
program) takes to measure a copy of the library in one run, and the ratio."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pyatspi

VANTREL = sys.argv[1]
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
PER_ALBUM = int(sys.argv[3]) if len(sys.argv) > 3 else 100


def nodes(root, depth=0):
    if root is None or depth > 40:
        return
    yield root
    if root.getRoleName() in ("tree table", "table"):
        return
    for child in root:
        yield from nodes(child, depth + 1)


def frame():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "vantrel":
            for n in nodes(app):
                if n.getRoleName() == "frame" and n.name == "Vantrel":
                    return n
    return None


def until(fn, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            got = fn()
        except Exception:
            got = None
        if got:
            return got
        time.sleep(0.05)
    raise SystemExit("timed out")


def watch(label, done, timeout=3600):
    """Asks the window for its status line every 20 ms until done(text); the answer times."""
    times = []
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        t0 = time.monotonic()
        text = label.name  # one round trip through the application's main loop
        times.append(time.monotonic() - t0)
        if done(text):
            break
        time.sleep(0.02)
    wall = time.monotonic() - start
    ms = sorted(t * 1000 for t in times)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    slow = sum(1 for t in ms if t > 100)
    print(f"{phase:<10} {wall:7.1f} s  {len(ms):6d} answers  median {statistics.median(ms):6.1f} ms"
          f"  p99 {p99:6.1f} ms  max {ms[-1]:6.1f} ms  over 100 ms: {slow}", flush=True)
    return text


def main():
    global phase
    root = tempfile.mkdtemp(prefix="vantrel-latency-")
    os.environ["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    library = os.path.join(root, "Music")
    os.makedirs(library)
    one = os.path.join(root, "one.mp3")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                    "-ac", "2", "-c:a", "libmp3lame", "-b:a", "96k", one], check=True)
    for i in range(FILES):
        folder = os.path.join(library, f"Album {i // PER_ALBUM:04}")
        if i % PER_ALBUM == 0:
            os.makedirs(folder)
        shutil.copyfile(one, os.path.join(folder, f"{i % PER_ALBUM:03} track.mp3"))
    albums = (FILES + PER_ALBUM - 1) // PER_ALBUM
    pristine = os.path.join(root, "Copy")
    shutil.copytree(library, pristine)
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    app = subprocess.Popen([VANTREL, library], stdin=subprocess.DEVNULL, env=env)
    try:
        window = until(frame, 60)
        label = next(n for n in nodes(window) if n.getRoleName() == "label" and n.description == "Status")
        analyse = next(n for n in nodes(window) if n.getRoleName() == "push button" and n.name == "Analyse")
        print(f"{FILES} files in {albums} albums of {PER_ALBUM}")
        phase = "fill"
        watch(label, lambda s: s == f"{FILES} files in {albums} albums")
        analyse.queryAction().doAction(0)
        phase = "analyse"
        t0 = time.monotonic()
        watch(label, lambda s: s.startswith("Analysing: done"))
        analysed = time.monotonic() - t0
        phase = "idle"
        end = time.monotonic() + 2
        watch(label, lambda s: time.monotonic() > end)
        # quelmor alone over a copy of the library as it was, measuring and storing the results
        # as Analyse does: what Vantrel costs beside it.
        quelmor = os.path.join(os.path.dirname(os.path.realpath(VANTREL)), "quelmor")
        t0 = time.monotonic()
        subprocess.run([quelmor, "--json", "-q", "--recursive", pristine], stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
        alone = time.monotonic() - t0
        print(f"quelmor --json --recursive alone: {alone:.1f} s; Vantrel's Analyse / quelmor alone: "
              f"{analysed / alone:.2f}", flush=True)
    finally:
        app.terminate()
        app.wait(60)
        shutil.rmtree(root, ignore_errors=True)


phase = ""
if __name__ == "__main__":
    main()
