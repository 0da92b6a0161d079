# Sourced (by sh) inside a dbus-run-session with a temporary HOME: starts a private
# gnome-keyring with a fresh, unlocked login keyring, waits until it owns the Secret Service name
# (at most 10 s; exits 3 when it does not) and ends it when the sourcing shell exits.
printf pass | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.out" 2>&1 &
keyring=$!
trap 'kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null' EXIT

tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -ge 200 ] || ! kill -0 "$keyring" 2>/dev/null; then
    echo "keyring did not start:"; cat "$HOME/keyring.out"; exit 3
  fi
  sleep 0.05
done
