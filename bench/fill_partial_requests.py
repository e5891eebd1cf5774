#!/usr/bin/python3
"""The memory of a web server full of partial requests, or of answers that
their clients do not read; run by run_web_bench.sh.

    fill_partial_requests.py PID PORT

PID is a running SimpleWebServer (web_bench_server) listening on 127.0.0.1:PORT
with the default limits. Connections come from as many loopback addresses as
it takes to fill every place despite each address's share. Prints the
server's resident memory (VmRSS) at rest and in each worst case that a
connection can reach while its request is still coming:

  * heads: every place holds a head of nearly 64 KiB that never ends;
  * fields: every place holds a whole head of 100 fields (64 KiB) whose
    1-byte body never comes;
  * bodies: as fields, but 32 of them (the 32 MiB body budget) announce a
    1 MiB body and send all of it but its last byte;
  * unread: every place holds a connection with a small receive buffer that
    sends GET /login a thousand times in one go and then reads nothing, so
    that the server's answer waits to be written.

With the server full of bodies, and again full of unread answers, it times a
request from yet another address. It fails nothing: it prints figures.
"""

import socket
import sys
import time

from daemon_bench import vm_kib

PLACES = 256            # the default connection ceiling
SHARE = PLACES // 4     # the default places of one address
HEAD_LIMIT = 64 * 1024
FIELDS = 100
BODY_BUDGET = 32 * 1024 * 1024
BODY = 1024 * 1024


def settled_rss(pid):
    """RSS once it has stopped growing for half a second."""
    last = vm_kib(pid, "VmRSS")
    steady_since = time.monotonic()
    deadline = time.monotonic() + 30
    while time.monotonic() - steady_since < 0.5 and time.monotonic() < deadline:
        time.sleep(0.1)
        now = vm_kib(pid, "VmRSS")
        if now != last:
            last, steady_since = now, time.monotonic()
    return last


def no_port_yet(s):
    """The source port is picked at connect, as for any client, not by bind."""
    try:
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
    except OSError:
        pass


def connect(port, index, receive_buffer=0):
    # A new address every SHARE connections, so that no share is exceeded.
    s = socket.socket()
    no_port_yet(s)
    if receive_buffer:
        # Before connecting: both are offered to the server then. Small
        # segments keep the server's send buffer small too, as over a real
        # link; on loopback it grows to megabytes and takes every answer.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    s.bind((f"127.0.1.{index // SHARE + 1}", 0))
    s.connect(("127.0.0.1", port))
    return s


def unending_head():
    head = b"GET /login HTTP/1.1\r\nHost: x\r\nX-Pad: "
    return head + b"p" * (HEAD_LIMIT - len(head) - 8)


def whole_head(body_bytes):
    head = b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n" % body_bytes
    fields = [b"X-F%d: " % i for i in range(FIELDS - 2)]
    room = HEAD_LIMIT - len(head) - sum(len(f) + 2 for f in fields) - 2
    value = room // len(fields)
    return head + b"".join(f + b"v" * value + b"\r\n" for f in fields) + b"\r\n"


def fill(port, make_request, receive_buffer=0):
    sockets = []
    for i in range(PLACES):
        s = connect(port, i, receive_buffer)
        s.sendall(make_request(i))
        sockets.append(s)
    return sockets


UNREAD_REQUESTS = 1000


def unread_answers(i):
    return b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n" * UNREAD_REQUESTS


def close_all(sockets):
    for s in sockets:
        s.close()


def timed_request(port):
    begin = time.perf_counter()
    s = socket.socket()
    no_port_yet(s)
    s.bind(("127.0.2.1", 0))
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    s.close()
    return answer.split(b" ", 2)[1].decode() if answer else "none", time.perf_counter() - begin


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    figures = [("at rest", settled_rss(pid))]

    sockets = fill(port, lambda i: unending_head())
    figures.append((f"{PLACES} heads of 64 KiB that never end", settled_rss(pid)))
    close_all(sockets)
    time.sleep(1)

    sockets = fill(port, lambda i: whole_head(1))
    figures.append((f"{PLACES} heads of {FIELDS} fields, bodies never sent", settled_rss(pid)))
    close_all(sockets)
    time.sleep(1)

    bodies = BODY_BUDGET // BODY
    sockets = fill(port, lambda i: whole_head(BODY) + b"b" * (BODY - 1) if i < bodies else whole_head(1))
    figures.append((f"as above, {bodies} of them with 1 MiB bodies but a byte", settled_rss(pid)))
    timed = [("full of bodies", *timed_request(port))]
    close_all(sockets)
    time.sleep(1)

    sockets = fill(port, unread_answers, receive_buffer=4096)
    figures.append((f"{PLACES} x {UNREAD_REQUESTS} pipelined GET /login, answers unread", settled_rss(pid)))
    timed.append(("full of unread answers", *timed_request(port)))
    close_all(sockets)

    rest = figures[0][1]
    print(f"Server memory with every place holding a partial request ({PLACES} places):")
    for name, kib in figures:
        extra = "" if kib == rest else f"  (+{(kib - rest) / 1024:.1f} MB, {(kib - rest) / PLACES:.0f} KiB a place)"
        print(f"   {name:<50} RSS {kib / 1024:7.1f} MB{extra}")
    for name, status, took in timed:
        print(f"   a request from another client, {name}: status {status} in {took * 1000:.0f} ms")


if __name__ == "__main__":
    main()
