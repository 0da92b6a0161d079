#!/usr/bin/env python3
# A scripted stdio MCP server for the manager's tests. Its one argument is a JSON object:
#   "tools": the tools/list page's array (default []); "no_tools": true leaves the array out
#   "initialize": "ok" (default), "refuse" (the error -32601) or "silent" (never answered)
#   "cursor_always": true gives every tools/list page a nextCursor
#   "pages": {"count": P, "tools": N, "schema_bytes": S} gives P pages of N tools each (named
#            "t{page}_{n}"), each tool's schema carrying a description of S bytes; every page but
#            the last has a nextCursor
#   "calls": tool name -> {"result": value} | {"error": {...}} | {"silent": true}, each with an
#            optional "sleep" in seconds first; a tool not named answers {"content": [text "ok"]}
#   "log": a file that gets one line per message received: its method
#   "pidfile": a file that gets this process's group id at start (the keeper's, whose group holds
#              this process and what it starts)
#   "ping_flood": a number of ping requests sent at start, after which the input is never read
#   "grandchild": true starts a "sleep" in this process's group; "linger": true keeps running
#                 after the input ended, as a server that only a signal ends
# Each request is answered on a thread of its own, so a slow call holds no other.
import json
import os
import subprocess
import sys
import threading
import time

script = json.loads(sys.argv[1])
out = sys.stdout.buffer
write_lock = threading.Lock()

if script.get("grandchild"):
    subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
if "pidfile" in script:
    with open(script["pidfile"], "w") as f:
        f.write(str(os.getpgrp()))


def send(value):
    with write_lock:
        out.write(json.dumps(value).encode() + b"\n")
        out.flush()


def log(method):
    if "log" in script:
        with open(script["log"], "a") as f:
            f.write(method + "\n")


def generated_page(plan, cursor):
    number = int(cursor) if cursor else 0
    schema = {"type": "object", "description": "s" * plan.get("schema_bytes", 0)}
    page = {"tools": [{"name": "t%d_%d" % (number, n), "inputSchema": schema} for n in range(plan["tools"])]}
    if number + 1 < plan["count"]:
        page["nextCursor"] = str(number + 1)
    return page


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
        if "pages" in script:
            page = generated_page(script["pages"], (message.get("params") or {}).get("cursor"))
        elif not script.get("no_tools"):
            page["tools"] = script.get("tools", [])
        if script.get("cursor_always"):
            page["nextCursor"] = "more"
        reply["result"] = page
    elif method == "tools/call":
        planned = script.get("calls", {}).get(message["params"]["name"], {})
        time.sleep(planned.get("sleep", 0))
        if planned.get("silent"):
            return
        if "error" in planned:
            reply["error"] = planned["error"]
        else:
            reply["result"] = planned.get("result", {"content": [{"type": "text", "text": "ok"}]})
    else:
        reply["error"] = {"code": -32601, "message": "Method not found"}
    send(reply)


if "ping_flood" in script:
    for n in range(script["ping_flood"]):
        send({"id": "p%d" % n, "jsonrpc": "2.0", "method": "ping"})
    while True:
        time.sleep(3600)

for line in sys.stdin.buffer:
    message = json.loads(line)
    log(message.get("method", ""))
    if "id" in message:
        threading.Thread(target=answer, args=(message,), daemon=True).start()

if script.get("linger"):
    while True:
        time.sleep(3600)
