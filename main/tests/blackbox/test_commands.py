"""Commands of the built daemon: one at a time through one queue, and none left behind when it ends."""

import os
import resource
import shutil
import signal
import threading
import unittest

from daemon_fixture import HANG_LIMIT, WebDaemonTestCase, sign_cookie

GET_KIV = "/daemon/getKIV"


def timed_body(timeline, label, seconds):
    """Shell text that records its own run in `timeline` as "<label> <pid> begin|end <epoch seconds>" lines."""
    return (f'echo "{label} $$ begin $(date +%s.%N)" >> {timeline}; sleep {seconds}; '
            f'echo "{label} $$ end $(date +%s.%N)" >> {timeline}\n')


def alive(pid):
    """True while the process runs (a zombie waiting for its parent counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class CommandTestCase(WebDaemonTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.svc, "svc"))
        self.cookie = sign_cookie(self.COOKIE_SECRET, "username", "tech")

    def write_service_script(self, body):
        path = os.path.join(self.svc, "svc", ".init.sh")
        with open(path, "w") as script:
            script.write("#!/bin/bash\n" + body)
        os.chmod(path, 0o755)

    def in_thread(self, results, method, path, body=None):
        def call():
            try:
                results.append(self.request(method, path, body, cookie=self.cookie, timeout=HANG_LIMIT).status)
            except OSError as error:  # the daemon may end before it answers
                results.append(error)
        thread = threading.Thread(target=call)
        thread.start()
        self.addCleanup(thread.join, 60)
        return thread

    def read_lines(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as file:
            return file.read().splitlines()


class OneAtATimeTest(CommandTestCase):
    def test_restarts_install_and_one_shot_script_never_overlap(self):
        timeline = os.path.join(self.tmp, "timeline")
        self.write_service_script(timed_body(timeline, '"$1"', 0.4))
        self.support.answer({"path": GET_KIV, "body": timed_body(timeline, "install", 0.4)})
        self.start_web()
        results = []
        threads = [self.in_thread(results, "GET", "/restart?name=svc") for _ in range(3)]
        threads.append(self.in_thread(results, "POST", "/install", {"config": "pkg"}))
        script = self.drop_script("once.sh", timed_body(timeline, "once", 0.4))

        # A page that runs no command is answered while the others wait their turn.
        self.wait_until(lambda: self.read_lines(timeline) != [])
        self.assertEqual(self.request("GET", "/login").status, 200)
        self.assertLess(sum(line.split()[2] == "end" for line in self.read_lines(timeline)), 8)

        for thread in threads:
            thread.join(HANG_LIMIT)
        self.assertEqual(results, [302] * 4)
        self.wait_until(lambda: not os.path.exists(script))

        runs = {}
        order = []
        for line in self.read_lines(timeline):
            label, pid, what, when = line.split()
            if what == "begin":
                order.append(label)
            runs.setdefault((label, pid), {})[what] = float(when)
        self.assertEqual(sorted(order), sorted(["stop"] * 3 + ["start"] * 3 + ["install", "once"]))
        intervals = sorted((run["begin"], run["end"]) for run in runs.values())
        for (_, end), (begin, _) in zip(intervals, intervals[1:]):
            self.assertLessEqual(end, begin, f"two commands ran at once:\n{self.read_lines(timeline)}")
        # A restart's stop and start are one command: nothing comes between them.
        for at, label in enumerate(order):
            if label == "stop":
                self.assertEqual(order[at + 1], "start", order)


class EndingSignalTest(CommandTestCase):
    """A signal that ends the daemon ends the running command's whole process group first."""

    def script_body(self):
        # The script and a child of its own record their process ids, then
        # wait long; "after" is written only if the script outlives the daemon.
        return (f"echo $$ >> {self.pids}; sleep 60 & echo $! >> {self.pids}; "
                f"echo started >> {self.record}; wait; echo after >> {self.record}\n")

    def start_command(self, kind):
        if kind == "one-shot script":
            self.drop_script("long.sh", self.script_body())
        elif kind == "install script":
            self.support.answer({"path": GET_KIV, "body": self.script_body()})
            self.in_thread([], "POST", "/install", {"config": "pkg"})
        else:
            self.write_service_script(self.script_body())
            self.in_thread([], "GET", "/restart?name=svc")

    def test_signal_ends_the_running_command_and_removes_the_install_folder(self):
        cases = [(signal.SIGTERM, kind) for kind in ("one-shot script", "install script", "restart script")]
        cases += [(signal.SIGINT, kind) for kind in ("one-shot script", "install script")]
        # Closing the terminal that started the daemon sends SIGHUP; SIGQUIT is ctrl+\ (from a terminal).
        cases += [(signal.SIGHUP, kind) for kind in ("one-shot script", "install script")]
        cases += [(signal.SIGQUIT, "install script")]
        # SIGQUIT would leave a core file of the daemon behind.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))
        for number, kind in cases:
            with self.subTest(signal=number.name, command=kind):
                self.pids = os.path.join(self.tmp, f"pids-{number.name}-{kind[:3]}")
                self.record = os.path.join(self.tmp, f"record-{number.name}-{kind[:3]}")
                process, out, err = self.start_web()
                self.start_command(kind)
                self.wait_until(lambda: "started" in self.read_lines(self.record))
                pids = [int(pid) for pid in self.read_lines(self.pids)]
                self.assertEqual(len(pids), 2)

                process.send_signal(number)
                status = process.wait(HANG_LIMIT)
                out.join()
                # Everything the command started has ended with the daemon (or
                # very soon after, as the kernel delivers the kill), so nothing
                # can write "after" any more.
                self.wait_until(lambda: not any(alive(pid) for pid in pids))
                self.assertEqual(self.read_lines(self.record), ["started"])
                self.assertEqual(os.listdir(self.tmpdir), [])
                if number == signal.SIGINT:
                    self.assertEqual(status, 0)
                    self.assertIn("ctrl+c", out.text())
                else:
                    # Ended as that signal ends a process, with nothing logged.
                    self.assertEqual(status, -number)
                    self.assertNotIn("ctrl+c", out.text())
                self.assertNotIn("ERROR: AddressSanitizer", err.text())
                self.reset_monitor()

    def reset_monitor(self):
        """The killed one-shot script stays for the next start, with the record of
        its run cut short; the next case starts afresh."""
        run_once = os.path.join(self.monitor, "run_once")
        for name in os.listdir(run_once):
            path = os.path.join(run_once, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)


if __name__ == "__main__":
    unittest.main()
