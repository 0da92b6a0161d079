#!/usr/bin/env python3
# A stdio MCP server for the client's tests: one line a message. It answers each request with the
# line it read, {"result": {"line": ...}}, and misbehaves as the words on its command line say.
import json
import os
import subprocess
import sys
import time

modes = set(sys.argv[1:])
out = sys.stdout.buffer


def send(value, end=b"\n"):
    out.write(json.dumps(value).encode() + end)
    out.flush()


def read_line():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    return line.decode().rstrip("\n")


if "never-read" in modes:
    time.sleep(3600)
if "flood" in modes:
    chunk = b"a" * (1 << 20)
    try:
        for _ in range(100):
            out.write(chunk)
        out.flush()
    except BrokenPipeError:
        os._exit(0)
    time.sleep(3600)
if "banner" in modes:
    out.write(b"Server ready on stdio\n")
    out.flush()
if "stderr" in modes:
    sys.stderr.write("one\n\ntwo\n")
    sys.stderr.flush()
if "stderr-bad-utf8" in modes:
    sys.stderr.buffer.write(b"one\n\xff\xfe\ntwo\n\xc3(\r\nthree\n")
    sys.stderr.buffer.flush()
if "grandchild" in modes:
    subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

held = None
while True:
    line = read_line()
    message = json.loads(line)
    if "id" not in message:
        continue
    reply = {"id": message["id"], "jsonrpc": "2.0", "result": {"line": line}}
    if "exit-after-initialize" in modes and message["method"] == "initialize":
        sys.exit(0)
    if "bad-utf8" in modes:
        out.write(b'{"id": 99, "result": "\xff"}\n')
        out.flush()
        continue
    if "string-id" in modes:
        reply["id"] = str(message["id"])
    if "ask-first" in modes:
        # The server's own request, with the id of the client's waiting one; the client's answer
        # goes back inside the reply.
        method = os.environ.get("FAKE_MCP_ASK", "ping")
        send({"id": message["id"], "jsonrpc": "2.0", "method": method})
        reply["result"]["answer"] = read_line()
    if "hold-first" in modes and held is None:
        held = reply
        continue
    if "crlf" in modes:
        out.write(b"\r\n   \r\n")
        send(reply, b"\r\n")
    else:
        send(reply)
    if held is not None:
        send(held)
        held = None
