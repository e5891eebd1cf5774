#!/usr/bin/python3
"""Runs a command where 64-bit Arm programs start as if native.

    scripts/with_arm_emulation.py COMMAND [ARG...]

The command runs in a private user and mount namespace that has its own
binfmt_misc instance with qemu's user-mode emulator registered for aarch64
ELF files, so an Arm program started by a test (the daemon under the
black-box suites, a child started by the code under test) runs under qemu
without changing anything outside: the host's binfmt_misc stays as it was
(it need not even be mounted). Needs root (or CAP_SYS_ADMIN) and a kernel
that allows binfmt_misc mounts in user namespaces (6.7 and later).

User and group ids 0-65535 keep their meaning inside, so tests that chown
files to other users still run. The exit status is the command's.
"""
import ctypes
import os
import signal
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MAPPED_IDS = 65536

# Debian's qemu-user-static registers the same magic and mask; the "-P"
# interpreter name tells qemu that argv[0] is passed on (flag P).
AARCH64_MAGIC = rb"\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00"
AARCH64_MASK = rb"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
INTERPRETERS = [
    ("/usr/libexec/qemu-binfmt/aarch64-binfmt-P", "PF"),
    ("/usr/bin/qemu-aarch64-static", "F"),
]
BINFMT = "/proc/sys/fs/binfmt_misc"

libc = ctypes.CDLL(None, use_errno=True)


def check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def interpreter():
    for path, flags in INTERPRETERS:
        if os.access(path, os.X_OK):
            return path, flags
    sys.exit("with_arm_emulation: qemu-aarch64-static is missing (scripts/setup_arm.sh installs it)")


def enter_namespace(ready_write, mapped_read):
    """In the child: new namespaces, wait for the parent to map the ids."""
    check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
    os.write(ready_write, b"u")
    os.close(ready_write)
    if os.read(mapped_read, 1) != b"m":
        sys.exit("with_arm_emulation: the id maps were not written")
    os.close(mapped_read)
    os.setgid(0)
    os.setuid(0)
    # Nothing mounted here may reach the host's namespace.
    check(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    check(libc.mount(b"binfmt_misc", BINFMT.encode(), b"binfmt_misc", 0, None),
          "mount binfmt_misc")


def register_qemu():
    path, flags = interpreter()
    rule = b":qemu-aarch64:M::" + AARCH64_MAGIC + b":" + AARCH64_MASK + b":" \
        + path.encode() + b":" + flags.encode()
    with open(f"{BINFMT}/register", "wb") as register:
        register.write(rule)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ready_read, ready_write = os.pipe()
    mapped_read, mapped_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_read)
        os.close(mapped_write)
        try:
            enter_namespace(ready_write, mapped_read)
            register_qemu()
            # qemu looks up the Arm loader and libraries under this prefix;
            # "/" is where Debian's arm64 (multiarch) packages put them.
            os.environ["QEMU_LD_PREFIX"] = "/"
            os.execvp(sys.argv[1], sys.argv[1:])
        except OSError as error:
            print(f"with_arm_emulation: {error}", file=sys.stderr)
            os._exit(126)
    os.close(ready_write)
    os.close(mapped_read)
    if os.read(ready_read, 1) == b"u":
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{pid}/{name}", "w") as id_map:
                id_map.write(f"0 0 {MAPPED_IDS}\n")
        os.write(mapped_write, b"m")
    os.close(mapped_write)
    # A stop meant for the whole run reaches the command too.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _frame: os.kill(pid, received))
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
