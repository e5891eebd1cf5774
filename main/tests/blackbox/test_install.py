"""Install of a service package by the built daemon: download from a fake support server, run with bash."""

import os
import shutil
import subprocess
import sys
import threading
import unittest
import urllib.parse

from daemon_fixture import HANG_LIMIT, FakeSupportServer, WebDaemonTestCase, sign_cookie

GET_KIV = "/daemon/getKIV"
MIB = 1 << 20


def namespaces_usable():
    if os.geteuid() != 0:
        return "needs root for unshare --net"
    for tool in ("unshare", "nsenter", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        return "cannot make a network namespace here: " + probe.stderr.decode().strip()
    return None


class InstallTestCase(WebDaemonTestCase):
    def setUp(self):
        super().setUp()
        self.marker = os.path.join(self.tmp, "marker")

    def start_logged_in(self, **kwargs):
        self.start_web(**kwargs)
        self.identity = self.wait_line(self.out, "IDENTITY: ").split("IDENTITY: ")[1].strip()
        # A cookie signed under the daemon's secret: no login request reaches the support server.
        self.cookie = sign_cookie(self.COOKIE_SECRET, "username", "tech")

    def install(self, config="pkg", cookie=True, path="/install"):
        form = None if config is None else {"config": config}
        return self.request("POST", path, form, cookie=self.cookie if cookie else None, timeout=HANG_LIMIT)

    def marked(self):
        if not os.path.exists(self.marker):
            return None
        with open(self.marker) as marker:
            return marker.read()

    def forget_marker(self):
        if os.path.exists(self.marker):
            os.remove(self.marker)

    def assertNoTemporaryFolder(self):
        self.assertEqual(os.listdir(self.tmpdir), [])
        for line in self.out.text().splitlines():
            if "run kiv install " in line:
                script = line.split("run kiv install ", 1)[1]
                self.assertFalse(os.path.exists(os.path.dirname(script)), script)

    def runs_logged(self):
        return self.out.text().count("run kiv install ")


class InstallRulesTest(InstallTestCase):
    def test_login_and_config_rules(self):
        self.start_logged_in()
        self.support.answer({"path": GET_KIV, "body": f"echo ran >> {self.marker}\n"})
        for config in ("pkg", None):
            with self.subTest("not logged in", config=config):
                self.assertRedirect(self.install(config, cookie=False), "/login")
        with self.subTest("config missing"):
            self.assertEqual(self.install(None).status, 400)
        for config in ("", "   ", "\x01\t"):
            with self.subTest("config empty", config=config):
                response = self.install(config)
                self.assertEqual((response.status, response.body), (200, b"invalid config "))
        self.assertEqual(self.support.requests(), [])
        self.assertNotIn("prepare install", self.out.text())
        with self.subTest("query and body: the body counts"):
            self.assertRedirect(self.install("from-body", path="/install?config=from-query"), "/")
            (request,) = self.support.requests(GET_KIV)
            self.assertEqual(urllib.parse.parse_qs(request["query"])["package"], ["from-body"])
        self.assertEqual(self.marked(), "ran\n")

    def test_package_name_reaches_the_server_as_one_encoded_value(self):
        self.start_logged_in()
        names = {
            "pkg-1.2_x~Y9": "pkg-1.2_x~Y9",
            "a b&c=d+e#f é": "a%20b%26c%3Dd%2Be%23f%20%C3%A9",
            "x?y/z%41": "x%3Fy%2Fz%2541",
        }
        for name, encoded in names.items():
            with self.subTest(name):
                self.support.reset()
                # The script reports the mode of its own folder: private to the daemon's user.
                self.support.answer({"path": GET_KIV, "body": f'stat -c %a "$(dirname "$0")" >> {self.marker}\n'})
                self.assertRedirect(self.install(name), "/")
                (request,) = self.support.requests(GET_KIV)
                query = f"identity={self.identity}&package={encoded}"
                self.assertEqual((request["method"], request["query"]), ("GET", query))
                self.assertEqual(urllib.parse.parse_qs(request["query"])["package"], [name])
                self.wait_line(self.out, f"prepare install {self.support.url}{GET_KIV}?{query}\n")
        self.assertRegex(self.identity, r"^[0-9a-f]{64}$")
        self.assertEqual(self.marked(), "700\n" * len(names))
        self.assertNoTemporaryFolder()


class DownloadOutcomeTest(InstallTestCase):
    def test_failed_downloads_run_nothing(self):
        self.start_logged_in()
        script = f"echo ran >> {self.marker}\n"
        failures = {
            "404 html page": {"status": 404, "content_type": "text/html", "body": "<html>" + script},
            "500": {"status": 500, "body": script},
            "cut half way": {"body": script, "size": 64 * 1024, "cut_at": 32 * 1024},
            "redirect loop": {"redirect": GET_KIV},
        }
        for case, answer in failures.items():
            with self.subTest(case):
                self.support.answer(dict(answer, path=GET_KIV))
                self.assertRedirect(self.install(), "/")
                self.assertIsNone(self.marked())
                self.assertEqual(self.runs_logged(), 0)
                self.assertNoTemporaryFolder()
        self.wait_line(self.out, "status 404")

    def test_complete_downloads_run_whole(self):
        self.start_logged_in()
        # "$0" is the script file: its size shows that all of it arrived.
        whole = 'echo "$(stat -c %s "$0")" >> ' + self.marker + "\n"
        cases = [
            ("empty body", {"body": ""}, None),
            ("exit status 3", {"body": f"echo three >> {self.marker}; exit 3\n"}, "three\n"),
            ("gzip", {"body": f"echo unzipped >> {self.marker}\n", "encoding": "gzip"}, "unzipped\n"),
            ("deflate", {"body": f"echo inflated >> {self.marker}\n", "encoding": "deflate"}, "inflated\n"),
            ("1 MiB in pieces", {"body": whole, "size": MIB, "chunk": 8192}, f"{MIB}\n"),
            ("redirected", {"redirect": "/daemon/elsewhere"}, "moved\n"),
        ]
        self.support.answer({"path": "/daemon/elsewhere", "body": f"echo moved >> {self.marker}\n"})
        for case, answer, marked in cases:
            with self.subTest(case):
                self.forget_marker()
                self.support.answer(dict(answer, path=GET_KIV))
                runs = self.runs_logged()
                self.assertRedirect(self.install(), "/")
                # A thread reads the output: the line may come after the answer.
                self.wait_until(lambda: self.runs_logged() > runs)
                self.assertEqual(self.runs_logged(), runs + 1)
                self.assertEqual(self.marked(), marked)
                self.assertNoTemporaryFolder()
        self.wait_line(self.out, "[CMD]: bash ")

    def test_untrusted_server_gets_no_request(self):
        untrusted = FakeSupportServer(self.tmp, "--self-signed")
        self.addCleanup(untrusted.close)
        untrusted.answer({"path": GET_KIV, "body": f"echo ran >> {self.marker}\n"})
        self.start_logged_in(url=untrusted.url)
        self.assertRedirect(self.install(), "/")
        self.assertEqual(untrusted.requests(), [])
        self.assertIsNone(self.marked())
        self.assertNoTemporaryFolder()

    def test_256_mib_script_streams_to_disk(self):
        self.start_logged_in()
        size = 256 * MIB
        whole = 'echo "$(stat -c %s "$0")" >> ' + self.marker + "\n"
        self.support.answer({"path": GET_KIV, "body": whole, "size": size})
        self.assertRedirect(self.install(), "/")
        self.assertEqual(self.marked(), f"{size}\n")
        self.assertNoTemporaryFolder()


class ConcurrentInstallTest(InstallTestCase):
    def install_in_thread(self, results, config):
        def post():
            try:
                results.append(self.install(config))
            except OSError as error:  # the daemon may end before it answers
                results.append(error)
        thread = threading.Thread(target=post)
        thread.start()
        return thread

    def test_two_installs_download_together_and_run_one_after_another(self):
        self.start_logged_in()
        log = os.path.join(self.tmp, "runs")
        script = (f'echo "start $0" >> {log}; sleep 1; test -f "$0" && echo "end $0" >> {log}\n')
        # The delay keeps both downloads waiting at the same time.
        self.support.answer({"path": GET_KIV, "body": script, "delay_ms": 700})
        results = []
        threads = [self.install_in_thread(results, name) for name in ("one", "two")]
        for thread in threads:
            thread.join(HANG_LIMIT)
        self.assertEqual([r.status for r in results], [302, 302])
        self.assertEqual(len(self.support.requests(GET_KIV)), 2)
        with open(log) as runs:
            lines = runs.read().splitlines()
        self.assertEqual([line.split()[0] for line in lines], ["start", "end", "start", "end"])
        self.assertEqual((lines[0].split()[1], lines[2].split()[1]), (lines[1].split()[1], lines[3].split()[1]))
        self.assertNotEqual(lines[0].split()[1], lines[2].split()[1])
        self.assertNoTemporaryFolder()

    def test_held_download_and_running_script_do_not_block_requests(self):
        self.start_logged_in()
        wait_for_gate, open_gate = self.gate()
        script = wait_for_gate + f"echo ran >> {self.marker}\n"
        # The download stops after its first piece until released.
        self.support.answer({"path": GET_KIV, "body": script, "size": 3000, "chunk": 100, "hold": "download"})
        results = []
        thread = self.install_in_thread(results, "slow")
        self.wait_line(self.out, "prepare install ")
        self.wait_until(lambda: self.support.requests(GET_KIV) != [])
        for phase in ("downloading", "script running"):
            if phase == "script running":
                self.support.release("download")
                self.wait_line(self.out, "run kiv install ")
            with self.subTest(phase):
                self.assertEqual(self.request("GET", "/login").status, 200)
                self.assertTrue(thread.is_alive())
        open_gate()
        thread.join(HANG_LIMIT)
        self.assertEqual([r.status for r in results], [302])
        self.assertEqual(self.marked(), "ran\n")
        self.assertNoTemporaryFolder()

    def test_interrupted_download_leaves_no_folder(self):
        process, out, _ = self.start_web()
        self.cookie = sign_cookie(self.COOKIE_SECRET, "username", "tech")
        self.support.answer({"path": GET_KIV, "body": f"echo ran >> {self.marker}\n", "size": 100000,
                             "chunk": 1000, "interval_ms": 100})
        thread = self.install_in_thread([], "slow")
        self.wait_until(lambda: os.listdir(self.tmpdir) != [])
        self.interrupt(process, out)
        thread.join(HANG_LIMIT)
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertIsNone(self.marked())


NAMESPACE_SKIP = namespaces_usable()


@unittest.skipIf(NAMESPACE_SKIP is not None, NAMESPACE_SKIP or "")
class NoIdentityTest(InstallTestCase):
    CLIENT = """
import http.client, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=120)
connection.request("POST", "/install", body="config=pkg", headers={
    "Content-Type": "application/x-www-form-urlencoded", "Cookie": "username=" + sys.argv[2]})
print(connection.getresponse().status)
"""

    def test_host_without_identity_refuses_before_downloading(self):
        # Only the loopback interface: no interface gives an identity.
        self.write_settings()
        process, out, _ = self.start(wrapper=["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'],
                                     env=self.environment(TMPDIR=self.tmpdir))
        self.out = out
        self.wait_line(out, f"listen {self.port}")
        cookie = sign_cookie(self.COOKIE_SECRET, "username", "tech")
        client = subprocess.run(["nsenter", f"--net=/proc/{process.pid}/ns/net", sys.executable, "-c", self.CLIENT,
                                 str(self.port), cookie], capture_output=True, text=True, timeout=HANG_LIMIT)
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertGreaterEqual(int(client.stdout), 500)
        self.wait_line(out, "no identity")
        self.assertNotIn("prepare install", out.text())
        self.assertEqual(self.support.requests(), [])
        self.assertNoTemporaryFolder()


if __name__ == "__main__":
    unittest.main()
