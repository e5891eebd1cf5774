"""The pass loop of the built daemon: one-shot scripts, failing passes, refused folders."""

import os
import unittest

from daemon_fixture import DaemonTestCase, record_time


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
        os.rmdir(run_once)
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

    def test_untrusted_run_once_folder_is_refused_once_per_pass(self):
        process, out, _ = self.start()
        self.drop_and_wait(out, "probe.sh")
        run_once = os.path.join(self.monitor, "run_once")
        os.chmod(run_once, 0o777)
        script = self.drop_script("planted.sh", "echo planted\n")
        refusals = self.collect(out, "ERR refusing to run scripts from " + run_once, 3)
        self.assertOncePerPass(refusals)
        self.assertNotIn("Traceback", out.text())
        self.assertNotIn("run file " + script, out.text())
        self.assertTrue(os.path.exists(script))

        os.chmod(run_once, 0o700)
        self.wait_line(out, "run file " + script)
        self.interrupt(process, out)

    def drop_and_wait(self, out, name):
        """Drops a script and waits until a pass has run and deleted it."""
        script = self.drop_script(name, "true\n")
        self.wait_line(out, "run file " + script)
        self.wait_until(lambda: not os.path.exists(script))


if __name__ == "__main__":
    unittest.main()
