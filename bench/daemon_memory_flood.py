#!/usr/bin/python3
"""The daemon under a flood while its memory is short (a benchmark, not a test).

    daemon_memory_flood.py MAIN [--runs N] [--margin-mb M] [--seconds S]

MAIN is a built daemon, natively built without sanitizers (AddressSanitizer
maps its heap inside space it reserved at start, so an address-space limit
never bites; under an emulator the emulator's own reservations decide). Each
run starts the daemon once to learn its address-space size at rest, then again
under an address-space limit of that size plus M MB, and floods it for S
seconds from 200 loopback addresses with heads that never end (60 KB) and
bodies of 1 MiB sent but for their last 100 KB. It prints, per run, whether
the daemon lived through it and what GET /login answered afterwards.
Only 127.0.0.1 is used; everything started here is stopped at the end.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from daemon_bench import end_with_parent, free_port, stop_process, vm_kib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def start(folder, binary, port, limit_bytes=None):
    prog = os.path.join(folder, "prog")
    if not os.path.exists(prog):
        os.makedirs(prog)
        shutil.copy2(binary, os.path.join(prog, "main"))
        shutil.copytree(os.path.join(ROOT, "www"), os.path.join(prog, "www"))
    env = dict(os.environ, ANSI_COLORS_DISABLED="1", __LOG_LEVEL="INFO", __WEB_PORT=str(port),
               __MONITOR_DIR=os.path.join(folder, "mon"), __KIV_SVC_DIR=os.path.join(folder, "svc"))
    command = [os.path.join(prog, "main")]
    if limit_bytes:
        command = ["prlimit", f"--as={limit_bytes}", "--"] + command
    log = open(os.path.join(folder, "out.log"), "wb")
    process = subprocess.Popen(command, cwd=prog, env=env, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, preexec_fn=end_with_parent)
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), 0.2):
                return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("the daemon did not listen")


def login_page_status(port):
    try:
        with socket.create_connection(("127.0.0.1", port), 10) as s:
            s.settimeout(10)
            s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        return answer.split(b" ", 2)[1].decode() if answer else "closed without an answer"
    except OSError as error:
        return f"no answer ({error.__class__.__name__})"


def flood(port, seconds):
    held = []
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            s = socket.socket()
            s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
            s.bind((f"127.0.3.{sent % 200 + 1}", 0))
            s.settimeout(2)
            s.connect(("127.0.0.1", port))
            if sent % 2:
                s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 60000)
            else:
                s.sendall(b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + b"b" * 948576)
            held.append(s)
        except OSError:
            pass
        sent += 1
        if len(held) > 600:
            for s in held[:300]:
                s.close()
            del held[:300]
    for s in held:
        s.close()
    return sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("main")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--margin-mb", type=int, default=16)
    parser.add_argument("--seconds", type=int, default=8)
    args = parser.parse_args()
    lived = 0
    for run in range(args.runs):
        folder = tempfile.mkdtemp(prefix="daemon_memory_flood.")
        try:
            port = free_port()
            process = start(folder, args.main, port)
            rest = vm_kib(process.pid, "VmSize")
            stop_process(process, signal.SIGTERM)
            port = free_port()
            process = start(folder, args.main, port, (rest + args.margin_mb * 1024) * 1024)
            attempts = flood(port, args.seconds)
            time.sleep(1)
            alive = process.poll() is None
            answer = login_page_status(port) if alive else "-"
            stop_process(process, signal.SIGTERM)
            with open(os.path.join(folder, "out.log"), errors="replace") as out:
                last = (out.read().strip().splitlines() or [""])[-1]
            lived += alive
            print(f"run {run + 1}: limit {rest // 1024} + {args.margin_mb} MB, {attempts} connections tried: "
                  + (f"alive, GET /login then {answer}" if alive else f"ended (status {process.returncode})")
                  + f"; last line: {last[:120]}", flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"{lived} of {args.runs} runs lived through the flood")


if __name__ == "__main__":
    main()
