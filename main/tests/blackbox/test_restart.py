"""Restart of an installed service by the built daemon: its .init.sh runs with stop, then start."""

import os
import threading
import unittest
import urllib.parse

from daemon_fixture import HANG_LIMIT, WebDaemonTestCase, sign_cookie


class RestartTest(WebDaemonTestCase):
    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.tmp, "record")
        self.trap = os.path.join(self.tmp, "trap")
        os.makedirs(self.svc)
        # Scripts that must never run: in the daemon's own folder, the service
        # folder itself and the folder above it.
        for folder in (self.prog, self.svc, self.tmp):
            self.write_init(folder, f'echo "$1 $(pwd -P)" >> {self.trap}\n')

    def write_init(self, folder, body, mode=0o755):
        path = os.path.join(folder, ".init.sh")
        with open(path, "w") as script:
            script.write("#!/bin/sh\n" + body)
        os.chmod(path, mode)

    def make_service(self, name, body=None, mode=0o755):
        folder = os.path.join(self.svc, name)
        os.makedirs(folder)
        if body is not False:
            self.write_init(folder, body or f'echo "$1 $(pwd -P)" >> {self.record}\n', mode)
        return folder

    def start_logged_in(self):
        self.start_web()
        self.cookie = sign_cookie(self.COOKIE_SECRET, "username", "tech")

    def restart(self, name, cookie=True):
        query = "" if name is None else "?" + urllib.parse.urlencode({"name": name})
        return self.request("GET", "/restart" + query, cookie=self.cookie if cookie else None)

    def read(self, path):
        if not os.path.exists(path):
            return ""
        with open(path) as file:
            return file.read()

    def assertNothingRan(self):
        self.assertEqual((self.read(self.record), self.read(self.trap)), ("", ""))

    def test_login_and_name_rules(self):
        self.make_service("svc1")
        outside = os.path.join(self.tmp, "x")
        os.makedirs(os.path.join(self.svc, "a", "b"))
        os.makedirs(outside)
        self.write_init(outside, f'echo "$1 $(pwd -P)" >> {self.record}\n')
        self.write_init(os.path.join(self.svc, "a", "b"), f'echo "$1 $(pwd -P)" >> {self.record}\n')
        with open(os.path.join(self.svc, "plain"), "w") as plain:
            plain.write("not a service\n")
        self.start_logged_in()
        self.assertRedirect(self.restart("svc1", cookie=False), "/login")
        self.assertEqual(self.restart(None).status, 404)
        self.wait_line(self.out, "no name specified")
        for name in ("missing", "", ".", "..", "a/b", "../x", "plain", "svc1/", "/svc1", " "):
            with self.subTest(name=name):
                self.assertEqual(self.restart(name).status, 404)
                self.wait_line(self.out, f"kiv dir {self.svc}/{name.strip()} not exit\n")
        self.assertNothingRan()
        self.assertNotIn("[CMD]", self.out.text())
        self.assertNotIn("restart kiv", self.out.text())

    def test_names_with_shell_syntax_run_as_one_word(self):
        names = ["x; touch pwned", "a b  c", "it's \"quoted\"", "$(touch pwned)", "`touch pwned`", "$HOME",
                 "-n", "linked"]
        target = os.path.join(self.tmp, "target")
        for name in names[:-1]:
            self.make_service(name)
        os.makedirs(target)
        self.write_init(target, f'echo "$1 $(pwd -P)" >> {self.record}\n')
        os.symlink(target, os.path.join(self.svc, "linked"))
        self.start_logged_in()
        for name in names:
            with self.subTest(name=name):
                self.assertRedirect(self.restart(name), "/")
                folder = os.path.join(self.svc, name)
                where = os.path.realpath(folder)
                self.assertEqual(self.read(self.record), f"stop {where}\nstart {where}\n")
                os.remove(self.record)
                line = self.wait_line(self.out, f"restart kiv {name}, dir={folder}\n")
                lines = self.out.text().splitlines(keepends=True)
                self.assertIn("[CMD]: ", lines[lines.index(line) + 1])
        pwned = [os.path.join(d, f) for d, _, files in os.walk(self.tmp) for f in files if f == "pwned"]
        self.assertEqual(pwned, [])
        self.assertEqual(self.read(self.trap), "")

    def test_failing_or_missing_control_scripts(self):
        self.make_service("stop-fails", f'echo "$1" >> {self.record}; [ "$1" = start ]\n')
        self.make_service("no-script", body=False)
        self.make_service("not-executable", mode=0o644)
        self.start_logged_in()
        with self.subTest("stop fails"):
            self.assertRedirect(self.restart("stop-fails"), "/")
            self.assertEqual(self.read(self.record), "stop\nstart\n")
            os.remove(self.record)
        for name in ("no-script", "not-executable"):
            with self.subTest(name):
                self.assertRedirect(self.restart(name), "/")
                self.assertNothingRan()

    def test_a_slow_script_does_not_hold_other_requests(self):
        wait_for_gate, open_gate = self.gate()
        self.make_service("slow", wait_for_gate + f'echo "$1" >> {self.record}\n')
        self.start_logged_in()
        results = []
        thread = threading.Thread(target=lambda: results.append(self.restart("slow")))
        thread.start()
        self.wait_line(self.out, "[CMD]: ")
        # Answered while the script is held at its gate.
        self.assertEqual(self.request("GET", "/login").status, 200)
        self.assertTrue(thread.is_alive())
        open_gate()
        thread.join(HANG_LIMIT)
        self.assertEqual([r.status for r in results], [302])
        self.assertEqual(self.read(self.record), "stop\nstart\n")


if __name__ == "__main__":
    unittest.main()
