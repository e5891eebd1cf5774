"""A technician's visit in a real browser (headless chromium): log in, restart, install, log out."""

import os
import shutil
import subprocess
import sys
import unittest

from browser_fixture import HERE, BrowserTestCase, By, WebDriverWait
from daemon_fixture import HANG_LIMIT, expected_host_identity, zbar_decode
from selenium.webdriver.support import expected_conditions


class PagesTest(BrowserTestCase):
    def test_technician_logs_in_restarts_installs_and_logs_out(self):
        identity = expected_host_identity()
        if identity is None:
            self.skipTest("this host has no interface that gives an identity")
        self.start_support_server()
        marker = os.path.join(self.tmp, "installed")
        # "$0" is the file bash was given: the downloaded script names itself.
        self.answer({"path": "/daemon/login", "body": '{"result": "ok"}'},
                    {"path": "/daemon/getKIV", "content_type": "text/x-sh", "body": f"echo \"$0\" > '{marker}'\n"})
        # Characters that the page must escape in HTML and the browser must
        # encode in the query for the right folder to be restarted.
        special = "cam & mic's <1>"
        plain_record = os.path.join(self.tmp, "record-plain")
        special_record = os.path.join(self.tmp, "record-special")
        self.add_service("alpha", plain_record)
        special_folder = self.add_service(special, special_record)
        process, out, _ = self.start_daemon()
        driver = self.open_browser()
        problems = []

        driver.get(self.base + "/")
        self.wait_for_path("/login")
        for field in ("username", "password"):
            label = driver.find_element(By.CSS_SELECTOR, f"label[for={field}]")
            self.assertTrue(label.is_displayed() and label.text, f"{field} has no visible label")
        problems += self.screenshots("login")

        self.log_in()
        self.wait_for_path("/")
        self.assertEqual(driver.find_element(By.ID, "identity").text, identity)
        qrcode = driver.find_element(By.ID, "qrcode")
        WebDriverWait(driver, 10).until(lambda d: d.execute_script("return arguments[0].complete", qrcode))
        self.assertEqual(driver.execute_script("return [arguments[0].naturalWidth, arguments[0].naturalHeight]", qrcode),
                         [450, 450])
        if shutil.which("zbarimg"):
            # The image as drawn on the page (scaled down) must still scan.
            shot = os.path.join(self.tmp, "qrcode-on-page.png")
            qrcode.screenshot(shot)
            self.assertEqual(zbar_decode(shot), identity)
        names = sorted(cell.text for cell in driver.find_elements(By.CSS_SELECTOR, "#services td.name"))
        self.assertEqual(names, sorted(["alpha", special]))
        self.assertEqual(driver.find_elements(By.ID, "no-services"), [])
        problems += self.screenshots("status")

        button = self.restart_button(special)
        button.click()
        WebDriverWait(driver, 20).until(expected_conditions.staleness_of(button))
        self.wait_for_path("/")
        # The redirect comes after the start run, so the record is complete here.
        with open(special_record) as record:
            self.assertEqual(record.read(), f"stop {special_folder}\nstart {special_folder}\n")
        self.assertFalse(os.path.exists(plain_record), "the other service was restarted too")

        config = driver.find_element(By.ID, "config")
        config.send_keys("pkg one+1")
        submit = driver.find_element(By.CSS_SELECTOR, "#install button[type=submit]")
        submit.click()
        WebDriverWait(driver, 20).until(expected_conditions.staleness_of(submit))
        self.wait_for_path("/")
        with open(marker) as ran:
            script = ran.read().strip()
        self.assertEqual(os.path.basename(script), "install.run")
        self.assertFalse(os.path.exists(os.path.dirname(script)), "the download folder is still there")
        downloads = self.support_requests("/daemon/getKIV")
        self.assertEqual([r["query"] for r in downloads], [f"identity={identity}&package=pkg%20one%2B1"])

        driver.find_element(By.LINK_TEXT, "Log out").click()
        self.wait_for_path("/login")
        driver.get(self.base + "/")
        self.wait_for_path("/login")

        self.assertEqual(problems, [])
        self.assertEqual(self.console_errors(), [])
        self.interrupt(process, out)

    def restart_button(self, name):
        for row in self.driver.find_elements(By.CSS_SELECTOR, "#services tbody tr"):
            if row.find_element(By.CSS_SELECTOR, "td.name").text == name:
                return row.find_element(By.CSS_SELECTOR, "button[type=submit]")
        self.fail(f"no row for {name!r}")

    def test_status_page_without_identity(self):
        # Only in a network namespace of its own does the host have nothing
        # but the loopback interface; the whole scene (support server,
        # daemon, browser) then runs in there.
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
            self.skipTest("needs root, unshare and ip to run the daemon where only the loopback interface exists")
        # /sys shows the interfaces of the namespace it was mounted in: mount it afresh.
        enter = ["unshare", "--net", "--mount", "sh", "-c", 'mount -t sysfs sysfs /sys && ip link set lo up && exec "$@"',
                 "sh"]
        probe = subprocess.run(enter + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private network namespace here: " + probe.stderr.decode(errors="replace").strip())
        env = dict(os.environ, KIV_NO_IDENTITY_INSIDE="1")
        inner = subprocess.run(enter + [sys.executable, "-m", "unittest", "-v", "no_identity_page"],
                               cwd=HERE, env=env, capture_output=True, text=True, timeout=4 * HANG_LIMIT)
        report = inner.stdout + inner.stderr
        self.assertEqual(inner.returncode, 0, report)
        self.assertNotIn("skipped", report)


if __name__ == "__main__":
    unittest.main()
