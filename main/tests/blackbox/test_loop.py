"""The pass loop of the built daemon: one-shot scripts, failing passes, refused folders."""

import ctypes
import os
import select
import shutil
import stat
import struct
import time
import unittest

from daemon_fixture import HANG_LIMIT, DaemonTestCase, free_port, record_time

_libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN = 0x20


class FolderOpens:
    """Counts through inotify how often a folder itself is opened: each pass
    opens "run_once" to look into it, even one that then refuses the folder."""

    def __init__(self, path):
        self.fd = _libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or _libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + path)
        self.count = 0

    def wait_for(self, count, timeout=HANG_LIMIT):
        deadline = time.monotonic() + timeout
        while self.count < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return False
            data = os.read(self.fd, 65536)
            offset = 0
            while offset < len(data):
                _, mask, _, name_length = struct.unpack_from("iIII", data, offset)
                if mask & IN_OPEN and name_length == 0:  # the folder, not a file in it
                    self.count += 1
                offset += 16 + name_length
        return True

    def close(self):
        os.close(self.fd)


class PassLoopTest(DaemonTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.monitor, "run_once"), mode=0o700)
        os.chmod(self.monitor, 0o700)

    def test_first_pass_runs_before_any_wait(self):
        script = self.drop_script("first.sh", "echo to-log\necho to-stderr >&2\n")
        process, out, err = self.start()
        # Listening is the last step before the pass loop: measured from there,
        # a wait before the first pass shows however slow the start-up was.
        listening = record_time(self.wait_line(out, f"listen {self.port}\n"))
        ran = record_time(self.wait_line(out, "run file " + script))
        self.assertLess((ran - listening).total_seconds(), 0.9)
        self.wait_line(err, "to-stderr")
        self.wait_until(lambda: not os.path.exists(script))
        with open(os.path.join(self.monitor, "log", "first.sh.log")) as log:
            self.assertEqual(log.read(), "to-log\n")
        self.interrupt(process, out)

    def test_scripts_inherit_the_configuration_folders(self):
        top = os.path.join(self.tmp, "top")
        os.makedirs(os.path.join(top, "config_site"))
        script = self.drop_script("env.sh", 'echo "$__CONFIG_DIR"\n')
        process, out, _ = self.start(env=self.environment(TOPDIR=top, __CONFIG_DIR=None))
        self.wait_line(out, "run file " + script)
        self.wait_until(lambda: not os.path.exists(script))
        with open(os.path.join(self.monitor, "log", "env.sh.log")) as log:
            self.assertEqual(log.read(), os.path.join(top, "config_site") + "\n")
        self.interrupt(process, out)

    def collect(self, out, needle, count):
        """The first `count` lines with needle, once that many have come."""
        def found():
            return [line for line in out.text().splitlines() if needle in line]
        self.wait_until(lambda: len(found()) >= count)
        return found()[:count]

    def assertOncePerPass(self, lines):
        """Lines a second or more apart; the closest pair not much further,
        so that one slow pass on a loaded machine does not count."""
        times = [record_time(line) for line in lines]
        gaps = [(later - earlier).total_seconds() for earlier, later in zip(times, times[1:])]
        for gap in gaps:
            self.assertGreaterEqual(gap, 0.95, gaps)
        self.assertLess(min(gaps), 2.5, gaps)

    def test_failing_pass_is_logged_once_a_second_and_the_loop_goes_on(self):
        process, out, _ = self.start()
        self.drop_and_wait(out, "probe.sh")
        run_once = os.path.join(self.monitor, "run_once")
        shutil.rmtree(run_once)  # with the daemon's lock file in it
        with open(run_once, "w"):
            pass  # a file where the folder was: every listing fails
        errors = self.collect(out, "ERR open " + run_once, 4)
        self.assertOncePerPass(errors)
        lines = out.text().splitlines()
        first = lines.index(errors[0])
        self.assertIn("Traceback", lines[first + 1])
        self.assertIsNone(process.poll())

        os.remove(run_once)
        os.mkdir(run_once, 0o700)
        self.drop_and_wait(out, "after.sh")
        self.interrupt(process, out)

    def test_refused_monitor_folder_is_logged_once_and_once_more_when_usable(self):
        process, out, _ = self.start()
        self.drop_and_wait(out, "probe.sh")
        run_once = os.path.join(self.monitor, "run_once")
        os.chmod(self.monitor, 0o777)
        script = self.drop_script("planted.sh", "echo planted\n")
        refusal = "ERR refusing to run scripts from " + self.monitor + ": writable by group or others"
        self.wait_line(out, refusal)
        passes = FolderOpens(run_once)
        self.addCleanup(passes.close)
        self.assertTrue(passes.wait_for(3), "no further passes came")
        self.assertTrue(os.path.exists(script))

        os.chmod(self.monitor, 0o700)
        self.wait_line(out, "running scripts from " + run_once + " again")
        self.wait_line(out, "run file " + script)
        self.drop_and_wait(out, "after.sh")
        text = out.text()
        self.assertEqual(text.count(refusal), 1, text)
        self.assertEqual(text.count("running scripts from"), 1, text)
        self.assertNotIn("Traceback", text)
        self.interrupt(process, out)

    def test_fifo_and_a_script_dropped_after_it_are_both_handled(self):
        process, out, _ = self.start()
        fifo = os.path.join(self.monitor, "run_once", "x.sh")
        os.mkfifo(fifo)
        script = self.drop_script("y.sh", "echo y\n")
        skipped = "ERR skipping " + fifo + ": not a regular file but a FIFO"
        self.wait_line(out, skipped)
        self.wait_line(out, "run file " + script)
        self.wait_until(lambda: not os.path.exists(script))
        # Two more scripts, each run by a later pass than the one before: the
        # pass that saw the FIFO has surely ended, and a later one seen it again.
        self.drop_and_wait(out, "later.sh")
        self.drop_and_wait(out, "last.sh")
        self.assertEqual(out.text().count(skipped), 1, out.text())
        self.assertNotIn("run file " + fifo, out.text())
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        with open(os.path.join(self.monitor, "log", "y.sh.log")) as log:
            self.assertEqual(log.read(), "y\n")
        # A new FIFO moved onto the name is news once, then silence again.
        os.mkfifo(fifo + ".new")
        os.rename(fifo + ".new", fifo)
        self.wait_until(lambda: out.text().count(skipped) == 2)
        self.drop_and_wait(out, "later.sh")
        self.drop_and_wait(out, "last.sh")
        self.assertEqual(out.text().count(skipped), 2, out.text())
        self.interrupt(process, out)

    def test_script_dropped_again_while_it_runs_runs_twice_in_all(self):
        wait, open_gate = self.gate()
        started = os.path.join(self.tmp, "started")
        process, out, _ = self.start()
        script = self.drop_script("job.sh", f"echo first\ntouch {started}\n" + wait + "\n")
        self.wait_line(out, "run file " + script)
        # bash opens the script by its name: until it has, a new version moved
        # in would run in the old one's place.
        self.wait_until(lambda: os.path.exists(started))
        # The new version comes as the README says: written beside, then moved in.
        part = os.path.join(self.monitor, "job.sh.part")
        with open(part, "w") as new_version:
            new_version.write("echo second\n")
        os.rename(part, script)
        open_gate()
        self.wait_line(out, "kept " + script)
        log_path = os.path.join(self.monitor, "log", "job.sh.log")
        self.wait_until(lambda: not os.path.exists(script))
        self.drop_and_wait(out, "later.sh")
        self.drop_and_wait(out, "last.sh")
        with open(log_path) as log:
            self.assertEqual(log.read(), "first\nsecond\n")
        self.assertEqual(out.text().count("run file " + script + "\n"), 2, out.text())
        self.interrupt(process, out)

    def test_script_runs_by_its_own_path_and_keeps_what_it_writes_beside_itself(self):
        run_once = os.path.join(self.monitor, "run_once")
        with open(os.path.join(run_once, "data.txt"), "w") as data:
            data.write("data beside\n")
        process, out, _ = self.start()
        self.drop_and_wait(out, "job.sh", 'echo "$0"\ncat "$(dirname "$0")/data.txt"\n'
                                          'cd "$(dirname "$0")" && echo written > result.txt\n')
        with open(os.path.join(self.monitor, "log", "job.sh.log")) as log:
            self.assertEqual(log.read(), os.path.join(run_once, "job.sh") + "\ndata beside\n")
        self.drop_and_wait(out, "later.sh")
        self.drop_and_wait(out, "last.sh")
        self.assertEqual(self.left_in(run_once), ["data.txt", "result.txt"])
        with open(os.path.join(run_once, "result.txt")) as result:
            self.assertEqual(result.read(), "written\n")
        self.assertNotIn("ERR", out.text())
        self.interrupt(process, out)

    def test_daemon_killed_during_a_script_never_runs_it_beside_what_is_left_of_that_run(self):
        script_ends, end_script = self.gate("script")
        child_ends, end_child = self.gate("child")
        runs = os.path.join(self.tmp, "runs")
        # The script starts a child that holds on, and holds on itself.
        content = (f"echo run >> {runs}\n"
                   f"( {child_ends} ) &\n"
                   f"{script_ends}\n")
        first, out, _ = self.start()
        script = self.drop_script("job.sh", content)
        self.wait_line(out, "run file " + script)
        self.wait_until(lambda: os.path.exists(runs))
        first.kill()
        first.wait(HANG_LIMIT)

        second, out, _ = self.start()
        waiting = "WRN not running " + script + " yet: processes of an earlier run of it are still alive"
        self.wait_line(out, waiting)
        other = self.drop_script("other.sh", "true\n")  # the others run meanwhile
        self.wait_line(out, "run file " + other)
        self.wait_until(lambda: not os.path.exists(other))
        end_script()  # the first run's bash ends; its child lives on
        passes = FolderOpens(os.path.join(self.monitor, "run_once"))
        self.addCleanup(passes.close)
        self.assertTrue(passes.wait_for(3), "no further passes came")
        with open(runs) as ran:
            self.assertEqual(ran.read(), "run\n")
        self.assertTrue(os.path.exists(script))

        end_child()  # nothing of the first run is left: the cut-short run runs again
        self.wait_until(lambda: not os.path.exists(script) and not os.path.exists(self.kept_runs()))
        with open(runs) as ran:
            self.assertEqual(ran.read(), "run\nrun\n")
        text = out.text()
        self.assertEqual(text.count(waiting), 1, text)
        self.assertEqual(text.count("run file " + script + "\n"), 1, text)
        self.assertEqual(self.left_in(os.path.join(self.monitor, "run_once")), [])
        self.interrupt(second, out)

    def test_second_daemon_on_the_same_folder_is_refused(self):
        first, out, _ = self.start()
        self.wait_line(out, f"listen {self.port}\n")
        status, second_out, second_err = self.run_to_end(env=self.environment(__WEB_PORT=str(free_port())))
        self.assertEqual(status, 1)
        about = [line for line in second_err.splitlines() if self.monitor in line]
        self.assertEqual(len(about), 1, second_err)
        self.assertIn(f"monitor folder {self.monitor} is in use by another daemon (pid {first.pid})", about[0])
        self.assertNotIn("listen", second_out)
        # The first daemon goes on alone: a script runs once.
        self.drop_and_wait(out, "once.sh", "echo once\n")
        with open(os.path.join(self.monitor, "log", "once.sh.log")) as log:
            self.assertEqual(log.read(), "once\n")
        self.interrupt(first, out)

    def drop_and_wait(self, out, name, content="true\n"):
        """Drops a script and waits until a pass has run and deleted it, and
        what the daemon kept of the run is gone too."""
        script = self.drop_script(name, content)
        self.wait_line(out, "run file " + script)
        self.wait_until(lambda: not os.path.exists(script) and not os.path.exists(self.kept_runs()))

    def kept_runs(self):
        return os.path.join(self.monitor, "run_once", ".kiv_daemon.runs")

    @staticmethod
    def left_in(run_once):
        """What is in run_once but the daemon's own lock file, which stays while it runs."""
        return sorted(name for name in os.listdir(run_once) if name != ".kiv_daemon.lock")


if __name__ == "__main__":
    unittest.main()
