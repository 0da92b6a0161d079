#!/usr/bin/env python3
# A scripted stdio MCP server for the manager's tests. Its one argument is a JSON object:
#   "tools": the tools/list page's array (default []); "no_tools": true leaves the array out
#   "initialize": "ok" (default), "refuse" (the error -32601) or "silent" (never answered)
#   "cursor_always": true gives every tools/list page a nextCursor
#   "calls": tool name -> {"result": value} | {"error": {...}} | {"silent": true}, each with an
#            optional "sleep" in seconds first; a tool not named answers {"content": [text "ok"]}
#   "log": a file that gets one line per message received: its method
#   "pidfile": a file that gets this process's id at start
# Each request is answered on a thread of its own, so a slow call holds no other.
import json
import os
import sys
import threading
import time

script = json.loads(sys.argv[1])
out = sys.stdout.buffer
write_lock = threading.Lock()

if "pidfile" in script:
    with open(script["pidfile"], "w") as f:
        f.write(str(os.getpid()))


def send(value):
    with write_lock:
        out.write(json.dumps(value).encode() + b"\n")
        out.flush()


def log(method):
    if "log" in script:
        with open(script["log"], "a") as f:
            f.write(method + "\n")


def answer(message):
    method = message.get("method")
    reply = {"id": message["id"], "jsonrpc": "2.0"}
    if method == "initialize":
        mode = script.get("initialize", "ok")
        if mode == "silent":
            return
        if mode == "refuse":
            reply["error"] = {"code": -32601, "message": "Method not found"}
        else:
            reply["result"] = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                               "serverInfo": {"name": "fake", "version": "1"}}
    elif method == "tools/list":
        page = {}
        if not script.get("no_tools"):
            page["tools"] = script.get("tools", [])
        if script.get("cursor_always"):
            page["nextCursor"] = "more"
        reply["result"] = page
    elif method == "tools/call":
        spec = script.get("calls", {}).get(message["params"]["name"], {})
        time.sleep(spec.get("sleep", 0))
        if spec.get("silent"):
            return
        if "error" in spec:
            reply["error"] = spec["error"]
        else:
            reply["result"] = spec.get("result", {"content": [{"type": "text", "text": "ok"}]})
    else:
        reply["error"] = {"code": -32601, "message": "Method not found"}
    send(reply)


for line in sys.stdin.buffer:
    message = json.loads(line)
    log(message.get("method", ""))
    if "id" in message:
        threading.Thread(target=answer, args=(message,), daemon=True).start()
