"""What the built daemon says and does at its first start, and when the deployer got something wrong."""

import os
import shutil
import socket
import stat

from daemon_fixture import HANG_LIMIT, WebDaemonTestCase

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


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


class SettingsLineTest(WebDaemonTestCase):
    def settings_line(self, out):
        return self.wait_line(out, "; support server ").split("] ", 1)[1].strip()

    def test_start_up_line_names_the_settings_file_and_the_support_server(self):
        config = os.path.join(self.tmp, "config")
        os.makedirs(config)
        in_program_folder = os.path.join(self.prog, "kiv_daemon.yaml")
        for case in ("in the program folder", "in a __CONFIG_DIR folder", "none"):
            with self.subTest(case):
                env = self.environment(__CONFIG_DIR=os.path.join(self.tmp, "nothing-here") + "::" + config)
                if case == "in the program folder":
                    self.write_settings()
                    expected = f"settings file {in_program_folder}; support server {self.support.url}"
                elif case == "in a __CONFIG_DIR folder":
                    shutil.move(in_program_folder, config)
                    expected = f"settings file {config}/kiv_daemon.yaml; support server {self.support.url}"
                else:
                    os.remove(os.path.join(config, "kiv_daemon.yaml"))
                    expected = (f"no settings file kiv_daemon.yaml in {self.prog}, {self.tmp}/nothing-here, {config}; "
                                "support server https://")
                process, out, _ = self.start(env=env)
                self.assertTrue(self.settings_line(out).startswith(expected), out.text())
                self.interrupt(process, out)

    def run_sh_tree(self):
        """A copy of run.sh in a tree of its own, with the built daemon where it starts it from;
        setting up and building are stubbed out, as they are done already."""
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy2(os.path.join(REPOSITORY, "run.sh"), tree)
        open(os.path.join(tree, "scripts", "setup.sh"), "w").close()
        shutil.copytree(self.prog, os.path.join(tree, "build", "release", "bin"), symlinks=True)
        stubs = os.path.join(self.tmp, "stubs")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "cmake"), "w") as cmake:
            cmake.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(stubs, "cmake"), 0o755)
        env = self.environment(PATH=stubs + os.pathsep + os.environ.get("PATH", ""), TMPDIR=self.tmpdir)
        return tree, env

    def test_run_sh_starts_with_the_settings_file_beside_it(self):
        tree, env = self.run_sh_tree()
        beside = os.path.join(tree, "kiv_daemon.yaml")
        with open(beside, "w") as settings:
            settings.write(f"support_server: {self.support.url}\nsupport_ca_file: {self.support.ca}\n")
        for attempt in range(2):  # the second start finds the link that the first one made
            with self.subTest(attempt=attempt):
                process, out, err = self.start(argv0=os.path.join(tree, "run.sh"), wrapper=["bash"], env=env)
                self.assertEqual(self.settings_line(out), f"settings file {beside}; support server {self.support.url}",
                                 err.text())
                self.interrupt(process, out)

        # A second, different settings file in the program folder: which one counts is not guessed.
        in_bin = os.path.join(tree, "build", "release", "bin", "kiv_daemon.yaml")
        if os.path.lexists(in_bin):
            os.remove(in_bin)
        with open(in_bin, "w") as settings:
            settings.write("support_server: https://elsewhere.invalid:20443\n")
        status, out, err = self.run_script(tree, env)
        self.assertEqual(status, 1)
        self.assertIn(f"run.sh: two settings files, {beside} and {in_bin}", err)
        self.assertNotIn("run start", out)

    def run_script(self, tree, env):
        process, out, err = self.start(argv0=os.path.join(tree, "run.sh"), wrapper=["bash"], env=env)
        status = process.wait(HANG_LIMIT)
        out.join()
        err.join()
        return status, out.text(), err.text()


class LinkedProgramTest(WebDaemonTestCase):
    def test_start_through_a_link_to_the_program_serves_from_the_real_folder(self):
        # As deployers link programs into a bin folder.
        bin_folder = os.path.join(self.tmp, "bin")
        os.makedirs(bin_folder)
        os.symlink(self.main, os.path.join(bin_folder, "main"))
        self.secret_file = None
        process, out, _ = self.start_web(argv0=os.path.join(bin_folder, "main"))
        self.assertTrue(self.wait_line(out, "run start, pwd=").endswith("run start, pwd=" + self.prog + "\n"))
        response = self.request("GET", "/login")
        self.assertEqual(response.status, 200, out.text())
        self.assertIn(b'name="password"', response.body)
        self.assertEqual(os.listdir(bin_folder), ["main"])
        self.assertTrue(os.path.isfile(os.path.join(self.prog, ".cookie_secret")))
        self.interrupt(process, out)


class CookieSecretTest(WebDaemonTestCase):
    def test_empty_kept_secret_is_replaced_so_a_login_survives_a_restart(self):
        # As a power cut right after the file was created leaves it.
        self.secret_file = None
        kept = os.path.join(self.prog, ".cookie_secret")
        open(kept, "w").close()
        process, out, _ = self.start_web()
        cookie = self.login()
        self.assertEqual(self.request("GET", "/", cookie=cookie).status, 200)
        self.interrupt(process, out)
        with open(kept) as secret:
            self.assertRegex(secret.read(), r"^[0-9a-f]{64}$")
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
        self.assertIn(f"WRN the cookie secret in {kept} is empty: a new one replaces it", out.text())
        self.assertEqual(sorted(os.listdir(self.prog)),
                         [".cookie_secret", ".cookie_secret.lock", "kiv_daemon.yaml", "main", "www"])

        process, out, _ = self.start_web()
        self.assertEqual(self.request("GET", "/", cookie=cookie).status, 200)
        self.assertNotIn("cookie secret", out.text())
        self.interrupt(process, out)

    def test_deployers_empty_or_short_secret_ends_the_start_naming_the_file(self):
        cases = {"empty": ("", "is empty"), "short": ("x" * 31 + "\n", "is too short: 31 characters")}
        for case, (content, said) in cases.items():
            with self.subTest(case):
                with open(self.secret_file, "w") as secret:
                    secret.write(content)
                self.write_settings()
                status, out, err = self.run_to_end(env=self.environment(TMPDIR=self.tmpdir))
                self.assertEqual(status, 1, out + err)
                self.assertIn(f"the cookie secret file {self.secret_file} {said}", err)
                self.assertNotIn(f"listen {self.port}", out)
