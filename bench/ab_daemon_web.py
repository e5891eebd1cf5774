#!/usr/bin/python3
"""Paired A/B of two builds of the daemon on its common web path (a benchmark).

    ab_daemon_web.py BEFORE AFTER [--rounds N] [--seconds S] [--core C] [--only TEXT]

BEFORE and AFTER are built daemons (Release builds give the figures that
count). Both run at once in throw-away program folders, pinned to the same
core, and are measured in turn with wrk on the other cores (ABBA order in each
round, so that drift on the machine hits both alike): the rendered login page,
the redirect of "/" without a login, and the QR-code image through "/static/",
each at 50 connections and at 1. It prints the medians and the ratio
AFTER/BEFORE of requests per second; it fails nothing. Only 127.0.0.1 is used.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

from daemon_bench import end_with_parent, free_port, stop_process

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


class Daemon:
    def __init__(self, binary, core, work):
        self.folder = tempfile.mkdtemp(prefix="daemon.", dir=work)
        prog = os.path.join(self.folder, "prog")
        os.makedirs(prog)
        shutil.copy2(binary, os.path.join(prog, "main"))
        shutil.copytree(os.path.join(ROOT, "www"), os.path.join(prog, "www"))
        self.port = free_port()
        env = dict(os.environ, ANSI_COLORS_DISABLED="1", __LOG_LEVEL="WARNING", __WEB_PORT=str(self.port),
                   __MONITOR_DIR=os.path.join(self.folder, "mon"), __KIV_SVC_DIR=os.path.join(self.folder, "svc"))
        self.log = open(os.path.join(self.folder, "out.log"), "wb")
        self.process = subprocess.Popen(["taskset", "-c", str(core), os.path.join(prog, "main")], cwd=prog, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=end_with_parent)
        for _ in range(200):
            try:
                with socket.create_connection(("127.0.0.1", self.port), 0.2):
                    break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError(f"{binary} did not listen")
        static = os.path.join(prog, "www", "app", "kiv_daemon", "static")
        images = [name for name in os.listdir(static) if re.fullmatch(r"[0-9a-f]{64}\.png", name)]
        self.image = "/static/" + images[0] if images else None

    def stop(self):
        stop_process(self.process, signal.SIGINT)
        self.log.close()


def wrk(port, path, connections, seconds, cpus):
    threads = 1 if connections == 1 else 2
    out = subprocess.run(["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                          "--timeout", "5s", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return float(match.group(1)) if match else 0.0, int(bad.group(1)) if bad else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--core", type=int, default=2)
    parser.add_argument("--only", default="", help="measure only the cases whose name holds this text")
    args = parser.parse_args()
    ncpu = os.cpu_count()
    wrk_cpus = ",".join(str(c) for c in range(ncpu) if c != args.core and c != 0) or "0"

    work = tempfile.mkdtemp(prefix="ab_daemon_web.")
    daemons = {}
    try:
        daemons = {"before": Daemon(args.before, args.core, work), "after": Daemon(args.after, args.core, work)}
        cases = [("login page", "/login"), ("redirect of /", "/")]
        image = daemons["before"].image
        if image and image == daemons["after"].image:
            cases.append(("QR-code image", image))
        cases = [(name, path) for name, path in cases if args.only in name]
        results = {}
        bad = 0
        for round_ in range(args.rounds):
            order = ["before", "after"] if round_ % 2 == 0 else ["after", "before"]
            for name, path in cases:
                for connections in (50, 1):
                    for who in order + order[::-1]:
                        rps, errors = wrk(daemons[who].port, path, connections, args.seconds, wrk_cpus)
                        results.setdefault((name, connections, who), []).append(rps)
                        bad += errors
            print(f"   round {round_ + 1}/{args.rounds} done", flush=True)
        print()
        print(f"Both daemons on core {args.core}, wrk on {wrk_cpus}; median req/s of {args.rounds} rounds "
              f"(ABBA, {args.seconds} s each run).")
        print(f"{'case':<16} {'conns':>5} | {'before':>9} {'after':>9} | {'after/before':>12}")
        for name, _ in cases:
            for connections in (50, 1):
                b = statistics.median(results[(name, connections, "before")])
                a = statistics.median(results[(name, connections, "after")])
                print(f"{name:<16} {connections:>5} | {b:>9.0f} {a:>9.0f} | {a / b if b else float('nan'):>12.3f}")
        if bad:
            print(f"wrk saw {bad} answers that were not 2xx or 3xx")
    finally:
        for daemon in daemons.values():
            daemon.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
