"""The built daemon against a hostile or careless world: FIFO logs, forged log lines,
login floods and a low open-files limit."""

import concurrent.futures
import json
import os
import re
import resource
import signal
import subprocess
import urllib.parse

from daemon_fixture import HANG_LIMIT, RECORD_TIME, WebDaemonTestCase, free_port, sign_cookie


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def established_to(pid, port):
    """How many of the process's TCP connections to `port` are established."""
    inodes = socket_inodes(pid)
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if fields[3] == "01" and remote_port == port and fields[9] in inodes:
                    count += 1
    return count


class FifoLogTest(WebDaemonTestCase):
    def test_fifo_in_place_of_a_log_is_refused_and_pages_still_answer(self):
        self.start_web()
        os.mkfifo(os.path.join(self.monitor, "log", "x.sh.log"))
        script = self.drop_script("x.sh", "echo ran\n")
        refusal = "ERR open " + os.path.join(self.monitor, "log", "x.sh.log") + ": not a regular file"
        first = self.wait_line(self.out, refusal)
        self.assertEqual(self.request("GET", "/login").status, 200)
        # One error line a pass, and the script stays for a pass that can write its log.
        self.wait_until(lambda: self.out.text().count(refusal) >= 2)
        self.assertTrue(os.path.exists(script))
        self.assertIsNotNone(RECORD_TIME.match(first))


class ForgedLogLineTest(WebDaemonTestCase):
    FORGED = "[1231 23:59:59.000 login_handlers.cpp:1] forged record"

    def test_values_from_requests_stay_inside_their_record(self):
        os.makedirs(self.svc)
        self.start_web()
        cookie = sign_cookie(self.COOKIE_SECRET, "username", "tech")
        tail = "\n" + self.FORGED + "\r\n" + self.FORGED
        # No answer for /daemon/login: the support server refuses with 404.
        self.assertEqual(self.request("POST", "/login", {"username": "tech" + tail, "password": "x"}).status, 403)
        self.wait_line(self.out, "can not login with user tech\\n")
        self.assertEqual(self.request("GET", "/restart?" + urllib.parse.urlencode({"name": "svc" + tail}),
                                      cookie=cookie).status, 404)
        self.wait_line(self.out, "kiv dir ")

        text = self.out.text()
        self.assertNotIn("\n" + self.FORGED, text)
        self.assertNotIn("\r", text)
        escaped = "\\n" + self.FORGED + "\\r\\n" + self.FORGED
        for needle in ("username = tech", "can not login with user tech", "kiv dir "):
            with self.subTest(needle):
                lines = [line for line in text.splitlines() if needle in line]
                self.assertTrue(lines, text)
                self.assertTrue(all(escaped in line for line in lines), lines)


class LongValueLogTest(WebDaemonTestCase):
    """A request never writes more log than it sent: a value shows its first KiB and its length."""

    def test_huge_values_are_shortened_in_the_log_and_sent_whole(self):
        os.makedirs(self.svc)
        self.start_web()
        self.wait_line(self.out, "IDENTITY: ")
        cookie = sign_cookie(self.COOKIE_SECRET, "username", "tech")
        before = len(self.out.text())
        # Just under the 1 MiB body limit. No answer for /daemon/login: refused with 404.
        username = "u" * 1_000_000
        self.assertEqual(self.request("POST", "/login", {"username": username, "password": "x"}).status, 403)
        self.assertEqual(json.loads(self.support.requests("/daemon/login")[0]["body"])["username"], username)
        # Under the fake support server's 64 KiB request line; no answer for the download either.
        package = "p" * 50_000
        self.assertRedirect(self.request("POST", "/install", {"config": package}, cookie=cookie), "/")
        query = urllib.parse.parse_qs(self.support.requests("/daemon/getKIV")[0]["query"])
        self.assertEqual(query["package"], [package])
        name = "n" * 6_000
        self.assertEqual(self.request("GET", "/restart?name=" + name, cookie=cookie).status, 404)
        self.wait_line(self.out, "kiv dir ")

        text = self.out.text()[before:]
        shown_name = username[:1024] + "... (1000000 bytes)"
        # The download address shows in "prepare install " and in the failed
        # download's record: its message and its trace.
        needles = {"username = " + shown_name: 1, "can not login with user " + shown_name: 1,
                   "&package=" + "p" * 100: 3, "kiv dir ": 1}
        for needle, count in needles.items():
            with self.subTest(needle[:40]):
                lines = [line for line in text.splitlines() if needle in line]
                self.assertEqual(len(lines), count, text[-4000:])
                for line in lines:
                    self.assertIn(" bytes)", line)
                    self.assertLess(len(line), 3000)
        self.assertRegex(text, r"GET \S+&package=p+\.\.\. \(\d+ bytes\) answered with status 404")
        self.assertLess(len(text), 20_000)


class SupportConnectionPoolTest(WebDaemonTestCase):
    def test_a_login_flood_keeps_few_connections_to_the_support_server(self):
        process, _, _ = self.start_web()
        # Slow refusals keep many logins waiting at the same time.
        self.support.answer({"path": "/daemon/login", "status": 401, "body": "{}", "delay_ms": 200})

        def login(n):
            return self.request("POST", "/login", {"username": f"user{n}", "password": "x"}, timeout=HANG_LIMIT).status

        with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
            statuses = list(pool.map(login, range(200)))
        self.assertEqual(statuses, [403] * 200)
        self.assertEqual(len(self.support.requests("/daemon/login")), 200)
        # At most 8 at once while the logins wait (counted by the server as
        # they open), and after the burst the idle ones are kept for reuse.
        self.assertLessEqual(self.support.connections()["peak"], 8)
        connections = established_to(process.pid, self.support.port)
        self.assertGreater(connections, 0)
        self.assertLessEqual(connections, 8)


class StandardStreamsTest(WebDaemonTestCase):
    """Standard streams as a careless start leaves them: closed, or a terminal the daemon must not read."""

    def test_closed_streams_are_dev_null_and_commands_never_read_the_daemons_input(self):
        marker = os.path.join(self.tmp, "marker")
        # Its standard output works and its standard input is empty.
        script = f'echo out; echo "$? $(readlink /proc/self/fd/0)" >> {marker}\n'
        self.support.answer({"path": "/daemon/getKIV", "body": script})
        cookie = sign_cookie(self.COOKIE_SECRET, "username", "tech")
        self.write_settings()
        starts = {
            "started with <&- >&- 2>&-": dict(wrapper=["sh", "-c", 'exec "$0" "$@" <&- >&- 2>&-']),
            # A pipe nobody writes to stands for the terminal: reading it would wait for ever.
            "input a pipe left open": dict(stdin=subprocess.PIPE),
        }
        for number, (case, how) in enumerate(starts.items()):
            with self.subTest(case):
                if os.path.exists(marker):
                    os.remove(marker)
                self.port = free_port()  # the case before may have left its daemon running
                log_file = os.path.join(self.tmp, f"daemon-{number}.log")
                env = self.environment(TMPDIR=self.tmpdir, __LOG2FILE=log_file)
                process, _, err = self.start(env=env, **how)
                self.wait_until(lambda: f"listen {self.port}\n" in self.read_text(log_file) or process.poll() is not None)
                self.assertIsNone(process.poll(), err.text())
                if case == "started with <&- >&- 2>&-":
                    for fd in (0, 1, 2):
                        self.assertEqual(os.readlink(f"/proc/{process.pid}/fd/{fd}"), "/dev/null", fd)
                self.assertEqual(self.request("GET", "/login").status, 200)
                self.assertEqual(self.request("POST", "/install", {"config": "pkg"}, cookie=cookie).status, 302)
                self.assertEqual(self.read_text(marker), "0 /dev/null\n")
                self.assertIn("run kiv install ", self.read_text(log_file))
                self.interrupt_quietly(process)

    def read_text(self, path):
        if not os.path.exists(path):
            return ""
        with open(path) as file:
            return file.read()

    def interrupt_quietly(self, process):
        if process.stdin:
            process.stdin.close()
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(HANG_LIMIT), 0)


class OpenFilesLimitTest(WebDaemonTestCase):
    def test_soft_limit_is_raised_to_the_hard_limit(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard <= 256:
            self.skipTest(f"the hard limit {hard} leaves nothing to raise")
        hard_text = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        self.write_settings()
        process, out, _ = self.start(wrapper=["prlimit", f"--nofile=256:{hard_text}", "--"],
                                     env=self.environment(TMPDIR=self.tmpdir))
        self.wait_line(out, f"listen {self.port}")
        with open(f"/proc/{process.pid}/limits") as limits:
            soft_now, hard_now = re.search(r"^Max open files\s+(\S+)\s+(\S+)", limits.read(), re.M).groups()
        self.assertEqual(hard_now, hard_text)
        if hard == resource.RLIM_INFINITY:
            with open("/proc/sys/fs/nr_open") as nr_open:
                self.assertEqual(soft_now, nr_open.read().strip())
        else:
            self.assertEqual(soft_now, hard_text)
