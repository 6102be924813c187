#!/usr/bin/python3
"""Puts HTML and plain text on the X11 CLIPBOARD as a browser's copy does, and keeps serving them:
x11_fill.py HTML_FILE TEXT. Prints "ready" once it owns the selection; ends when it loses it."""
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


def watch():
    # Another owner took the clipboard: nothing left to serve.
    try:
        root.selection_get(selection="CLIPBOARD", type="TIMESTAMP")
        owner = root.tk.call("selection", "own", "-selection", "CLIPBOARD")
    except tkinter.TclError:
        owner = ""
    if not owner:
        root.destroy()
        return
    root.after(200, watch)


root.after(200, watch)
root.mainloop()
