"""The status page of a host without identity, in a browser.

Runs only inside a network namespace that has the loopback interface alone
(test_browser.py starts it that way), where no interface gives an identity.
"""

import http.client
import os
import unittest

from browser_fixture import BrowserTestCase, By
from daemon_fixture import HANG_LIMIT, expected_host_identity


@unittest.skipUnless(os.environ.get("KIV_NO_IDENTITY_INSIDE"), "started by test_browser in a network namespace")
class NoIdentityPage(BrowserTestCase):
    def test_page_says_so_and_install_is_refused(self):
        self.assertIsNone(expected_host_identity(), "an interface here still gives an identity")
        self.start_support_server()
        marker = os.path.join(self.tmp, "installed")
        self.answer({"path": "/daemon/login", "body": "{}"},
                    {"path": "/daemon/getKIV", "body": f"touch '{marker}'\n"})
        process, out, _ = self.start_daemon()
        self.assertNotIn("IDENTITY: ", out.text())
        driver = self.open_browser()

        driver.get(self.base + "/")
        self.wait_for_path("/login")
        self.log_in()
        self.wait_for_path("/")
        notice = driver.find_element(By.ID, "no-identity")
        self.assertTrue(notice.is_displayed() and "no identity" in notice.text, notice.text)
        self.assertEqual(driver.find_elements(By.ID, "qrcode"), [])
        self.assertEqual(driver.find_elements(By.ID, "identity"), [])
        broken = driver.execute_script(
            "return [...document.images].filter(i => !i.complete || i.naturalWidth === 0).map(i => i.src)")
        self.assertEqual(broken, [])
        self.assertFalse(driver.find_element(By.ID, "config").is_enabled(), "the install form is offered")
        self.assertEqual(driver.find_element(By.ID, "no-services").text, "No services are installed.")
        self.assertEqual(self.screenshots("status-no-identity"), [])
        self.assertEqual(self.console_errors(), [])

        # The form is disabled; a hand-made POST with the same login is refused too.
        cookie = driver.get_cookie("username")["value"]
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG_LIMIT)
        connection.request("POST", "/install", body="config=pkg",
                           headers={"Cookie": f"username={cookie}",
                                    "Content-Type": "application/x-www-form-urlencoded"})
        status = connection.getresponse().status
        connection.close()
        self.assertGreaterEqual(status, 400)
        self.wait_line(out, "no identity")
        self.assertEqual(self.support_requests("/daemon/getKIV"), [])
        self.assertFalse(os.path.exists(marker))
        self.interrupt(process, out)


if __name__ == "__main__":
    unittest.main()
