#!/bin/sh
# Runs inside its own dbus-run-session with a temporary HOME: starts a private gnome-keyring,
# then velmo-call on this shell's standard input and output, and ends the keyring after it.
# usage: velmo_call_keyring.sh VELMO_CALL [ARG...]
set -u
. "$(dirname "$0")/../../support/private_keyring.sh"
"$@"
