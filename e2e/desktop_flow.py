#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The built ondrel driven as a screen reader drives it: through the
accessibility bus (AT-SPI), by role and name, never by position.

Usage: desktop_flow.py ONDREL CLOSE_WINDOW_TOOL --desktop DESKTOP

DESKTOP is where the window runs:
  x11       the X display in DISPLAY, without a window manager
  openbox   the same display with openbox managing it: each message box must
            be a transient, modal child of the main window, and the window is
            closed through the manager
  xwayland  a headless weston with XWayland, the window an X11 client
  wayland   a headless weston, the window a native Wayland client

Must run inside its own session bus (dbus-run-session); starts the
accessibility bus, the desktop and ondrel itself, and stops them. Prints the
accessibility tree as it reads it, then a line "N passed, N failed".
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import wave

import pyatspi

PROMPT = "Select an audio file to reverse:"
checks = {"passed": 0, "failed": 0}


def check(condition, what):
    checks["passed" if condition else "failed"] += 1
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    return condition


def wait_for(find, what, seconds=50):
    """Polls find() until it returns something; None after `seconds`, far
    longer than any step takes on a busy machine."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = find()
        except Exception:  # an object that went away while we looked
            found = None
        if found:
            return found
        time.sleep(0.05)
    check(False, "waited for " + what)
    return None


def children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def tree(accessible, depth=0):
    lines = ["  " * depth + f"{accessible.getRoleName()} \"{accessible.name}\""]
    for child in children(accessible):
        lines += tree(child, depth + 1)
    return lines


def press(accessible):
    action = accessible.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("Press"))


def the_app():
    desktop = pyatspi.Registry.getDesktop(0)
    apps = [app for app in children(desktop) if app is not None and app.name == "ondrel"]
    return apps[0] if apps else None


def alert(app):
    alerts = [c for c in children(app) if c.getRole() == pyatspi.ROLE_ALERT]
    return alerts[0] if alerts else None


def answer_box(app, title, message_check, what):
    """Waits for the box titled `title`, checks its text, and presses OK."""
    box = wait_for(lambda: (lambda a: a if a and a.name == title else None)(alert(app)),
                   f"the \"{title}\" box ({what})")
    if box is None:
        return None
    labels = [c.name for c in children(box) if c.getRole() == pyatspi.ROLE_LABEL]
    check(len(labels) == 1 and message_check(labels[0]),
          f"{what}: \"{title}\" box says {labels}")
    ok = [b for b in pyatspi.findAllDescendants(box, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON)]
    check([b.name for b in ok] == ["OK"], f"{what}: one button, OK")
    press(ok[0])
    wait_for(lambda: alert(app) is None, f"the \"{title}\" box to go ({what})")
    return box


def write_wav(path, frames):
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(44100)
        out.writeframes(b"".join(frame.to_bytes(4, "little") for frame in frames))


def read_frames(path):
    with wave.open(path, "rb") as copy:
        data = copy.readframes(copy.getnframes())
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]


def x_window(title, env):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True, env=env)
    return found.stdout.split()[0] if found.stdout.split() else None


def xprop(window, name, env):
    return subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True,
                          env=env).stdout.strip()


def start_weston(runtime, xwayland):
    """A headless weston; returns (process, environment for its clients)."""
    socket = f"ondrel-{os.getpid()}"
    log = os.path.join(runtime, "weston.log")
    command = ["weston", "--backend=headless-backend.so", f"--socket={socket}", "--idle-time=0",
               f"--log={log}"]
    if xwayland:
        command.append("--xwayland")
    weston = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, WAYLAND_DISPLAY=socket)
    env.pop("DISPLAY", None)
    ready = wait_for(lambda: os.path.exists(os.path.join(runtime, socket)), "weston's socket")
    if xwayland:
        # weston picks the display number and says which.
        display = wait_for(lambda: re.search(r"xserver listening on display (:\d+)",
                                             open(log).read()), "weston's X display")
        if display:
            env["DISPLAY"] = display.group(1)
            env["QT_QPA_PLATFORM"] = "xcb"
    else:
        env["QT_QPA_PLATFORM"] = "wayland"
    return weston if ready else None, env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ondrel")
    parser.add_argument("close_window_tool")
    parser.add_argument("--desktop", choices=["x11", "openbox", "xwayland", "wayland"],
                        default="x11")
    args = parser.parse_args()
    args.ondrel = os.path.abspath(args.ondrel)

    work = tempfile.mkdtemp(prefix="ondrel-a11y-")
    runtime = os.environ.get("XDG_RUNTIME_DIR") or work
    helpers = [subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stderr=subprocess.DEVNULL)]
    # The toolkit asks for the accessibility bus once, as it starts.
    if not wait_for(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"], capture_output=True).returncode == 0,
                    "the accessibility bus"):
        return 1
    env = dict(os.environ)
    if args.desktop == "openbox":
        helpers.append(subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        # A window manager announces itself on the root window once it manages.
        if not wait_for(lambda: "window id #" in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
                text=True).stdout, "openbox to manage the screen"):
            return 1
    elif args.desktop in ("xwayland", "wayland"):
        weston, env = start_weston(runtime, args.desktop == "xwayland")
        if weston is None:
            return 1
        helpers.append(weston)
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"

    log = open(os.path.join(work, "stdout"), "w")
    errors = open(os.path.join(work, "stderr"), "w")  # ffmpeg's reports
    ondrel = subprocess.Popen([args.ondrel], cwd=work, env=env, stdout=log, stderr=errors)
    try:
        app = wait_for(the_app, "ondrel on the accessibility bus")
        if app is None:
            print("ondrel is " + ("running" if ondrel.poll() is None else "gone") +
                  "; its standard error:\n" + open(os.path.join(work, "stderr")).read(),
                  flush=True)
        frame = app and wait_for(lambda: children(app)[0] if app.childCount else None,
                                 "the window")
        if frame is None:
            return 1
        print("\n".join(tree(app)))

        # The tree: a window named by its title, the prompt, the field it
        # labels, and both buttons.
        check(frame.getRole() == pyatspi.ROLE_FRAME and frame.name == "Ondrel 1.0",
              "the window is a frame named \"Ondrel 1.0\"")
        # By role, not by the role's name, which AT-SPI renames now and then
        # ("push button" in AT-SPI 2.46, "button" in 2.56).
        roles = [(c.getRole(), c.name) for c in children(frame)]
        check(roles == [(pyatspi.ROLE_LABEL, PROMPT), (pyatspi.ROLE_TEXT, PROMPT),
                        (pyatspi.ROLE_PUSH_BUTTON, "Browse"),
                        (pyatspi.ROLE_PUSH_BUTTON, "Reverse Audio")],
              "prompt, field, Browse, Reverse Audio in order: "
              f"{[(c.getRoleName(), c.name) for c in children(frame)]}")
        label, field, _, reverse = children(frame)
        labelled_by = [r.getTarget(0) for r in field.getRelationSet()
                       if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        check(labelled_by == [label], "the field is labelled by the prompt")

        press(reverse)
        answer_box(app, "Error", lambda text: text == "Please select an audio file first!",
                   "empty field")

        source = os.path.join(work, "it's a \"song\" $HOME *;<b>&amp;.wav")
        frames = [(i * 2654435761) % (1 << 32) for i in range(20000)]
        write_wav(source, frames)
        field.queryEditableText().setTextContents(source)
        check(field.queryText().getText(0, -1) == source, "the field holds the hostile path")
        press(reverse)
        copy = os.path.join(work, "it's a \"song\" $HOME *;<b>&amp;_reversed.wav")
        answer_box(app, "Success", lambda text: text == "Reversed audio saved as: " + copy,
                   "hostile path")
        check(os.path.exists(copy) and read_frames(copy) == frames[::-1],
              "the copy holds the frames in reverse order")

        notes = os.path.join(work, "notes.wav")
        with open(notes, "w") as out:
            out.write("not audio at all\n")
        field.queryEditableText().setTextContents(notes)
        press(reverse)
        if args.desktop == "openbox":
            # How the manager sees a box: looked at while it is up.
            wait_for(lambda: alert(app), "the failure box")
            main_window = x_window("Ondrel 1.0", env)
            box_window = x_window("Error", env)
            check(box_window is not None and main_window is not None and
                  xprop(box_window, "WM_TRANSIENT_FOR", env).endswith(
                      "window id # " + hex(int(main_window))),
                  "under openbox the box is transient for the main window")
            check("_NET_WM_STATE_MODAL" in xprop(box_window, "_NET_WM_STATE", env),
                  "under openbox the box is modal")
        answer_box(app, "Error",
                   lambda text: text.startswith("An error occurred: ffmpeg exited with status"),
                   "failing tool")

        # Closing, as each desktop does it.
        if args.desktop == "wayland":
            ondrel.terminate()  # weston's headless shell has no one to click close
            ondrel.wait(20)
        else:
            if args.desktop == "openbox":
                subprocess.run(["wmctrl", "-c", "Ondrel 1.0"], env=env)  # the manager's close
            else:
                subprocess.run([args.close_window_tool, x_window("Ondrel 1.0", env) or "0"],
                               env=env)
            check(ondrel.wait(20) == 0, "closing the window ends ondrel with status 0")
        log.close()
        console = open(os.path.join(work, "stdout")).read()
        check(console.startswith("Selected file: " + source + "\n"), "the console lines")
    finally:
        if ondrel.poll() is None:
            ondrel.kill()
        for helper in reversed(helpers):
            helper.terminate()
            helper.wait()
        subprocess.run(["rm", "-rf", work])
    print(f"{checks['passed']} passed, {checks['failed']} failed")
    return 1 if checks["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
