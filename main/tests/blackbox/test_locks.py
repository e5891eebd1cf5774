"""The daemon's locks against other local users and hosts without locks: the lock that
keeps the cookie secret whole, the lock of one daemon per monitor folder, and a daemon
that runs as a user of its own."""

import os
import signal
import stat
import subprocess
import unittest

from daemon_fixture import HANG_LIMIT, DaemonTestCase, WebDaemonTestCase, free_port

NOBODY = 65534  # a user and group that own nothing here; mapped in the Arm run's namespace too
PYTHON = "/usr/bin/python3"  # one that every user may run, for the processes of another user
AS_ROOT = os.geteuid() == 0
NEEDS_ROOT = "needs root to act as another user (nobody) and to give files to it"
WITHOUT_RECORD_LOCKS = [PYTHON, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "without_record_locks.py")]


def record_locks_refusable():
    """None when without_record_locks.py works here, else why not."""
    probe = subprocess.run(WITHOUT_RECORD_LOCKS + ["true"], capture_output=True, text=True)
    return None if probe.returncode == 0 else probe.stderr.strip()


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def give_to_nobody(*paths):
    for path in paths:
        os.chown(path, NOBODY, NOBODY)


# A process that takes locks on one file and holds them until its input ends:
# an flock and, for a file opened for writing, a record lock as well.
HOLD = """
import fcntl, os, sys
path, record = sys.argv[1], sys.argv[2] == "record"
fd = os.open(path, os.O_RDWR if record else os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
if record:
    fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


class LockHolder:
    def __init__(self, test, path, record=False, user=None):
        self.process = subprocess.Popen([PYTHON, "-c", HOLD, path, "record" if record else "flock"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=user)
        test.addCleanup(self.release)
        test.assertEqual(self.process.stdout.readline(), b"held\n")

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(HANG_LIMIT)
        self.process.stdout.close()


def try_open_as_nobody(path, flags):
    """The error of opening `path` as nobody, or None when it opened."""
    probe = subprocess.run([PYTHON, "-c", "import os, sys; os.open(sys.argv[1], int(sys.argv[2]), 0o600)",
                            path, str(flags)], preexec_fn=as_nobody, capture_output=True, text=True)
    return None if probe.returncode == 0 else probe.stderr.strip().splitlines()[-1]


class CookieSecretLockTest(WebDaemonTestCase):
    def setUp(self):
        super().setUp()
        self.secret_file = None  # the daemon keeps its own secret beside itself
        self.lock = os.path.join(self.prog, ".cookie_secret.lock")

    def test_program_folder_locked_by_another_user_holds_nothing_up(self):
        user = None
        if AS_ROOT:
            # Another user sees the program folder as deployments leave it (0755), and nothing more.
            os.chmod(self.tmp, 0o755)
            user = as_nobody
            self.assertIn("Permission denied", try_open_as_nobody(self.lock, os.O_RDONLY | os.O_CREAT))
        LockHolder(self, self.prog, user=user)
        process, out, _ = self.start_web()
        self.assertNotIn("waiting for", out.text())
        self.assertNotIn("WRN", out.text())
        self.assertEqual(stat.S_IMODE(os.stat(self.lock).st_mode), 0o600)
        if AS_ROOT:
            # Made by the daemon, the lock file is closed to others: they cannot hold it either.
            self.assertIn("Permission denied", try_open_as_nobody(self.lock, os.O_RDONLY))
        self.interrupt(process, out)

    def test_lock_held_too_long_is_given_up_and_sigterm_ends_a_waiting_start(self):
        # Only the daemon's own user (another daemon of it, hanging) can hold the lock.
        open(self.lock, "w").close()
        os.chmod(self.lock, 0o600)
        holder = LockHolder(self, self.lock)
        self.write_settings()
        waiting = "waiting for " + self.lock + ", held by another process"
        given_up = f"WRN can not lock {self.lock} (held by another process for 5 seconds)"

        # SIGTERM in the wait ends the start there and then, not once the wait is up.
        process, out, _ = self.start(env=self.environment(TMPDIR=self.tmpdir))
        self.wait_line(out, waiting)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(HANG_LIMIT), -signal.SIGTERM)
        out.join()
        self.assertNotIn(given_up, out.text())
        self.assertNotIn("listen", out.text())

        process, out, _ = self.start(env=self.environment(TMPDIR=self.tmpdir))
        self.wait_line(out, waiting)
        self.wait_line(out, given_up)
        self.wait_line(out, f"listen {self.port}")
        holder.release()
        self.interrupt(process, out)


@unittest.skipUnless(AS_ROOT, NEEDS_ROOT)
class MonitorFolderOfAnotherUserTest(WebDaemonTestCase):
    def test_planted_lock_leaves_the_pages_serving_and_the_scripts_refused(self):
        os.chmod(self.tmp, 0o755)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        plants = {
            "links": lambda path: os.symlink(elsewhere, path),
            "FIFOs": os.mkfifo,
            "held locks": lambda path: (open(path, "w").close(), give_to_nobody(path),
                                        LockHolder(self, path, record=True, user=as_nobody)),
        }
        for number, (case, plant) in enumerate(plants.items()):
            with self.subTest(case):
                # Made by another user before the daemon's first start, as /tmp/.kiv_daemon can be.
                self.monitor = os.path.join(self.tmp, f"planted-{number}")
                run_once = os.path.join(self.monitor, "run_once")
                for folder in (self.monitor, run_once, os.path.join(self.monitor, "log")):
                    os.mkdir(folder, 0o755)
                    give_to_nobody(folder)
                plant(os.path.join(self.monitor, ".daemon.lock"))
                plant(os.path.join(run_once, ".kiv_daemon.lock"))
                script = self.drop_script("planted.sh", f"touch {elsewhere}\n")
                self.port = free_port()
                process, out, _ = self.start_web()
                self.wait_line(out, f"ERR refusing to run scripts from {run_once}: owned by uid {NOBODY}")
                self.assertEqual(self.request("GET", "/login").status, 200)
                self.assertNotIn("run file", out.text())
                self.assertTrue(os.path.exists(script))
                self.assertFalse(os.path.exists(elsewhere))
                self.interrupt(process, out)


class FolderTrustedAfterStartTest(DaemonTestCase):
    def test_two_daemons_on_it_serve_and_the_first_pass_that_trusts_it_takes_it(self):
        for name in ("run_once", "log"):
            os.makedirs(os.path.join(self.monitor, name), 0o700)
        os.chmod(self.monitor, 0o777)
        refused = "ERR refusing to run scripts from " + self.monitor + ": writable by group or others"
        daemons = []
        for _ in range(2):
            self.port = free_port()
            process, out, _ = self.start()
            self.wait_line(out, refused)
            daemons.append((process, out))
        os.chmod(self.monitor, 0o700)
        in_use = "ERR refusing to run scripts from " + os.path.join(self.monitor, "run_once") + ": monitor folder " + \
            self.monitor + " is in use by another daemon (pid "
        self.wait_until(lambda: any(in_use in out.text() for _, out in daemons))
        (winner, winner_out), (loser, loser_out) = daemons if in_use in daemons[1][1].text() else daemons[::-1]
        self.assertIn(in_use + f"{winner.pid})", loser_out.text())
        script = self.drop_script("once.sh", "echo once\n")
        self.wait_line(winner_out, "run file " + script)
        self.wait_until(lambda: not os.path.exists(script))
        # The loser keeps refusing, once: its passes go on meanwhile.
        self.drop_script("later.sh", "true\n")
        self.wait_line(winner_out, "run file " + os.path.join(self.monitor, "run_once", "later.sh"))
        with open(os.path.join(self.monitor, "log", "once.sh.log")) as log:
            self.assertEqual(log.read(), "once\n")
        self.assertNotIn("run file", loser_out.text())
        self.assertEqual(loser_out.text().count(in_use), 1)
        for process, out in daemons:
            self.interrupt(process, out)


@unittest.skipUnless(AS_ROOT, NEEDS_ROOT)
class UnprivilegedDaemonTest(WebDaemonTestCase):
    def test_root_owned_monitor_folder_with_run_once_and_log_of_the_daemons_user(self):
        self.secret_file = None
        os.chmod(self.tmp, 0o755)
        for folder, _, files in os.walk(self.prog):
            give_to_nobody(folder, *(os.path.join(folder, name) for name in files))
        give_to_nobody(self.tmpdir)
        os.mkdir(self.monitor, 0o755)  # root's, and trusted: nobody else may write it
        for name in ("run_once", "log"):
            os.mkdir(os.path.join(self.monitor, name), 0o700)
            give_to_nobody(os.path.join(self.monitor, name))
        self.start_web(wrapper=["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"])
        script = self.drop_script("job.sh", "echo ran as $(id -u)\n")
        self.wait_line(self.out, "run file " + script)
        self.wait_until(lambda: not os.path.exists(script))
        with open(os.path.join(self.monitor, "log", "job.sh.log")) as log:
            self.assertEqual(log.read(), f"ran as {NOBODY}\n")
        lock = os.lstat(os.path.join(self.monitor, "run_once", ".kiv_daemon.lock"))
        self.assertEqual((lock.st_uid, stat.S_IMODE(lock.st_mode)), (NOBODY, 0o600))
        self.assertNotIn("WRN", self.out.text())
        self.interrupt(self.processes[-1], self.out)


class HostWithoutRecordLocksTest(WebDaemonTestCase):
    def test_one_warning_for_each_lock_and_the_daemon_goes_on(self):
        cannot = record_locks_refusable()
        if cannot:
            self.skipTest("locks cannot be refused here: " + cannot)
        self.secret_file = None
        process, out, _ = self.start_web(wrapper=WITHOUT_RECORD_LOCKS)
        script = self.drop_script("job.sh", "echo ran\n")
        self.wait_line(out, "run file " + script)
        self.wait_until(lambda: not os.path.exists(script))
        text = out.text()
        for lock in (os.path.join(self.prog, ".cookie_secret.lock"),
                     os.path.join(self.monitor, "run_once", ".kiv_daemon.lock")):
            self.assertEqual(text.count(f"WRN can not lock {lock} (No locks available)"), 1, text)
        self.interrupt(process, out)


if __name__ == "__main__":
    unittest.main()
