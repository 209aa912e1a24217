"""Folders that Windows binaries name at build time and read at run time.

OpenSSL records the folders of its configuration file, engines and modules
(OPENSSLDIR, ENGINESDIR, MODULESDIR); Qt records its prefix (qt_prfxpath) and
keeps a list of certificate folders. A folder such as /opt/x/ssl means \\opt\\x\\ssl
on the current drive for Windows: a folder that any user can create, so one
user could plant a configuration that loads a DLL, or a certificate authority
that is trusted, into every other user's program. Every such folder must be an
absolute path with a drive, under a folder that only administrators can write.

    python3 builtin_folders.py <folder or binary>...   lists the faults, exit 1 when any
"""
import os
import re
import struct
import sys

# The folders whose contents only administrators can change on a Windows system drive.
ADMIN_ONLY_ROOTS = ("c:/program files/", "c:/program files (x86)/", "c:/windows/")

RECORDS = (
    ("OpenSSL", re.compile(r'^(?:OPENSSLDIR|ENGINESDIR|MODULESDIR): "(.*)"$')),
    ("Qt prefix", re.compile(r"^qt_(?:prfx|epfx|hpfx)path=(.+)$")),
    # A path with a TLS folder in it: where a TLS library looks for its
    # configuration or for certificate authorities.
    ("TLS folder", re.compile(r"^((?:[A-Za-z]:)?(?:[/\\][\w .()-]+)*[/\\](?:ssl|openssl|certs)"
                              r"(?:[/\\][\w .()-]*)*)$", re.I)),
)


def loaded_sections(data):
    """The sections of a PE file that are loaded at run time (not debugging data)."""
    if data[:2] != b"MZ":
        raise ValueError("not a PE file")
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    count, = struct.unpack_from("<H", data, header + 6)
    optional_size, = struct.unpack_from("<H", data, header + 20)
    table = header + 24 + optional_size
    for index in range(count):
        entry = table + 40 * index
        name = data[entry:entry + 8].rstrip(b"\0").decode("latin-1")
        size, offset = struct.unpack_from("<II", data, entry + 16)
        # MinGW names its DWARF sections "/<number>".
        if not name.startswith(("/", ".debug")):
            yield data[offset:offset + size]


def strings(section):
    for match in re.finditer(rb"[\x20-\x7e]{4,}", section):
        yield match.group().decode("ascii")
    for match in re.finditer(rb"(?:[\x20-\x7e]\x00){4,}", section):
        yield match.group().decode("utf-16-le")


def named_folders(data):
    """(kind, folder) for every built-in folder that a binary names."""
    found = []
    for section in loaded_sections(data):
        for text in strings(section):
            for kind, pattern in RECORDS:
                match = pattern.match(text)
                if match:
                    found.append((kind, match.group(1)))
                    break
    return found


def fault(folder):
    """Why a built-in folder is unsafe on Windows, or None."""
    if not re.match(r"^[A-Za-z]:[/\\]", folder):
        return "not an absolute path with a drive"
    path = folder.replace("\\", "/").lower()
    if "/../" in path + "/" or "/./" in path + "/":
        return "not a plain path"
    if not (path + "/").startswith(ADMIN_ONLY_ROOTS):
        return "in a folder that users can write"
    return None


def binaries(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for root, _, names in os.walk(path):
            for name in sorted(names):
                if name.lower().endswith((".dll", ".exe")):
                    yield os.path.join(root, name)


def faults(paths):
    """(binary, kind, folder, reason) for every unsafe built-in folder."""
    result = []
    for binary in binaries(paths):
        with open(binary, "rb") as handle:
            data = handle.read()
        for kind, folder in named_folders(data):
            reason = fault(folder)
            if reason:
                result.append((binary, kind, folder, reason))
    return result


def main(argv):
    found = faults(argv[1:])
    for binary, kind, folder, reason in found:
        print(f"{binary}: {kind} {folder!r}: {reason}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
