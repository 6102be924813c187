#!/usr/bin/python3
"""Puts HTML and plain text on the X11 CLIPBOARD as a browser's copy does, and keeps serving them:
x11_fill.py HTML_FILE TEXT. Prints "ready" once it owns the selection; ends when it is stopped."""
import sys
import tkinter

root = tkinter.Tk()
root.withdraw()
with open(sys.argv[1]) as f:
    html = f.read()
root.clipboard_clear()
root.clipboard_append(sys.argv[2])
root.clipboard_append(html, type="text/html")
root.update()
print("ready", flush=True)

# Serves until the test stops it. A watch that asked Tk every 0.2 s whether it still owned the
# selection ended the copy while it was still the owner, before a test on a busy machine had read it.
root.mainloop()
