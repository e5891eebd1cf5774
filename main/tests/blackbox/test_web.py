"""The built daemon's web server: the QR-code image and static files stay reachable."""

import http.client
import os
import unittest

from daemon_fixture import HANG_LIMIT, DaemonTestCase, expected_host_identity


class WebServerTest(DaemonTestCase):
    def get(self, path, timeout=HANG_LIMIT):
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

    def test_static_file_answers_while_a_script_runs(self):
        with open(os.path.join(self.static, "probe.txt"), "w") as probe:
            probe.write("static probe\n")
        process, out, _ = self.start()
        self.wait_for_listening(out)
        os.chmod(self.monitor, 0o700)
        wait_for_gate, open_gate = self.gate()
        script = self.drop_script("held.sh", wait_for_gate + "\n")
        self.wait_line(out, "run file " + script)
        # Answered while the script is held: a loop that waited for it would not answer.
        status, _, body = self.get("/static/probe.txt")
        self.assertEqual((status, body), (200, b"static probe\n"))
        self.assertTrue(os.path.exists(script), "the script was still running")
        open_gate()
        self.wait_until(lambda: not os.path.exists(script))
        self.interrupt(process, out)

    def wait_for_listening(self, out):
        # Our own daemon must say so: a daemon of a test running in parallel
        # may answer on a port that free_port() handed out twice.
        self.wait_line(out, "listen %d\n" % self.port)


if __name__ == "__main__":
    unittest.main()
