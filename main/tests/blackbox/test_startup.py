"""Start-up of the built daemon: program directory, monitor folders, port, interrupt."""

import os
import shutil
import socket
import unittest

from daemon_fixture import DaemonTestCase, expected_host_identity, port_is_free


class StartUpTest(DaemonTestCase):
    def assert_started_in(self, out, directory):
        """The working directory is `directory`, and so is the base of the QR-code image."""
        line = self.wait_line(out, "run start, pwd=")
        self.assertTrue(line.rstrip("\n").endswith("run start, pwd=" + directory), line)
        identity = expected_host_identity()
        if identity is None:
            return  # the namespace tests cover the image for a host without one
        self.wait_line(out, "IDENTITY: " + identity)
        image = os.path.join(directory, "www", "app", "kiv_daemon", "static", identity + ".png")
        self.assertIn("qrcode save to " + image + "\n", out.text())
        self.assertTrue(os.path.isfile(image), image)

    def test_absolute_start_from_elsewhere_through_a_linked_folder(self):
        link = os.path.join(self.tmp, "link")
        os.symlink(self.prog, link)
        process, out, _ = self.start(argv0=os.path.join(link, "main"), cwd="/")
        self.assert_started_in(out, self.prog)
        self.interrupt(process, out)

    def test_relative_start(self):
        process, out, _ = self.start(argv0="prog/main", cwd=self.tmp)
        self.assert_started_in(out, self.prog)
        self.interrupt(process, out)

    def test_bare_name_start_found_on_path(self):
        env = self.environment(PATH=self.prog + os.pathsep + os.environ.get("PATH", ""))
        process, out, _ = self.start(argv0="main", cwd="/", env=env)
        self.assert_started_in(out, self.prog)
        self.interrupt(process, out)

    def test_monitor_folders_are_private_and_relative_to_the_program_directory(self):
        process, out, _ = self.start(env=self.environment(__MONITOR_DIR="mon/inner"), cwd="/")
        self.drop_probe_and_wait(out, os.path.join(self.prog, "mon", "inner"), logged_as="mon/inner")
        for folder in ("mon", "mon/inner", "mon/inner/run_once", "mon/inner/log"):
            self.assertEqual(self.mode(os.path.join(self.prog, folder)), 0o700, folder)
        self.interrupt(process, out)

    def drop_probe_and_wait(self, out, monitor, logged_as=None):
        """Drops a script once the daemon has made its folders and waits for its run."""
        run_once = monitor + "/run_once"
        self.wait_until(lambda: os.path.isdir(run_once))
        with open(run_once + "/probe.sh", "w") as script:
            script.write("echo probe\n")
        logged = (monitor if logged_as is None else logged_as) + "/run_once/probe.sh"
        self.wait_line(out, "run file " + logged)

    @unittest.skipUnless(os.geteuid() == 0, "needs root: an empty __MONITOR_DIR makes /run_once and /log")
    def test_empty_monitor_dir_means_the_root_folder(self):
        made = [folder for folder in ("/run_once", "/log") if not os.path.exists(folder)]
        self.addCleanup(lambda: [shutil.rmtree(folder, ignore_errors=True) for folder in made])
        lock = "/run_once/.kiv_daemon.lock"
        if not os.path.exists(lock):
            self.addCleanup(lambda: os.path.exists(lock) and os.remove(lock))
        process, out, _ = self.start(env=self.environment(__MONITOR_DIR=""))
        self.drop_probe_and_wait(out, "")
        self.assertTrue(os.path.isdir("/run_once") and os.path.isdir("/log"))
        self.interrupt(process, out)

    def test_default_port_is_8010(self):
        if not port_is_free(8010):
            self.skipTest("port 8010 is in use on this host")
        process, out, _ = self.start(env=self.environment(__WEB_PORT=None))
        self.drop_probe_and_wait(out, self.monitor)  # the first pass comes after run has returned
        socket.create_connection(("127.0.0.1", 8010), timeout=5).close()
        self.interrupt(process, out)

    def test_port_that_is_no_whole_number_ends_after_the_image(self):
        for value in ("abc", "80.5", ""):
            with self.subTest(value=value):
                status, out, err = self.run_to_end(env=self.environment(__WEB_PORT=value))
                self.assertEqual(status, 1)
                self.assertIn("Traceback", err)
                self.assertIn("__WEB_PORT", err)
                self.assertNotIn("run file", out)
                identity = expected_host_identity()
                if identity is not None:
                    self.assertIn("IDENTITY: " + identity, out)
                    self.assertTrue(os.path.isfile(os.path.join(self.static, identity + ".png")))
        self.assertTrue(os.path.isdir(os.path.join(self.monitor, "run_once")))

    def test_port_in_use_is_an_error(self):
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", self.port))
            holder.listen()
            status, _, err = self.run_to_end()
        self.assertEqual(status, 1)
        self.assertIn("Traceback", err)

    def test_interrupt_ends_with_status_0(self):
        process, out, err = self.start()
        self.wait_line(out, "run start")
        self.interrupt(process, out)
        self.assertEqual(err.text(), "")


if __name__ == "__main__":
    unittest.main()
