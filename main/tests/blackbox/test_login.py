"""Status page, login and logout of the built daemon over HTTP, against a fake support server."""

import base64
import email.utils
import html
import json
import os
import re
import time
import unittest

from daemon_fixture import FakeSupportServer, WebDaemonTestCase, sign_cookie

SERVICE_ROW = re.compile(r'<td class="name">(.*?)</td>\s*<td class="dir">(.*?)</td>', re.S)


def cookie_attributes(line):
    """(value, {attribute name in lower case: value}) of one Set-Cookie line."""
    pieces = [piece.strip() for piece in line.split(";")]
    value = pieces[0].partition("=")[2]
    attributes = {}
    for piece in pieces[1:]:
        name, _, attribute = piece.partition("=")
        attributes[name.lower()] = attribute
    return value, attributes


def cookie_user(value):
    """The user name inside a signed cookie value."""
    return base64.b64decode(value.split("|")[2]).decode()


class LoginCheckTest(WebDaemonTestCase):
    def test_status_page_needs_a_valid_signed_cookie(self):
        self.start_web()
        now = time.time()
        signed = sign_cookie(self.COOKIE_SECRET, "username", "tech")
        refused = {
            "no cookie": None,
            "not signed": "tech",
            "other secret": sign_cookie("another-secret", "username", "tech"),
            "signed for another cookie name": sign_cookie(self.COOKIE_SECRET, "user", "tech"),
            "signed empty value": sign_cookie(self.COOKIE_SECRET, "username", ""),
            "older than 31 days": sign_cookie(self.COOKIE_SECRET, "username", "tech", now - 32 * 86400),
            "signature altered": signed[:-1] + ("1" if signed.endswith("0") else "0"),
        }
        for case, cookie in refused.items():
            with self.subTest(case):
                self.assertRedirect(self.request("GET", "/", cookie=cookie), "/login")
        # The browser enforces the day of the login; the daemon accepts up to 31 days.
        month_old = sign_cookie(self.COOKIE_SECRET, "username", "tech", now - 30 * 86400)
        self.assertEqual(self.request("GET", "/", cookie=month_old).status, 200)
        # Signed before the host's clock was stepped back: still a login.
        future = sign_cookie(self.COOKIE_SECRET, "username", "tech", now + 10 * 86400)
        self.assertEqual(self.request("GET", "/", cookie=future).status, 200)
        self.assertEqual(self.support.requests(), [])

    def test_logout_writes_the_empty_cookie_that_logs_out(self):
        self.start_web()
        cookie = self.login()
        self.assertEqual(self.request("GET", "/", cookie=cookie).status, 200)
        # The login page shows also to a browser that is logged in.
        page = self.request("GET", "/login", cookie=cookie)
        self.assertEqual(page.status, 200)
        self.assertIn(b'name="username"', page.body)
        for cookie_sent in (cookie, None):
            with self.subTest(cookie=cookie_sent is not None):
                response = self.request("GET", "/logout", cookie=cookie_sent)
                self.assertRedirect(response, "/login")
                value, attributes = cookie_attributes(response.header("Set-Cookie"))
                self.assertEqual(cookie_user(value), "")
                self.assertEqual(attributes.get("path"), "/")
                expires = email.utils.parsedate_to_datetime(attributes["expires"]).timestamp()
                self.assertAlmostEqual(expires - time.time(), 30 * 86400, delta=120)
                self.assertRedirect(self.request("GET", "/", cookie=value), "/login")


class LoginFormTest(WebDaemonTestCase):
    def test_incomplete_forms_are_sent_back_without_asking(self):
        self.start_web()
        self.accept_logins()
        forms = {
            "username absent": {"password": "pw"},
            "password absent": {"username": "tech"},
            "username empty": {"username": "", "password": "pw"},
            "username blank": {"username": "  \t ", "password": "pw"},
            "nothing": {},
        }
        for case, form in forms.items():
            with self.subTest(case):
                self.assertRedirect(self.request("POST", "/login", form), "/login")
        with self.subTest("json body"):
            body = json.dumps({"username": "tech", "password": "pw"})
            response = self.request("POST", "/login", body, headers={"Content-Type": "application/json"})
            self.assertRedirect(response, "/login")
        with self.subTest("fields in the query string only"):
            self.assertRedirect(self.request("POST", "/login?username=tech&password=pw", {}), "/login")
        self.assertEqual(self.support.requests(), [])
        self.assertNotIn("username = ", self.out.text())

    def test_accepted_login_writes_a_one_day_cookie_for_the_trimmed_name(self):
        self.start_web()
        self.accept_logins()
        # An empty password is the support server's to judge; the last field of a name counts.
        response = self.request("POST", "/login", [("username", "x"), ("username", "  tech \t"), ("password", "")])
        self.assertRedirect(response, "/")
        value, attributes = cookie_attributes(response.header("Set-Cookie"))
        self.assertEqual(cookie_user(value), "tech")
        self.assertIn("httponly", attributes)
        self.assertEqual((attributes.get("samesite"), attributes.get("path")), ("Strict", "/"))
        expires = email.utils.parsedate_to_datetime(attributes["expires"]).timestamp()
        self.assertAlmostEqual(expires - time.time(), 86400, delta=120)
        sent = json.loads(self.support.requests("/daemon/login")[0]["body"])
        self.assertEqual((sent["username"], sent["password"]), ("tech", ""))
        self.wait_line(self.out, "username = tech\n")
        self.assertEqual(self.request("GET", "/", cookie=value).status, 200)

    def test_request_body_members_in_order_with_unicode_escapes(self):
        self.start_web(TZ="UTC")
        self.accept_logins()
        before = int(time.time() * 1000)
        self.assertRedirect(self.request("POST", "/login", {"username": "tëch\u2603\U0001F600", "password": "p\"w"}), "/")
        after = int(time.time() * 1000)
        body = self.support.requests("/daemon/login")[0]["body"]
        match = re.fullmatch(r'\{"requestId": 0, "timestamp": (\d+), '
                             r'"username": "t\\u00ebch\\u2603\\ud83d\\ude00", "password": "p\\"w"\}', body)
        self.assertIsNotNone(match, body)
        self.assertTrue(before - 1000 <= int(match.group(1)) <= after, (before, match.group(1), after))

    def test_redirect_and_compressed_answers_count(self):
        self.start_web()
        self.support.answer({"path": "/daemon/login", "redirect": "/daemon/login-moved"},
                            {"path": "/daemon/login-moved", "body": '{"ok": 1}', "encoding": "gzip"})
        self.assertRedirect(self.request("POST", "/login", {"username": "tech", "password": "pw"}), "/")
        first, moved = self.support.requests()
        self.assertEqual((moved["method"], moved["path"]), ("POST", "/daemon/login-moved"))
        self.assertEqual(moved["body"], first["body"])


class RefusedLoginTest(WebDaemonTestCase):
    def test_failed_answers_refuse_and_still_use_up_request_ids(self):
        self.start_web()
        password = "never-in-the-log-7f3a"
        refusals = {
            "401 with json": {"status": 401, "body": '{"ok": true}'},
            "500": {"status": 500, "body": '{"error": 1}'},
            "text/html": {"content_type": "text/html", "body": '{"ok": true}'},
            "no content type": {"content_type": None, "body": '{"ok": true}'},
            "not json": {"body": "<html>hello</html>"},
            "empty body": {"body": ""},
            "blank body": {"body": "  \n"},
            "null": {"body": "null"},
        }
        for number, (case, answer) in enumerate(refusals.items()):
            with self.subTest(case):
                self.support.answer(dict(answer, path="/daemon/login"))
                user = f"user{number}"
                response = self.request("POST", "/login", {"username": user, "password": password})
                self.assertEqual(response.status, 403)
                self.assertEqual(response.all_headers("Set-Cookie"), [])
                self.wait_line(self.out, f"can not login with user {user}\n")
        self.accept_logins()
        self.assertRedirect(self.request("POST", "/login", {"username": "tech", "password": password}), "/")
        ids = [json.loads(r["body"])["requestId"] for r in self.support.requests("/daemon/login")]
        self.assertEqual(ids, list(range(len(refusals) + 1)))
        self.wait_line(self.out, 'post daemon/login, params={"username": "tech"}')
        self.assertNotIn(password, self.out.text() + self.err.text())

    def test_untrusted_certificate_refuses_without_sending(self):
        untrusted = FakeSupportServer(self.tmp, "--self-signed")
        self.addCleanup(untrusted.close)
        untrusted.answer({"path": "/daemon/login", "body": '{"ok": true}'})
        self.start_web(url=untrusted.url)
        response = self.request("POST", "/login", {"username": "tech", "password": "pw"})
        self.assertEqual(response.status, 403)
        self.wait_line(self.out, "can not login with user tech\n")
        self.assertEqual(untrusted.requests(), [])

    def test_unreachable_server_refuses(self):
        self.start_web(url="https://127.0.0.1:1")
        response = self.request("POST", "/login", {"username": "tech", "password": "pw"})
        self.assertEqual(response.status, 403)
        self.wait_line(self.out, "can not login with user tech\n")


class ServiceListTest(WebDaemonTestCase):
    def services(self, cookie):
        page = self.request("GET", "/", cookie=cookie)
        self.assertEqual(page.status, 200)
        return [(html.unescape(n), html.unescape(d)) for n, d in SERVICE_ROW.findall(page.body.decode())]

    def test_lists_folders_and_links_to_folders_in_directory_order(self):
        self.start_web()
        cookie = self.login()
        self.assertEqual(self.services(cookie), [], "no service folder at all")
        os.makedirs(self.svc)
        self.assertEqual(self.services(cookie), [], "an empty service folder")
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        for name in ("alpha", "b <&> 'c'", "zeta", "mid"):
            os.mkdir(os.path.join(self.svc, name))
        os.symlink(outside, os.path.join(self.svc, "linked"))
        os.symlink(os.path.join(self.svc, "plain"), os.path.join(self.svc, "link-to-file"))
        os.symlink(os.path.join(self.tmp, "missing"), os.path.join(self.svc, "dangling"))
        os.mkdir(os.path.join(self.svc, ".hidden"))
        with open(os.path.join(self.svc, "plain"), "w") as plain:
            plain.write("not a service\n")
        expected = [(name, os.path.join(self.svc, name)) for name in os.listdir(self.svc)
                    if name in ("alpha", "b <&> 'c'", "zeta", "mid", "linked")]
        self.assertEqual(self.services(cookie), expected)


if __name__ == "__main__":
    unittest.main()
