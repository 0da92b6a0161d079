#!/bin/sh
# Runs inside its own dbus-run-session with a temporary HOME: runs the program's own set-up
# through velmo-call once per step against a private gnome-keyring, then shows the stored
# credentials record through secret-tool. A step is a file of calls (JSON lines), or "break",
# which writes an unreadable providers.json for the next step to set aside. Every process it
# starts is ended before it returns.
# usage: keyring_providers.sh VELMO_CALL DATA_DIR STEP...
set -u
velmo_call=$1 data_dir=$2
shift 2

. "$(dirname "$0")/../support/private_keyring.sh"

for step in "$@"; do
  if [ "$step" = break ]; then
    printf '[{"id": "cut' >"$data_dir/providers.json"
    continue
  fi
  echo "== calls"
  VELMO_HOME=$data_dir "$velmo_call" --wait 30 <"$step"
done
echo "== lookup"; secret-tool lookup application velmo data-dir "$data_dir" kind record; echo
echo "== end"
