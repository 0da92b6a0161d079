#!/bin/sh
# Runs inside its own dbus-run-session with a temporary HOME: starts a private gnome-keyring
# with a fresh, unlocked login keyring, drives the credentials probe against it and shows the
# stored items through secret-tool. Every process it starts is ended before it returns.
# usage: keyring_session.sh PROBE DIR_A DIR_B DIR_C
set -u
probe=$1 dir_a=$2 dir_b=$3 dir_c=$4

. "$(dirname "$0")/../support/private_keyring.sh"

lookup() { secret-tool lookup application velmo data-dir "$1" kind record; echo; }

echo "== set-login"; "$probe" set-login "$dir_a"
echo "== lookup-a"; lookup "$dir_a"
echo "== keys-b"; "$probe" keys "$dir_b"
echo "== lookup-b"; lookup "$dir_b"
echo "== corrupt-c"; "$probe" corrupt "$dir_c"
echo "== set-token-c"; "$probe" set-token "$dir_c"
echo "== search-c"; secret-tool search --all application velmo data-dir "$dir_c" 2>&1
echo "== end"
