#!/usr/bin/python3
"""Figures of the daemon under install load; run through daemon_bench.sh.

    daemon_bench.py MAIN

MAIN is a built daemon (a Release build gives the figures that count). It
starts the fake support server and the daemon in a throw-away program folder,
logs in and prints:

  * the daemon's resident memory (VmRSS) before and after an install whose
    script is a 256 MiB download, with the highest value seen meanwhile;
  * the latency of GET /login, once on an idle daemon and once while an
    install script sleeps for 30 s.

All traffic goes to 127.0.0.1. Everything started here is stopped on exit.
"""

import ctypes
import http.client
import json
import math
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FAKE_SUPPORT_SERVER = os.path.join(ROOT, "main", "support", "tests", "fake_support_server.py")
WWW = os.path.join(ROOT, "www")

DOWNLOAD_BYTES = 256 * 1024 * 1024
SCRIPT_SECONDS = 30
LATENCY_SAMPLES = 200
LATENCY_SPREAD_SECONDS = 20


def end_with_parent():
    # PR_SET_PDEATHSIG: a benchmark killed hard leaves no daemon behind.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


def stop_process(process, how):
    """Sends `how` to a process that still runs; kills it if it has not ended 10 s later."""
    if process.poll() is None:
        process.send_signal(how)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def percentile(sorted_values, fraction):
    """Nearest-rank percentile."""
    rank = max(1, math.ceil(fraction * len(sorted_values)))
    return sorted_values[rank - 1]


class Bench:
    def __init__(self, main):
        self.tmp = tempfile.mkdtemp(prefix="kiv_daemon_bench.")
        self.children = []
        self.main_binary = main
        self.script_pid_file = os.path.join(self.tmp, "script.pid")

    def close(self):
        for child in reversed(self.children):
            stop_process(child, signal.SIGINT)
        try:
            with open(self.script_pid_file) as pid_file:
                os.kill(int(pid_file.read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass  # never started, or ended by itself
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- set-up --------------------------------------------------------------

    def start_support_server(self):
        process = subprocess.Popen([sys.executable, FAKE_SUPPORT_SERVER], stdout=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=self.tmp))
        self.children.append(process)
        self.support = json.loads(process.stdout.readline())
        process.stdout.close()
        self.support_tls = ssl.create_default_context(cafile=self.support["ca"])

    def answer(self, *answers):
        request = urllib.request.Request(self.support["url"] + "/_control", data=json.dumps(list(answers)).encode(),
                                         method="POST")
        urllib.request.urlopen(request, context=self.support_tls, timeout=10).read()

    def start_daemon(self):
        prog = os.path.join(self.tmp, "prog")
        os.makedirs(prog)
        shutil.copy2(self.main_binary, os.path.join(prog, "main"))
        shutil.copytree(WWW, os.path.join(prog, "www"))
        with open(os.path.join(prog, "kiv_daemon.yaml"), "w") as settings:
            settings.write(f"support_server: {self.support['url']}\nsupport_ca_file: {self.support['ca']}\n")
        self.port = free_port()
        env = dict(os.environ, ANSI_COLORS_DISABLED="1", __LOG_LEVEL="INFO", __WEB_PORT=str(self.port),
                   __MONITOR_DIR=os.path.join(self.tmp, "mon"), __KIV_SVC_DIR=os.path.join(self.tmp, "svc"))
        self.daemon = subprocess.Popen([os.path.join(prog, "main")], cwd=prog, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=end_with_parent)
        self.children.append(self.daemon)
        self.lines = []
        self.lines_changed = threading.Condition()
        threading.Thread(target=self.read_output, daemon=True).start()
        self.wait_line(f"listen {self.port}", 20)

    def read_output(self):
        for raw in self.daemon.stdout:
            with self.lines_changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.lines_changed.notify_all()

    def wait_line(self, needle, timeout):
        deadline = time.monotonic() + timeout
        with self.lines_changed:
            seen = 0
            while True:
                if any(needle in line for line in self.lines[seen:]):
                    return
                seen = len(self.lines)
                if not self.lines_changed.wait(max(0, deadline - time.monotonic())) and time.monotonic() >= deadline:
                    tail = "\n".join(self.lines[-20:])
                    raise RuntimeError(f"the daemon did not log {needle!r} in {timeout} s; last lines:\n{tail}")

    # --- requests to the daemon ------------------------------------------------

    def request(self, method, path, body=None, timeout=10):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Cookie": self.cookie} if getattr(self, "cookie", None) else {}
            if body is not None:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
                body = urllib.parse.urlencode(body)
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            response.read()
            return response
        finally:
            connection.close()

    def log_in(self):
        response = self.request("POST", "/login", {"username": "bench", "password": "bench"})
        cookie = response.getheader("Set-Cookie")
        if response.status != 302 or not cookie:
            raise RuntimeError(f"login refused: status {response.status}")
        self.cookie = cookie.split(";", 1)[0]

    def install(self, package, timeout):
        response = self.request("POST", "/install", {"config": package}, timeout=timeout)
        if response.status != 302 or response.getheader("Location") != "/":
            raise RuntimeError(f"install {package}: status {response.status}")

    def login_page_latencies(self, count, spread):
        """Seconds per GET /login on a new connection each, spread evenly over `spread` seconds."""
        results = []
        start = time.monotonic()
        for i in range(count):
            pause = start + i * spread / count - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            begin = time.perf_counter()
            response = self.request("GET", "/login")
            results.append(time.perf_counter() - begin)
            if response.status != 200:
                raise RuntimeError(f"GET /login: status {response.status}")
        return sorted(results)

    # --- the two measurements -------------------------------------------------

    def memory_over_big_download(self):
        # A small install first, so that what every install needs once
        # (connections, TLS state, allocator arenas) is in the baseline.
        self.answer({"path": "/daemon/getKIV", "body": "true\n"})
        self.install("warm-up", 60)
        self.answer({"path": "/daemon/getKIV", "content_type": "application/octet-stream",
                     "body": "true\n", "size": DOWNLOAD_BYTES})
        pid = self.daemon.pid
        before = vm_kib(pid, "VmRSS")
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.wait(0.02):
                peak[0] = max(peak[0], vm_kib(pid, "VmRSS"))

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        begin = time.monotonic()
        self.install("big", 300)
        elapsed = time.monotonic() - begin
        done.set()
        watcher.join()
        after = vm_kib(pid, "VmRSS")
        growth = after - before
        print(f"install of a {DOWNLOAD_BYTES // (1024 * 1024)} MiB script: {elapsed:.1f} s (download and bash run)")
        print(f"  VmRSS before: {before} KiB")
        print(f"  VmRSS after:  {after} KiB")
        print(f"  VmRSS highest seen meanwhile: {peak[0]} KiB")
        print(f"  growth: {growth} KiB ({growth / 1024:.2f} MiB); during: {(peak[0] - before) / 1024:.2f} MiB"
              f" -- goal under 2 MB: {'met' if max(growth, peak[0] - before) < 2000 else 'NOT met'}")

    def latency_while_script_runs(self):
        idle = self.login_page_latencies(LATENCY_SAMPLES, 2)
        # The script names its process, so that close() can end it when the
        # benchmark is cut short: the daemon leaves a running script behind.
        self.answer({"path": "/daemon/getKIV",
                     "body": f"echo $$ > '{self.script_pid_file}'\nexec sleep {SCRIPT_SECONDS}\n"})
        failure = []

        def slow_install():
            try:
                self.install("sleeper", SCRIPT_SECONDS + 60)
            except Exception as error:  # reported by the main thread
                failure.append(error)

        installer = threading.Thread(target=slow_install, daemon=True)
        installer.start()
        self.wait_line("run kiv install ", 30)
        begin = time.monotonic()
        busy = self.login_page_latencies(LATENCY_SAMPLES, LATENCY_SPREAD_SECONDS)
        sampled_for = time.monotonic() - begin
        still_running = installer.is_alive()
        print(f"GET /login, new connection each, {LATENCY_SAMPLES} requests:")
        print(f"  idle daemon:          p50 {idle[len(idle) // 2] * 1000:.2f} ms,"
              f" p99 {percentile(idle, 0.99) * 1000:.2f} ms, max {idle[-1] * 1000:.2f} ms")
        print(f"  during {SCRIPT_SECONDS} s script: p50 {busy[len(busy) // 2] * 1000:.2f} ms,"
              f" p99 {percentile(busy, 0.99) * 1000:.2f} ms, max {busy[-1] * 1000:.2f} ms"
              f" (over {sampled_for:.1f} s; script still running at the end: {still_running})"
              f" -- goal p99 under 50 ms: {'met' if percentile(busy, 0.99) < 0.050 else 'NOT met'}")
        installer.join(SCRIPT_SECONDS + 60)
        if not installer.is_alive():
            os.remove(self.script_pid_file)  # ended: its number may soon name another process
        if failure:
            raise failure[0]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bench = Bench(os.path.abspath(sys.argv[1]))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        bench.start_support_server()
        bench.answer({"path": "/daemon/login", "body": '{"result": "ok"}'})
        bench.start_daemon()
        bench.log_in()
        bench.memory_over_big_download()
        bench.latency_while_script_runs()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
