"""The command line of the built daemon: statuses, streams and exact texts."""

import os
import unittest

from daemon_fixture import USAGE_SECTION, USAGE_TEXT, DaemonTestCase


class CommandLineTest(DaemonTestCase):
    def test_help_prints_the_usage_text_and_ends_with_status_0(self):
        for args in (["-h"], ["--help"], ["foo", "-h"], ["--version", "--help"]):
            with self.subTest(args=args):
                status, out, err = self.run_to_end(args)
                self.assertEqual((status, out, err), (0, USAGE_TEXT, ""))
        self.assertFalse(os.path.exists(self.monitor), "help must end before anything is made")

    def test_rejected_command_lines_print_the_usage_section_on_stderr(self):
        cases = [
            (["foo"], None),
            (["--bogus"], None),
            (["--version", "--version"], None),
            (["--version=3"], "--version must not have an argument\n"),
        ]
        for args, error_line in cases:
            with self.subTest(args=args):
                status, out, err = self.run_to_end(args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertTrue(err.endswith(USAGE_SECTION), err)
                if error_line is not None:
                    self.assertEqual(err, error_line + USAGE_SECTION)
                self.assertLessEqual(err.count("\n"), 3, err)
        self.assertFalse(os.path.exists(self.monitor))

    def test_version_starts_the_daemon_like_an_empty_command_line(self):
        for args in ([], ["--version"], ["--ver"]):
            with self.subTest(args=args):
                process, out, err = self.start(args)
                self.wait_line(out, "run start, pwd=")
                self.assertTrue(out.text().startswith("["), "nothing is printed before the log")
                self.interrupt(process, out)
                self.assertNotIn("Traceback", err.text())

    def test_error_during_start_up_reports_a_trace_and_status_1(self):
        status, out, err = self.run_to_end(env=self.environment(__LOG_LEVEL="NO_SUCH_LEVEL"))
        self.assertEqual(status, 1)
        self.assertIn("Traceback", err)
        self.assertIn("NO_SUCH_LEVEL", err)


if __name__ == "__main__":
    unittest.main()
