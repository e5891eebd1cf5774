"""The built daemon's web server: the QR-code image and static files stay reachable."""

import http.client
import os
import time
import unittest

from daemon_fixture import DaemonTestCase, expected_host_identity


class WebServerTest(DaemonTestCase):
    def get(self, path, timeout=5):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            connection.close()

    def test_qr_code_image_is_served_from_static(self):
        identity = expected_host_identity()
        if identity is None:
            self.skipTest("this host has no interface that gives an identity")
        process, out, _ = self.start()
        self.wait_line(out, "IDENTITY: " + identity)
        self.wait_for_listening(out)
        status, content_type, body = self.get(f"/static/{identity}.png")
        self.assertEqual((status, content_type), (200, "image/png"))
        with open(os.path.join(self.static, identity + ".png"), "rb") as image:
            self.assertEqual(body, image.read())
        self.interrupt(process, out)

    def test_static_file_answers_quickly_while_a_script_sleeps(self):
        with open(os.path.join(self.static, "probe.txt"), "w") as probe:
            probe.write("static probe\n")
        process, out, _ = self.start()
        self.wait_for_listening(out)
        os.chmod(self.monitor, 0o700)
        script = self.drop_script("sleeper.sh", "sleep 5\n")
        self.wait_line(out, "run file " + script, timeout=5)
        time.sleep(0.3)  # well inside the script's sleep
        # The best of three, so that one scheduling hiccup of a loaded test
        # machine is not taken for a loop held by the script.
        fastest = None
        for _ in range(3):
            begin = time.monotonic()
            status, _, body = self.get("/static/probe.txt")
            elapsed = time.monotonic() - begin
            self.assertEqual((status, body), (200, b"static probe\n"))
            fastest = elapsed if fastest is None else min(fastest, elapsed)
        self.assertLess(fastest, 0.1)
        self.assertTrue(os.path.exists(script), "the script was still running")
        self.interrupt(process, out)

    def wait_for_listening(self, out):
        # Our own daemon must say so: a daemon of a test running in parallel
        # may answer on a port that free_port() handed out twice.
        self.wait_line(out, "listen %d\n" % self.port)


if __name__ == "__main__":
    unittest.main()
