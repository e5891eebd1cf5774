#!/usr/bin/python3
"""A stand-in for the support server, for tests: HTTPS on 127.0.0.1.

    fake_support_server.py [--ca-dir DIR] [--self-signed] [--san LIST]

It makes a throw-away certification authority (or reuses the one in --ca-dir,
creating it there when missing) and a server certificate for 127.0.0.1 and
localhost signed by it, listens on a free port of 127.0.0.1 and prints one
line of JSON on standard output:

    {"port": 40123, "url": "https://127.0.0.1:40123", "ca": "/tmp/.../ca.pem",
     "name": "127.0.0.1"}

"ca" is the PEM file a client must trust to reach this server, "name" the
first subject name of its certificate. With
--self-signed the server certificate signs itself ("ca" is that certificate),
so a client trusting another authority refuses it. --san replaces the
certificate's subject names (default "IP:127.0.0.1,DNS:localhost"), for a
certificate that does not match the host name.

Each test sets the answers itself, over the same HTTPS port:

    POST /_control   a JSON object, or a list of them, each the answer for one
                     path (the query is ignored when matching):
        path          "/daemon/login" (required)
        status        200
        content_type  "application/json"; null sends no Content-Type
        body          text of the body ("")
        headers       {"Set-Cookie": "sid=1"} further header fields
        encoding      "gzip" or "deflate": the body is sent compressed
        redirect      a Location; the status defaults to 307
        size          body length in bytes: "body" followed by lines of "#"
                      (a bash comment) up to that length, made on the fly
        cut_at        announce the whole length, send this many bytes, close
        chunk         send the body in pieces of this many bytes ...
        interval_ms   ... with this pause before each piece
        delay_ms      pause before the answer
        hold          a name: after the first piece of the body, wait until
                      that name is released (at most two minutes)
    POST /_release   {"name": NAME}: lets the answers held under NAME go on
    POST /_reset     forget all answers and recorded requests, release all
    GET  /_requests  the requests received so far (control requests left out):
                     [{"method", "path", "query", "headers": [[name, value]],
                       "body", "client_port"}]
    GET  /_connections  {"open": N, "peak": N}: connections that carried a
                     request other than these control ones, open now and at
                     most at once since the start or the last /_reset

Paths without an answer get 404 "no answer set". The server ends on SIGTERM
or SIGINT, and when the process that started it ends, removing its files.
"""

import argparse
import ctypes
import gzip
import http.server
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

FILLER_LINE = b"#" * 63 + b"\n"
FILLER_BLOCK = FILLER_LINE * 16384  # 1 MiB
DEFAULT_SAN = "IP:127.0.0.1,DNS:localhost"

REQ_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {cn}
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = {san}
[self_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = serverAuth
subjectAltName = {san}
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write_config(folder, cn, san):
    path = os.path.join(folder, "req-%s.cnf" % secrets.token_hex(4))
    with open(path, "w") as f:
        f.write(REQ_CONFIG.format(cn=cn, san=san))
    return path


def new_key_args(key_path):
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_path]


def make_ca(ca_dir):
    cert, key = os.path.join(ca_dir, "ca.pem"), os.path.join(ca_dir, "ca.key")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    os.makedirs(ca_dir, exist_ok=True)
    config = write_config(ca_dir, "kiv_daemon test CA %s" % secrets.token_hex(4), DEFAULT_SAN)
    openssl("req", "-x509", "-config", config, "-extensions", "ca_ext", *new_key_args(key),
            "-out", cert, "-days", "2")
    return cert, key


def make_server_cert(folder, san, ca):
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    config = write_config(folder, "127.0.0.1", san)
    if ca is None:
        # A self-signed certificate is its own authority: CA:TRUE lets a
        # client that is handed it as its CA file accept it.
        openssl("req", "-x509", "-config", config, "-extensions", "self_ext", *new_key_args(key),
                "-out", cert, "-days", "2")
        return cert, key
    csr = os.path.join(folder, "server.csr")
    openssl("req", "-new", "-config", config, *new_key_args(key), "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1],
            "-set_serial", "0x" + secrets.token_hex(8), "-days", "2",
            "-extfile", config, "-extensions", "server_ext", "-out", cert)
    return cert, key


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.answers = {}
        self.requests = []
        self.releases = {}
        self.open_connections = 0
        self.peak_connections = 0

    def release(self, name):
        """The event that answers held under `name` wait for (call with the lock held)."""
        return self.releases.setdefault(name, threading.Event())


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60

    counted = False  # this connection is one of State.open_connections

    def log_message(self, format, *args):
        pass

    def finish(self):
        try:
            super().finish()
        finally:
            if self.counted:
                with self.server.state.lock:
                    self.server.state.open_connections -= 1

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        state = self.server.state
        if url.path == "/_control" and self.command == "POST":
            answers = json.loads(body)
            with state.lock:
                for answer in answers if isinstance(answers, list) else [answers]:
                    state.answers[answer["path"]] = answer
            return self.send_simple(200, "text/plain", b"ok")
        if url.path == "/_release" and self.command == "POST":
            with state.lock:
                state.release(json.loads(body)["name"]).set()
            return self.send_simple(200, "text/plain", b"ok")
        if url.path == "/_reset" and self.command == "POST":
            with state.lock:
                state.answers.clear()
                state.requests.clear()
                for event in state.releases.values():
                    event.set()
                state.releases.clear()
                state.peak_connections = state.open_connections
            return self.send_simple(200, "text/plain", b"ok")
        if url.path == "/_connections" and self.command == "GET":
            with state.lock:
                text = json.dumps({"open": state.open_connections, "peak": state.peak_connections})
            return self.send_simple(200, "application/json", text.encode())
        if url.path == "/_requests" and self.command == "GET":
            with state.lock:
                text = json.dumps(state.requests)
            return self.send_simple(200, "application/json", text.encode())
        with state.lock:
            if not self.counted:
                self.counted = True
                state.open_connections += 1
                state.peak_connections = max(state.peak_connections, state.open_connections)
            state.requests.append({
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": [[name, value] for name, value in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "client_port": self.client_address[1],
            })
            answer = state.answers.get(url.path)
        if answer is None:
            return self.send_simple(404, "text/plain", b"no answer set")
        self.send_answer(answer)

    def send_simple(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_answer(self, answer):
        time.sleep(answer.get("delay_ms", 0) / 1000)
        status = answer.get("status", 307 if "redirect" in answer else 200)
        prefix = answer.get("body", "").encode()
        size = answer.get("size")
        encoding = answer.get("encoding")
        if encoding:
            whole = b"".join(body_pieces(prefix, size))
            whole = gzip.compress(whole) if encoding == "gzip" else zlib.compress(whole)
            prefix, size = whole, None
        total = len(prefix) if size is None else size
        self.send_response(status)
        content_type = answer.get("content_type", "application/json")
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        if "redirect" in answer:
            self.send_header("Location", answer["redirect"])
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(total))
        self.end_headers()
        limit = answer.get("cut_at", total)
        chunk = answer.get("chunk")
        pause = answer.get("interval_ms", 0) / 1000
        sent = 0
        for piece in body_pieces(prefix, size):
            for start in range(0, len(piece), chunk or len(piece) or 1):
                part = piece[start:start + chunk] if chunk else piece
                part = part[:limit - sent]
                if not part:
                    break
                if pause:
                    time.sleep(pause)
                self.wfile.write(part)
                self.wfile.flush()
                if sent == 0 and "hold" in answer:
                    with self.server.state.lock:
                        released = self.server.state.release(answer["hold"])
                    released.wait(120)
                sent += len(part)
            if sent >= limit:
                break
        if sent < total:
            # The announced length was not sent: end the connection mid-body.
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)


def body_pieces(prefix, size):
    """The body: `prefix`, then filler lines up to `size` bytes, in pieces."""
    if size is None:
        yield prefix
        return
    yield prefix[:size]
    left = size - min(len(prefix), size)
    while left > 0:
        piece = FILLER_BLOCK[:left]
        left -= len(piece)
        yield piece


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, tls_context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tls_context = tls_context
        self.state = State()

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that
        # refuses the certificate or stalls holds up nobody else.
        request.settimeout(30)
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            tls.close()

    def handle_error(self, request, client_address):
        # Clients that go away mid-answer are expected in these tests.
        pass


def end_with_parent():
    # PR_SET_PDEATHSIG: a test runner that dies leaves no server behind.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
    except (OSError, AttributeError):
        pass
    if os.getppid() == 1:
        sys.exit(0)


def main():
    parser = argparse.ArgumentParser(description="fake support server for tests")
    parser.add_argument("--ca-dir", help="folder of the CA to sign with (created when missing)")
    parser.add_argument("--self-signed", action="store_true", help="server certificate signs itself")
    parser.add_argument("--san", default=DEFAULT_SAN, help="subjectAltName of the server certificate")
    options = parser.parse_args()

    end_with_parent()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    folder = tempfile.mkdtemp(prefix="kiv-fake-support-")
    try:
        if options.self_signed:
            cert, key = make_server_cert(folder, options.san, None)
            trusted = cert
        else:
            ca = make_ca(options.ca_dir or folder)
            cert, key = make_server_cert(folder, options.san, ca)
            trusted = ca[0]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = Server(context)
        port = server.server_address[1]
        # The certificate's first name: what a client must ask for to pass the
        # host-name check (with --san naming another host, connect to 127.0.0.1
        # under that name, as curl's --connect-to does).
        name = options.san.split(",")[0].split(":", 1)[1].strip()
        print(json.dumps({"port": port, "url": "https://127.0.0.1:%d" % port, "ca": trusted, "name": name}),
              flush=True)
        server.serve_forever()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
