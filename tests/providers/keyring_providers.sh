#!/bin/sh
# Runs inside its own dbus-run-session with a temporary HOME: saves a provider with its key
# through velmo-call (the program's own set-up) against a private gnome-keyring, then shows the
# stored credentials record through secret-tool. Every process it starts is ended before it returns.
# usage: keyring_providers.sh VELMO_CALL DATA_DIR
set -u
velmo_call=$1 data_dir=$2

. "$(dirname "$0")/../support/private_keyring.sh"

echo "== calls"
VELMO_HOME=$data_dir "$velmo_call" --wait 30 <<'CALLS'
{"cmd": "provider_save", "id": "save", "args": {"provider": {"id": "kp", "name": "Keyed", "format": "openai", "baseUrl": "https://models.example/v1"}, "apiKey": "sk-keyring-secret-1"}}
{"cmd": "providers_list", "id": "list", "args": {}}
CALLS
echo "== lookup"; secret-tool lookup application velmo data-dir "$data_dir" kind record; echo
echo "== end"
