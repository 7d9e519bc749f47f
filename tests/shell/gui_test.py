#!/usr/bin/python3
"""Drives Vantrel as a user would, through the accessibility interface (AT-SPI), over a
temporary library of album folders, and checks every file against quelmor itself.

Run inside a session bus and an X server (tests/shell/gui_test.sh does both):
    gui_test.py VANTREL QUELMOR OUTDIR
OUTDIR receives the screenshots."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

VANTREL, QUELMOR, OUT = sys.argv[1:4]
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_until(fn, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            got = fn()
        except Exception:  # the tree changes under us while the window works
            got = None
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def nodes(root, depth=0):
    if root is None or depth > 40:
        return
    yield root
    if root.getRoleName() in ("tree table", "table"):
        return  # their cells are read through the table interface
    for child in root:
        yield from nodes(child, depth + 1)


def find(root, role, name=None, prefix=None):
    for n in nodes(root):
        if n.getRoleName() != role:
            continue
        if name is not None and n.name != name:
            continue
        if prefix is not None and not (n.name or "").startswith(prefix):
            continue
        return n
    return None


def click(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "click":
            action.doAction(i)
            return
    action.doAction(0)


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "vantrel":
            return app
    return None


def frame():
    return find(application(), "frame", "Vantrel")


def button(name):
    return wait_until(lambda: find(frame(), "push button", name), 20, "button " + name)


def sensitive(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


_status = []


def status():
    """The status line under the list (found once: it stays)."""
    if not _status:
        _status.extend(n for n in nodes(frame()) if n.getRoleName() == "label" and n.description == "Status")
    return _status[0].name if _status else ""


def wait_status(text, timeout=120):
    return wait_until(lambda: text in status() and sensitive(button("Analyse")) and status(), timeout,
                      "status " + text)


def cell_text(cell):
    """A cell's text; a cell of an icon and a text has them as children."""
    if cell.name:
        return cell.name
    return "".join(child.name or "" for child in cell)


def table():
    tt = find(frame(), "tree table", "Files")
    t = tt.queryTable()
    return tt, [[t.getAccessibleAt(r, c).name for c in range(t.nColumns)] for r in range(t.nRows)]


LONG_FILES = 40
COLUMNS = ["name", "format", "track", "album", "peak", "clip", "state", "method", "error"]


def rows():
    _, cells = table()
    return [dict(zip(COLUMNS, r)) for r in cells]


def select_album(name):
    tt, cells = table()
    t = tt.queryTable()
    for r in range(t.nRows):
        if t.isRowSelected(r):
            t.removeRowSelection(r)
    for r, row in enumerate(cells):
        if row[0].startswith(name + " ("):
            t.addRowSelection(r)
            return
    raise AssertionError("no album row " + name)


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def audio_bytes(path):
    return audio_bytes_of(open(path, "rb").read(), path.endswith(".m4a"))


def audio_bytes_of(data, mp4=False):
    """The audio of a file, without its stored record: the bytes before an MP3 file's APE tag,
    the mdat box of an MP4 file. quelmor -u gives back the audio and keeps the record (with the
    album figures a -a run added and an undo of zero steps)."""
    if mp4:
        at = data.find(b"mdat") - 4
        size = int.from_bytes(data[at:at + 4], "big")
        return data[at:at + size]
    at = data.find(b"APETAGEX")
    return data if at < 0 else data[:at]


def quelmor(*args):
    return subprocess.run([QUELMOR, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)


def stored(path):
    """The track figures of a file's stored record, as quelmor -s c gives them."""
    got = json.loads(quelmor("--json", "-s", "c", path).stdout)
    return {k: got.get(k) for k in ("track_db_change", "track_steps", "max_sample", "max_global_gain",
                                    "min_global_gain")}


def ffmpeg(out, source, seconds):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"{source}:d={seconds}" if source.startswith("aevalsrc") else f"{source}:duration={seconds}",
                    "-ac", "2", *(["-c:a", "aac"] if out.endswith(".m4a") else ["-c:a", "libmp3lame", "-b:a", "128k"]),
                    out], check=True)


def screenshot(name):
    path = os.path.join(OUT, name)
    subprocess.run(["import", "-window", "root", path], check=True)
    colours = int(subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True,
                                 text=True, check=True).stdout.strip())
    check(colours > 100, f"screenshot {name} is not blank ({colours} colours)")
    return path


def make_library(root):
    a, b, c = (os.path.join(root, n) for n in ("Album A", "Album B", "Album C"))
    for d in (a, b, c):
        os.makedirs(d)
    ffmpeg(os.path.join(a, "01 steady.mp3"), "sine=frequency=440", 4)
    # Quiet, but for one click near full scale: the album change makes it clip.
    ffmpeg(os.path.join(a, "02 click.mp3"), "aevalsrc=0.04*sin(2*PI*330*t)+0.97*between(t\\,1\\,1.003)", 4)
    with open(os.path.join(a, "01 steady.mp3"), "rb") as f:
        head = f.read(1200)
    with open(os.path.join(a, "03 damaged.mp3"), "wb") as f:
        f.write(head)  # a few frames: too few samples to analyse
    ffmpeg(os.path.join(b, "01 tone.m4a"), "sine=frequency=880", 4)
    ffmpeg(os.path.join(b, "02 low.mp3"), "aevalsrc=0.1*sin(2*PI*550*t)", 4)
    ffmpeg(os.path.join(c, "long.mp3"), "aevalsrc=0.2*sin(2*PI*220*t)", 60)
    for i in range(2, LONG_FILES + 1):
        shutil.copy(os.path.join(c, "long.mp3"), os.path.join(c, f"long{i:02}.mp3"))
    return a, b, c


def audio_files(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if not n.startswith("."))


def main():
    root = tempfile.mkdtemp(prefix="vantrel-gui-")
    os.environ["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    # One file at a time, so that the long run is long enough to be cancelled part-way.
    os.makedirs(os.path.join(root, "config", "vantrel"))
    with open(os.path.join(root, "config", "vantrel", "settings.ini"), "w") as f:
        f.write("[options]\njobs=1\n")
    album_a, album_b, album_c = make_library(os.path.join(root, "Music"))
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    app = subprocess.Popen([VANTREL, album_a, album_b], stdin=subprocess.DEVNULL, env=env)
    try:
        wait_until(frame, 30, "the window")
        wait_status("5 files in 2 albums", 60)
        names = [r["name"] for r in rows()]
        check(names == ["Album A (3)", "01 steady.mp3", "02 click.mp3", "03 damaged.mp3", "Album B (2)",
                        "01 tone.m4a", "02 low.mp3"], "the folders given are in the list, one album each: %s" % names)

        # Analyse, then the list against quelmor -o on the same files (measured again, -s s).
        click(button("Analyse"))
        wait_status("Analysing: done")
        listed = {r["name"]: r for r in rows()}
        for folder in (album_a, album_b):
            files = [f for f in audio_files(folder) if "damaged" not in f]
            out = quelmor("-o", "-s", "s", "-q", *files).stdout.splitlines()[1:]
            album_row = next(r for r in listed.values() if r["name"].startswith(os.path.basename(folder) + " ("))
            for line in out:
                name, steps, db, peak = line.split("\t")[:4]
                want = "%+.2f dB (%+d)" % (float(db), int(steps))
                if name == '"Album"':
                    check(album_row["album"] == want, f"{folder} album gain {album_row['album']} == {want}")
                    continue
                row = listed[os.path.basename(name)]
                check(row["track"] == want, f"{name} track gain {row['track']} == {want}")
                check(row["peak"] == "%.4f" % (float(peak) / 32768), f"{name} peak {row['peak']} == {peak}/32768")
                check(row["state"] == "measured" and row["method"] == "ReplayGain 1", f"{name} is measured")
        damaged = listed["03 damaged.mp3"]
        check("Not enough samples" in damaged["error"], "the damaged file's error is on its row: " + damaged["error"])
        check("album" in listed["02 click.mp3"]["clip"], "the click file is marked as clipping at the album gain")
        screenshot("vantrel-analysed.png")

        # Apply Album gain: the review names the file that would clip; lower it (-k).
        before = {f: open(f, "rb").read() for d in (album_a, album_b) for f in audio_files(d)}
        audio_before = {f: audio_bytes(f) for f in before}
        stored_before = {f: stored(f) for f in before}
        click(button("Apply Album"))
        dialog = wait_until(lambda: find(application(), "alert", None) or find(application(), "dialog", None), 20,
                            "the review")
        text = " ".join(n.name or "" for n in nodes(dialog) if n.getRoleName() == "label")
        check("02 click.mp3" in text and "01 steady.mp3" not in text, "the review lists the clipping file: " + text)
        screenshot("vantrel-review.png")
        click(wait_until(lambda: find(dialog, "push button", "Lower Them"), 10, "Lower Them"))
        wait_status("Applying album gain: done")
        undo_bar = wait_until(lambda: find(frame(), "push button", "Undo the Change"), 20, "the Undo bar")
        for f in before:
            if "damaged" in f:
                continue
            got = json.loads(quelmor("--json", "-s", "c", f).stdout)
            changed = open(f, "rb").read() != before[f]
            check(changed, f"{f} was changed")
            check(got.get("max_sample", 0) <= 32767.0, f"{f} does not clip after the change: {got.get('max_sample')}")
        check(rows()[2]["state"].startswith("changed by"), "the list shows the change: " + rows()[2]["state"])
        screenshot("vantrel-changed.png")

        # Undo from the bar: every file as it was, byte for byte (MP4 movie-header times aside).
        click(undo_bar)
        wait_status("Undoing: done")
        for f, data in audio_before.items():
            check(audio_bytes(f) == data, f"{f}: its audio is as it was, byte for byte")
            check(stored(f) == stored_before[f], f"{f}: its stored track figures are as they were")

        # Add the long album through the folder chooser: it opens in the folder last added
        # from (a setting kept in the configuration folder); pick the album and press Add.
        click(button("Add Folder…"))
        chooser = wait_until(lambda: find(application(), "file chooser", "Add Folders"), 20, "the folder chooser")

        def album_c_row():
            files = find(chooser, "table", "Files")
            t = files.queryTable()
            for r in range(t.nRows):
                if cell_text(t.getAccessibleAt(r, 0)) == "Album C":
                    return t, r
            return None
        t, r = wait_until(album_c_row, 20, "Album C in the chooser")
        t.addRowSelection(r)
        time.sleep(0.2)
        click(wait_until(lambda: find(chooser, "push button", "Add"), 10, "the chooser's Add"))
        wait_status(f"{5 + LONG_FILES} files in 3 albums", 60)

        # A long run, cancelled while it measures: it stops part-way, every file untouched.
        original = {f: open(f, "rb").read() for f in audio_files(album_c)}
        select_album("Album C")
        cancel = button("Cancel")
        under_way = re.compile(r": (\d+) of %d files" % LONG_FILES)

        def part_way():
            m = under_way.search(status())
            return m and 0 < int(m.group(1)) < LONG_FILES // 2
        click(button("Analyse"))
        wait_until(part_way, 60, "the long run under way")
        click(cancel)
        final = wait_status("cancelled", 120)
        m = re.search(r"cancelled at file (\d+) of %d" % LONG_FILES, final)
        check(m and 0 < int(m.group(1)) < LONG_FILES, "the long run was cancelled part-way: " + final)
        check(all(open(f, "rb").read() == data for f, data in original.items()), "every file of it is untouched")
        check(not [n for n in os.listdir(album_c) if n.startswith(".")], "nothing left beside the files")

        # Apply Track over it (measured first, then changed), cancelled once the changes have
        # begun: each file untouched or wholly changed, and its undo gives its audio back.
        # On a busy machine the changes can all be done before the Cancel lands: then they are
        # undone and the run is tried again.
        for attempt in range(3):
            click(button("Apply Track"))
            wait_until(lambda: "(Writing)" in status() or "done" in status(), 120, "the changes under way")
            click(cancel)
            final = wait_status("Applying track gain:", 120)
            if "cancelled" in final:
                break
            print("the changes ended before the Cancel; again", flush=True)
            click(wait_until(lambda: find(frame(), "push button", "Undo the Change"), 20, "the Undo bar"))
            wait_status("Undoing: done", 120)
        check("cancelled" in final, "the change was cancelled: " + final)
        check(not [n for n in os.listdir(album_c) if n.startswith(".")], "nothing left beside the files")
        changed = [f for f, data in original.items() if audio_bytes(f) != audio_bytes_of(data)]
        print(f"cancelled changes: {final}; {len(changed)} of {len(original)} files changed", flush=True)
        check(len(changed) < len(original), "the changes stopped part-way")
        for f in changed:
            got = json.loads(quelmor("--json", "-s", "c", f).stdout)
            check(got.get("action") == "checked" and "track_steps" in got, f"{f}: changed, with a whole record")
        # The Undo bar of a cancelled change takes back what it did.
        wait_status("Applying track gain:", 60)
        click(wait_until(lambda: find(frame(), "push button", "Undo the Change"), 20, "the Undo bar"))
        wait_status("Undoing: done", 120)
        for f, data in original.items():
            check(audio_bytes(f) == audio_bytes_of(data), f"{f}: its audio is as it was")
        # Options: EBU R128 at its default target, kept in the configuration folder; Analyse
        # then measures with it, as quelmor --r128 does.
        click(button("Options…"))
        dialog = wait_until(lambda: find(application(), "dialog", "Options"), 20, "the Options dialog")
        click(wait_until(lambda: find(dialog, "radio button", "EBU R128, target"), 10, "the R128 choice"))
        click(find(dialog, "push button", "Save"))
        settings = os.path.join(os.environ["XDG_CONFIG_HOME"], "vantrel", "settings.ini")
        check(wait_until(lambda: "method=r128" in open(settings).read(), 10, "the settings"),
              "the method is kept in the settings")
        select_album("Album B")
        click(button("Analyse"))
        wait_status("Analysing: done")
        listed = {r["name"]: r for r in rows()}
        out = quelmor("-o", "-s", "s", "-q", "--r128", *audio_files(album_b)).stdout.splitlines()[1:-1]
        for line in out:
            name, steps, db = line.split("\t")[:3]
            row = listed[os.path.basename(name)]
            want = "%+.2f dB (%+d)" % (float(db), int(steps))
            check(row["track"] == want and row["method"] == "EBU R128", f"{name} with R128: {row['track']} == {want}")

        shot = screenshot("vantrel-main.png")

        # Remove Tags asks first, then leaves the files without stored results.
        select_album("Album B")
        click(button("Remove Tags"))
        dialog = wait_until(lambda: find(application(), "alert", None) or find(application(), "dialog", None), 20,
                            "the question")
        click(wait_until(lambda: find(dialog, "push button", "Remove"), 10, "Remove"))
        wait_status("Removing tags: done")
        for f in audio_files(album_b):
            check("track_steps" not in json.loads(quelmor("--json", "-s", "c", f).stdout), f"{f}: no stored results")
        album_b_rows = [r for r in rows() if r["name"] in ("01 tone.m4a", "02 low.mp3")]
        check(len(album_b_rows) == 2 and all(r["state"] == "not measured" for r in album_b_rows),
              "the list shows them not measured")
        print("screenshot:", shot)
    finally:
        if app.poll() is None:
            app.terminate()
        try:
            app.wait(30)
        except subprocess.TimeoutExpired:
            app.kill()
        shutil.rmtree(root, ignore_errors=True)
    check(app.returncode == 0, f"vantrel exits cleanly on SIGTERM (status {app.returncode})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
