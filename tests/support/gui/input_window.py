# A full-screen window that logs the input it receives, one line per event on standard output:
#   ready                               once the window is shown with the keyboard focus
#   press|release BUTTON X Y            a mouse button (4 to 7: the wheel) at root coordinates
#   motion X Y                          the pointer moved while button 1 is held
#   keydown|keyup KEYSYM KEYCODE STATE  a key, with the modifier state before it
#   text JSON                           the text field's content, after the release of F12 (which
#                                       the tests send to see everything before it handled)
# A line "clear" on standard input empties the text field and answers "cleared".
# Run by /usr/bin/python3 (the interpreter python3-tk is installed for).
import json
import sys
import tkinter

root = tkinter.Tk()
root.title("input log")
root.attributes("-fullscreen", True)
# A known colour, which a screenshot of the screen must show.
field = tkinter.Text(root, borderwidth=0, highlightthickness=0, background="#3366cc", foreground="#ffffff")
field.pack(fill="both", expand=True)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


announced = False
focused = False


def announce_when_shown(_event=None):
    # Focused, covering the whole screen and drawn: what the tests wait for.
    global announced
    if announced or not focused:
        return
    if (root.winfo_width(), root.winfo_height()) != (root.winfo_screenwidth(), root.winfo_screenheight()):
        return
    announced = True
    root.update_idletasks()
    root.winfo_pointerxy()  # a round trip: the drawing has reached the X server
    say("ready")


def on_focus(event):
    global focused
    focused = True
    announce_when_shown(event)


shift_keys_down = set()


def on_button(kind):
    def handle(event):
        number = event.num
        # Tk reports the sideways wheel (X buttons 6 and 7) as buttons 4 and 5 with Shift in the
        # state; with no Shift key down, Shift there means the sideways wheel.
        if number in (4, 5) and event.state & 1 and not shift_keys_down:
            number += 2
        say(f"{kind} {number} {event.x_root} {event.y_root}")

    return handle


def on_key(kind):
    def handle(event):
        if event.keysym in ("Shift_L", "Shift_R"):
            (shift_keys_down.add if kind == "keydown" else shift_keys_down.discard)(event.keysym)
        say(f"{kind} {event.keysym} {event.keycode} {event.state}")
        if kind == "keyup" and event.keysym == "F12":
            # The content once the text's own bindings have handled the key.
            root.after_idle(lambda: say("text " + json.dumps(field.get("1.0", "end-1c"), ensure_ascii=False)))

    return handle


def on_stdin(_file, _mask):
    line = sys.stdin.readline()
    if not line:
        root.destroy()
        return
    if line.strip() == "clear":
        field.delete("1.0", "end")
        say("cleared")


for sequence, handler in (
    ("<ButtonPress>", on_button("press")),
    ("<ButtonRelease>", on_button("release")),
    ("<KeyPress>", on_key("keydown")),
    ("<KeyRelease>", on_key("keyup")),
):
    field.bind_all(sequence, handler, add="+")
field.bind_all("<B1-Motion>", lambda event: say(f"motion {event.x_root} {event.y_root}"), add="+")
field.bind("<FocusIn>", on_focus, add="+")
root.bind("<Configure>", announce_when_shown, add="+")
root.tk.createfilehandler(sys.stdin, tkinter.READABLE, on_stdin)
root.after(0, field.focus_force)
root.mainloop()
