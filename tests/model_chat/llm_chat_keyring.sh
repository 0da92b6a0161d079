#!/bin/sh
# Runs inside its own dbus-run-session with a temporary HOME: saves a provider at a running
# mock-llm with its key in a private gnome-keyring, then chats with it through velmo-call as the
# interface would: one reply streamed to its end, one stopped with llm_cancel. Every process it
# starts is ended before it returns.
# usage: llm_chat_keyring.sh VELMO_CALL DATA_DIR PROVIDER_BASE_URL
set -u
velmo_call=$1 data_dir=$2 base_url=$3

. "$(dirname "$0")/../support/private_keyring.sh"

echo "== calls"
VELMO_HOME=$data_dir "$velmo_call" --wait 30 <<CALLS
{"cmd": "provider_save", "id": "save", "args": {"provider": {"id": "mock", "name": "Mock", "format": "openai", "baseUrl": "$base_url"}, "apiKey": "mock-keyring-key-1"}}
{"cmd": "llm_chat", "id": "chat", "args": {"requestId": "c1", "providerId": "mock", "model": "local-model", "messages": [{"role": "user", "content": "Привет"}], "onEvent": {"\$channel": "c1"}}}
{"cmd": "llm_chat", "id": "stopped", "args": {"requestId": "c2", "providerId": "mock", "model": "local-model", "messages": [["user", "Ещё раз", [], []]], "options": null, "onEvent": {"\$channel": "c2"}}}
{"cmd": "llm_cancel", "id": "cancel", "args": {"requestId": "c2"}}
CALLS
echo "== end"
