"""What the built daemon says at its first start when the deployer got something wrong."""

import os
import socket

from daemon_fixture import WebDaemonTestCase


class FirstStartTest(WebDaemonTestCase):
    def test_unusable_ca_file_is_named_at_start(self):
        folder = os.path.join(self.tmp, "a-folder.pem")
        os.makedirs(folder)
        cases = {
            "missing": (os.path.join(self.tmp, "missing.pem"), "No such file or directory"),
            "a folder": (folder, "not a regular file"),
        }
        for case, (path, reason) in cases.items():
            with self.subTest(case):
                process, out, _ = self.start_web(ca=path)
                line = self.wait_line(out, f"ERR support_ca_file {path} can not be used: {reason}")
                self.assertEqual(out.text().count("support_ca_file"), 1)
                self.assertIn("logins will fail", line)
                self.interrupt(process, out)

    def test_port_in_use_is_named(self):
        with socket.socket(socket.AF_INET6) as holder:
            holder.bind(("::", 0))
            holder.listen()
            port = holder.getsockname()[1]
            self.port = port
            self.write_settings()
            status, out, err = self.run_to_end(env=self.environment(TMPDIR=self.tmpdir))
        self.assertEqual(status, 1, out + err)
        self.assertIn(f"can not listen on port {port}: Address already in use", err)
