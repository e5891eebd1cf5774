"""Host identity and QR-code image, in network namespaces whose interfaces the test makes."""

import os
import shutil
import subprocess
import unittest

from daemon_fixture import DaemonTestCase, png_header, sha256_hex, zbar_decode


def namespaces_usable():
    if os.geteuid() != 0:
        return "needs root for unshare --net and ip tuntap"
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = subprocess.run(["unshare", "--net", "ip", "tuntap", "add", "dev", "probe0", "mode", "tap"],
                           capture_output=True)
    if probe.returncode != 0:
        return "cannot make a network namespace with a tap interface here: " + probe.stderr.decode().strip()
    return None


SKIP_REASON = namespaces_usable()


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class IdentityInNamespaceTest(DaemonTestCase):
    def start_in_namespace(self, interfaces):
        """Starts the daemon in a new network namespace holding lo and the given
        (name, MAC) tap interfaces, made in that order."""
        setup = ["ip link set lo up"]
        for name, mac in interfaces:
            setup.append(f"ip tuntap add dev {name} mode tap")
            setup.append(f"ip link set {name} address {mac}")
        script = " && ".join(setup) + ' && exec "$0" "$@"'
        return self.start(wrapper=["unshare", "--net", "sh", "-c", script])

    def test_first_interface_not_skipped_by_name_gives_the_identity(self):
        process, out, _ = self.start_in_namespace([
            ("docker0", "02:00:00:00:00:01"),
            ("br-1a2b", "02:00:00:00:00:02"),
            ("veth9f", "02:00:00:00:00:03"),
            ("local0", "02:00:00:00:00:04"),
            ("eth0", "02:AB:cd:00:00:05"),
            ("wlan0", "02:00:00:00:00:06"),
        ])
        identity = sha256_hex("02:ab:cd:00:00:05")
        self.wait_line(out, "IDENTITY: " + identity)
        image = os.path.join(self.static, identity + ".png")
        self.wait_line(out, "qrcode save to " + image + "\n")
        self.assertEqual(os.listdir(self.static), [identity + ".png"])
        self.assertEqual(png_header(image), (450, 450, 1, 0, 0))
        if shutil.which("zbarimg"):
            self.assertEqual(zbar_decode(image), identity)
        self.interrupt(process, out)

        # The same interfaces at the next start: the same identity, the image replaced.
        process, out, _ = self.start_in_namespace([("eth0", "02:ab:cd:00:00:05")])
        self.wait_line(out, "IDENTITY: " + identity)
        self.assertEqual(os.listdir(self.static), [identity + ".png"])
        self.interrupt(process, out)

    def test_host_with_only_skipped_interfaces_starts_without_identity(self):
        os.makedirs(os.path.join(self.monitor, "run_once"), mode=0o700)
        os.chmod(self.monitor, 0o700)
        script = self.drop_script("probe.sh", "true\n")
        process, out, _ = self.start_in_namespace([("docker0", "02:00:00:00:00:01"), ("veth0", "02:00:00:00:00:02"),
                                                   ("br-x", "02:00:00:00:00:03"), ("lo1", "02:00:00:00:00:04")])
        self.wait_line(out, "run file " + script)  # start-up went on to the pass loop
        self.assertNotIn("IDENTITY", out.text())
        self.assertNotIn("qrcode", out.text())
        self.assertEqual(os.listdir(self.static), [])
        self.interrupt(process, out)

    def test_missing_static_folder_is_created(self):
        shutil.rmtree(os.path.join(self.prog, "www", "app", "kiv_daemon", "static"))
        process, out, _ = self.start_in_namespace([("eth0", "02:00:00:00:00:00")])
        identity = sha256_hex("02:00:00:00:00:00")
        self.wait_line(out, "IDENTITY: " + identity)
        self.assertTrue(os.path.isfile(os.path.join(self.static, identity + ".png")))
        self.interrupt(process, out)


if __name__ == "__main__":
    unittest.main()
