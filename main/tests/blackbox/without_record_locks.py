#!/usr/bin/python3
"""Runs a command as on a file system without locks.

    without_record_locks.py COMMAND [ARG...]

Every attempt of the command (and of what it starts) to take a record lock
(fcntl F_SETLK, F_SETLKW and their open-file forms) or an flock fails with
ENOLCK, as on an NFS mount whose server runs no lock manager. The kernel
refuses them through a seccomp filter, which the command inherits through
exec; nothing else changes. Exits with status 125 where the kernel does not
take the filter.
"""

import ctypes
import errno
import os
import platform
import struct
import sys

# (AUDIT_ARCH_*, fcntl, flock) of the machine's native system calls. Under
# qemu's user-mode emulator the host's calls are the ones the kernel sees.
MACHINES = {
    "x86_64": (0xC000003E, 72, 73),
    "aarch64": (0xC00000B7, 25, 32),
}
F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW = 6, 7, 37, 38

BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
# struct seccomp_data: nr at 0, arch at 4, args[1] at 24 (its low half on these little-endian machines).
NR, ARCH, ARG1 = 0, 4, 24


def program(arch, fcntl_nr, flock_nr):
    refuse = SECCOMP_RET_ERRNO | errno.ENOLCK
    code = [
        (BPF_LD_W_ABS, 0, 0, ARCH),
        (BPF_JEQ_K, 1, 0, arch),
        (BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        (BPF_LD_W_ABS, 0, 0, NR),
        (BPF_JEQ_K, 7, 0, flock_nr),
        (BPF_JEQ_K, 0, 5, fcntl_nr),
        (BPF_LD_W_ABS, 0, 0, ARG1),
        (BPF_JEQ_K, 4, 0, F_SETLK),
        (BPF_JEQ_K, 3, 0, F_SETLKW),
        (BPF_JEQ_K, 2, 0, F_OFD_SETLK),
        (BPF_JEQ_K, 1, 0, F_OFD_SETLKW),
        (BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        (BPF_RET_K, 0, 0, refuse),
    ]
    return b"".join(struct.pack("HBBI", *instruction) for instruction in code), len(code)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    machine = MACHINES.get(platform.machine())
    if machine is None:
        print(f"without_record_locks: no system call numbers for {platform.machine()}", file=sys.stderr)
        sys.exit(125)
    filters, count = program(*machine)
    buffer = ctypes.create_string_buffer(filters)
    fprog = struct.pack("HxxxxxxP", count, ctypes.addressof(buffer))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.c_char_p(fprog), 0, 0) != 0:
        print(f"without_record_locks: seccomp: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        sys.exit(125)
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
