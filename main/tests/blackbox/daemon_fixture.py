"""Starts the built daemon in a throw-away program folder and watches its output.

The binary comes from the KIV_MAIN environment variable (CTest sets it). Each
test gets a program folder of its own (a copy of the binary with
www/app/kiv_daemon beside it), a private monitor folder and a free port.
"""

import base64
import datetime
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import signal
import socket
import stat
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

MAIN = os.environ.get("KIV_MAIN", "")

# Seconds a wait may last before the test calls it a hang. Waits end as soon as
# what they wait for happens, or when the daemon's output ends (it died), so
# this only bounds a test that would otherwise never end; a loaded machine
# needs seconds of CPU time for what an idle one does at once.
HANG_LIMIT = 120

USAGE_TEXT = "Usage:\n    main [options] \n\n    --version                   Show the version\n"
USAGE_SECTION = "Usage:\n    main [options]\n"

# "[1216 23:28:12.499 file.cpp:104] " at the start of each log record.
RECORD_TIME = re.compile(r"^\[(\d{4} \d\d:\d\d:\d\d\.\d{3}) ")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_is_free(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
        return True


def record_time(line):
    match = RECORD_TIME.match(line)
    if not match:
        return None
    return datetime.datetime.strptime(match.group(1), "%m%d %H:%M:%S.%f")


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def png_header(path):
    """(width, height, bit depth, colour type, interlace) from the IHDR chunk."""
    with open(path, "rb") as image:
        data = image.read(33)
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", path
    return (int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big"), data[24], data[25], data[28])


def zbar_decode(path):
    """The text of the one QR code in the image; zbarimg's stderr is D-Bus noise here."""
    result = subprocess.run(["zbarimg", "-q", "--raw", path], capture_output=True, text=True, timeout=HANG_LIMIT)
    return result.stdout[:-1] if result.stdout.endswith("\n") else result.stdout


class OutputReader:
    """Collects the lines of one stream of the daemon as they arrive."""

    def __init__(self, stream):
        self.lines = []
        self.closed = False  # the stream has ended: its writer is gone
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        try:
            for raw in stream:
                with self._changed:
                    self.lines.append(raw.decode(errors="replace"))
                    self._changed.notify_all()
        finally:
            stream.close()
            with self._changed:
                self.closed = True
                self._changed.notify_all()

    def text(self):
        with self._changed:
            return "".join(self.lines)

    def wait_for(self, predicate, timeout=HANG_LIMIT):
        """The first line for which predicate(line) is true; None once the stream
        has ended without one, or after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return None
                self._changed.wait(left)

    def join(self, timeout=HANG_LIMIT):
        self._thread.join(timeout)


class DaemonTestCase(unittest.TestCase):
    """A program folder per test and helpers to run the daemon in it."""

    def setUp(self):
        if not MAIN or not os.path.exists(MAIN):
            self.fail("KIV_MAIN must name the built daemon")
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="kiv_daemon_bb."))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.prog = os.path.join(self.tmp, "prog")
        self.static = os.path.join(self.prog, "www", "app", "kiv_daemon", "static")
        os.makedirs(self.static)
        os.makedirs(os.path.join(self.prog, "www", "app", "kiv_daemon", "templates"))
        self.main = os.path.join(self.prog, "main")
        shutil.copy2(MAIN, self.main)
        self.monitor = os.path.join(self.tmp, "mon")
        self.port = free_port()
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def environment(self, **overrides):
        env = dict(os.environ)
        env.update({
            "ANSI_COLORS_DISABLED": "1",
            "__LOG_LEVEL": "DEBUG",
            "__MONITOR_DIR": self.monitor,
            "__WEB_PORT": str(self.port),
            "__KIV_SVC_DIR": os.path.join(self.tmp, "svc"),
        })
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def start(self, args=(), argv0=None, cwd=None, env=None, wrapper=(), stdin=subprocess.DEVNULL):
        """Starts the daemon; returns (process, stdout reader, stderr reader)."""
        command = list(wrapper) + [argv0 or self.main] + list(args)
        process = subprocess.Popen(command, cwd=cwd or self.tmp, env=env or self.environment(),
                                   stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process, OutputReader(process.stdout), OutputReader(process.stderr)

    def run_to_end(self, args=(), env=None, timeout=HANG_LIMIT):
        """Runs the daemon until it ends by itself; returns (status, stdout, stderr)."""
        process, out, err = self.start(args, env=env)
        status = process.wait(timeout)
        out.join()
        err.join()
        return status, out.text(), err.text()

    def wait_line(self, reader, needle, timeout=HANG_LIMIT):
        line = reader.wait_for(lambda l: needle in l, timeout)
        if line is None:
            why = "the output ended" if reader.closed else f"nothing came for {timeout} s"
            self.fail(f"no line with {needle!r} ({why}) in:\n{reader.text()}")
        return line

    def wait_until(self, condition, timeout=HANG_LIMIT):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("condition not met in time")
            time.sleep(0.02)

    def gate(self, name="gate"):
        """(shell text that waits until the gate opens, a function that opens it).
        A script held at the gate is surely still running while the test looks;
        left shut, it gives up after HANG_LIMIT seconds."""
        path = os.path.join(self.tmp, name)
        wait = (f'i=0; while [ ! -e {path} ] && [ $i -lt {HANG_LIMIT * 20} ]; do sleep 0.05; i=$((i+1)); done; ')
        self.addCleanup(lambda: open(path, "a").close())  # lets a held script end with the test
        return wait, lambda: open(path, "a").close()

    def interrupt(self, process, out):
        """SIGINT: the daemon logs "ctrl+c" and ends with status 0."""
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(HANG_LIMIT), 0)
        out.join()
        self.assertIn("ctrl+c", out.text())

    def drop_script(self, name, content):
        path = os.path.join(self.monitor, "run_once", name)
        with open(path, "w") as script:
            script.write(content)
        return path

    def mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)


def expected_host_identity():
    """The identity this host should get, worked out from /sys independently of the daemon:
    interfaces in index order, names skipped by the rule's own regular expression."""
    interfaces = []
    for name in os.listdir("/sys/class/net"):
        with open(f"/sys/class/net/{name}/ifindex") as index:
            interfaces.append((int(index.read()), name))
    for _, name in sorted(interfaces):
        if re.match(r"lo|br-.*|veth.*|docker\d+", name):
            continue
        try:
            with open(f"/sys/class/net/{name}/address") as address_file:
                address = address_file.read().strip()
        except OSError:
            continue
        if address:
            return sha256_hex(address)
    return None


FAKE_SUPPORT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                             "..", "..", "support", "tests", "fake_support_server.py"))


class FakeSupportServer:
    """The fake HTTPS support server in a child process; its answers are set per path.
    Its certificates and keys lie in `folder`, which the caller removes: nothing is
    left behind even when the server is killed before it can remove them itself."""

    def __init__(self, folder, *args):
        self.process = subprocess.Popen(["/usr/bin/python3", FAKE_SUPPORT, *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, env=dict(os.environ, TMPDIR=folder))
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(10)
            raise RuntimeError("the fake support server did not start")
        info = json.loads(line)
        self.url, self.ca, self.port = info["url"], info["ca"], info["port"]
        self._context = ssl.create_default_context(cafile=self.ca)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()

    def _call(self, method, path, payload=None):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self._context, timeout=HANG_LIMIT)
        try:
            body = None if payload is None else json.dumps(payload)
            connection.request(method, path, body=body)
            response = connection.getresponse()
            data = response.read()
            if response.status != 200:
                raise RuntimeError(f"{method} {path}: {response.status}")
            return data
        finally:
            connection.close()

    def answer(self, *answers):
        """Sets the answers, each a dict with "path" and the fields the server's docstring lists."""
        self._call("POST", "/_control", list(answers))

    def reset(self):
        self._call("POST", "/_reset", {})

    def release(self, name):
        """Lets the answers held under `name` go on."""
        self._call("POST", "/_release", {"name": name})

    def connections(self):
        """{"open": N, "peak": N}: the clients' connections open now, and at most at once since the last reset."""
        return json.loads(self._call("GET", "/_connections"))

    def requests(self, path=None):
        received = json.loads(self._call("GET", "/_requests"))
        return [r for r in received if path is None or r["path"] == path]


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def all_headers(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]


def sign_cookie(secret, name, value, timestamp=None):
    """A signed cookie value as the daemon's web framework writes it."""
    stamp = str(int(time.time() if timestamp is None else timestamp))
    encoded = base64.b64encode(value.encode()).decode()
    message = f"2|{len(name)}:{name}|{stamp}|{encoded}"
    signature = hmac.new(secret.encode(), message.encode(), hashlib.sha256).hexdigest()
    return f"2|{stamp}|{encoded}|{signature}"


class WebDaemonTestCase(DaemonTestCase):
    """The daemon with its pages, talking to a fake support server that the class shares.

    Each test gets its own daemon (start_web) in its own program folder, with a
    private service folder (self.svc), TMPDIR (self.tmpdir) and a known cookie secret.
    """

    COOKIE_SECRET = "blackbox-test-secret-0123456789abcdef"
    fake_args = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = tempfile.mkdtemp(prefix="kiv_daemon_bb_support.")
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        cls.support = FakeSupportServer(folder, *cls.fake_args)

    @classmethod
    def tearDownClass(cls):
        cls.support.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.support.reset()
        built_www = os.path.join(os.path.dirname(os.path.realpath(MAIN)), "www")
        shutil.copytree(os.path.join(built_www, "app", "kiv_daemon", "templates"),
                        os.path.join(self.prog, "www", "app", "kiv_daemon", "templates"), dirs_exist_ok=True)
        self.svc = os.path.join(self.tmp, "svc")
        self.tmpdir = os.path.join(self.tmp, "tmpdir")
        os.makedirs(self.tmpdir)
        self.secret_file = os.path.join(self.tmp, "cookie_secret")
        with open(self.secret_file, "w") as secret:
            secret.write(self.COOKIE_SECRET)

    def write_settings(self, url=None, ca=None):
        """The settings file in the program folder; without cookie_secret_file when
        self.secret_file is None (the daemon then keeps its own secret)."""
        with open(os.path.join(self.prog, "kiv_daemon.yaml"), "w") as settings:
            settings.write(f"support_server: {url or self.support.url}\nsupport_ca_file: {ca or self.support.ca}\n")
            if self.secret_file is not None:
                settings.write(f"cookie_secret_file: {self.secret_file}\n")

    def start_web(self, url=None, ca=None, argv0=None, wrapper=(), **env):
        """Starts the daemon (by `argv0`, default its program file, through `wrapper`)
        against the fake support server (or `url`, trusting `ca`) and waits until it listens."""
        self.write_settings(url, ca)
        env.setdefault("TMPDIR", self.tmpdir)
        # A free port may be taken by a daemon of a test running in parallel
        # before ours binds it: our own daemon must say that it listens, and
        # one that ended without (it could not bind) is started again on
        # another port.
        for attempt in range(3):
            process, out, err = self.start(argv0=argv0, cwd=self.tmp, env=self.environment(**env), wrapper=wrapper)
            self.out, self.err = out, err
            listening = f"listen {self.port}\n"
            if out.wait_for(lambda line: listening in line):
                return process, out, err
            if not out.closed:
                break
            process.wait(HANG_LIMIT)
            self.port = free_port()
        self.fail(f"the daemon did not listen on port {self.port}:\n{out.text()}{err.text()}")

    def request(self, method, path, body=None, cookie=None, headers=None, timeout=HANG_LIMIT):
        """One HTTP request without following redirects; a dict body is sent as a form."""
        sent = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = urllib.parse.urlencode(body)
            sent.setdefault("Content-Type", "application/x-www-form-urlencoded")
        if cookie is not None:
            sent["Cookie"] = "username=" + cookie
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return Response(response.status, response.getheaders(), response.read())
        finally:
            connection.close()

    def cookie_from(self, response):
        """The value of the username cookie that the response sets."""
        for line in response.all_headers("Set-Cookie"):
            name, _, rest = line.partition("=")
            if name.strip() == "username":
                return rest.split(";")[0]
        self.fail("no username cookie in " + repr(response.headers))

    def accept_logins(self):
        self.support.answer({"path": "/daemon/login", "body": '{"ok": true}'})

    def login(self, username="tech", password="secret"):
        """Logs in through POST /login; returns the cookie value."""
        self.accept_logins()
        response = self.request("POST", "/login", {"username": username, "password": password})
        self.assertEqual((response.status, response.header("Location")), (302, "/"), self.out.text())
        return self.cookie_from(response)

    def assertRedirect(self, response, location):
        # The daemon's recent log tells why an answer went wrong.
        self.assertEqual((response.status, response.header("Location")), (302, location),
                         "daemon log:\n" + "".join(self.out.lines[-30:]))
