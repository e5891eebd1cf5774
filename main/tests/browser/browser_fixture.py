"""A daemon with its pages, a fake support server and a headless chromium, for browser tests.

KIV_MAIN names the built daemon; screenshots go to KIV_SCREENSHOTS (a temporary
folder when it is unset). The templates are taken from the source tree, so a
change to them is tested without a rebuild.
"""

import base64
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import ssl
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "main", "tests", "blackbox"))

from daemon_fixture import HANG_LIMIT, DaemonTestCase  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

FAKE_SUPPORT_SERVER = os.path.join(SOURCE, "main", "support", "tests", "fake_support_server.py")
TEMPLATES = os.path.join(SOURCE, "www", "app", "kiv_daemon", "templates")

# (name, width, height, mobile): a phone in portrait and a common laptop screen.
VIEWPORTS = [("phone", 390, 844, True), ("desktop", 1366, 900, False)]

CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1366,900",
]


def screenshot_folder():
    folder = os.environ.get("KIV_SCREENSHOTS") or os.path.join(tempfile.gettempdir(), "kiv_daemon_screenshots")
    os.makedirs(folder, exist_ok=True)
    return folder


class BrowserTestCase(DaemonTestCase):
    """The daemon set up as a technician meets it: support server, services, pages."""

    def setUp(self):
        super().setUp()
        for name in os.listdir(TEMPLATES):
            shutil.copy(os.path.join(TEMPLATES, name), os.path.join(self.prog, "www", "app", "kiv_daemon", "templates"))
        self.svc = os.path.join(self.tmp, "svc")
        os.makedirs(self.svc)
        self.support = None
        self.driver = None

    # --- fake support server -------------------------------------------------

    def start_support_server(self):
        # Its keys go into the test's folder, removed even when the server is killed.
        process = subprocess.Popen([sys.executable, FAKE_SUPPORT_SERVER], stdout=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=self.tmp))
        self.processes.append(process)
        self.addCleanup(process.stdout.close)
        self.support = json.loads(process.stdout.readline())
        self.support_tls = ssl.create_default_context(cafile=self.support["ca"])
        with open(os.path.join(self.prog, "kiv_daemon.yaml"), "w") as settings:
            settings.write(f"support_server: {self.support['url']}\nsupport_ca_file: {self.support['ca']}\n")

    def support_call(self, path, answers=None):
        data = None if answers is None else json.dumps(answers).encode()
        request = urllib.request.Request(self.support["url"] + path, data=data, method="GET" if data is None else "POST")
        with urllib.request.urlopen(request, context=self.support_tls, timeout=HANG_LIMIT) as answer:
            return json.loads(answer.read()) if data is None else None

    def answer(self, *answers):
        self.support_call("/_control", list(answers))

    def support_requests(self, path):
        return [r for r in self.support_call("/_requests") if r["path"] == path]

    # --- services and daemon -------------------------------------------------

    def add_service(self, name, record):
        """A service folder whose control script appends its argument and working folder to record."""
        folder = os.path.join(self.svc, name)
        os.makedirs(folder)
        script = os.path.join(folder, ".init.sh")
        with open(script, "w") as init:
            init.write(f"#!/bin/sh\necho \"$1 $(pwd)\" >> '{record}'\n")
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        return folder

    def start_daemon(self):
        process, out, err = self.start()
        self.wait_line(out, "listen " + str(self.port))
        self.base = f"http://127.0.0.1:{self.port}"
        return process, out, err

    # --- browser ------------------------------------------------------------

    def open_browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        profile = tempfile.mkdtemp(prefix="profile.", dir=self.tmp)
        options.add_argument("--user-data-dir=" + profile)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(HANG_LIMIT)
        self.addCleanup(self.driver.quit)
        return self.driver

    def wait_for_path(self, path, timeout=HANG_LIMIT):
        """Waits until the browser shows the page at path and it has loaded."""
        target = self.base + path
        WebDriverWait(self.driver, timeout).until(
            lambda d: d.current_url.split("?")[0] == target
            and d.execute_script("return document.readyState") == "complete",
            f"the browser did not arrive at {path}")

    def set_viewport(self, width, height, mobile):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    def layout_problems(self):
        """What makes the page hard to use at this width: sideways scrolling, cut-off boxes."""
        return self.driver.execute_script("""
            const problems = [];
            const width = document.documentElement.clientWidth;
            if (document.documentElement.scrollWidth > width)
                problems.push('page scrolls sideways: ' + document.documentElement.scrollWidth + ' > ' + width);
            for (const el of document.querySelectorAll('body *')) {
                const box = el.getBoundingClientRect();
                if (box.width && (box.left < -0.5 || box.right > width + 0.5))
                    problems.push((el.id || el.tagName) + ' reaches ' + box.left + '..' + box.right);
            }
            for (const el of document.querySelectorAll('input, button, a')) {
                if (el.type === 'hidden') continue;
                const box = el.getBoundingClientRect();
                if (box.height < 24) problems.push((el.id || el.textContent.trim()) + ' is only ' + box.height + ' px high');
            }
            return problems;""")

    def screenshots(self, page):
        """Full-page screenshots at each viewport; returns the layout problems found."""
        folder = screenshot_folder()
        problems = []
        for name, width, height, mobile in VIEWPORTS:
            self.set_viewport(width, height, mobile)
            problems += [f"{page} at {name}: {p}" for p in self.layout_problems()]
            content = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
            shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": max(height, content["height"]), "scale": 1}})
            with open(os.path.join(folder, f"{page}-{name}.png"), "wb") as image:
                image.write(base64.b64decode(shot["data"]))
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        return problems

    def console_errors(self):
        """The page errors the browser logged so far: failed loads, script errors."""
        return [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]

    def log_in(self, user="tech", password="s3cret"):
        self.driver.find_element(By.ID, "username").send_keys(user)
        self.driver.find_element(By.ID, "password").send_keys(password)
        self.driver.find_element(By.CSS_SELECTOR, "#login button[type=submit]").click()
