"""Built-in folders of the shipped Windows binaries (builtin_folders.py): every one
an absolute path with a drive that only administrators can write."""
import contextlib
import io
import os
import subprocess
import tempfile
import unittest

import builtin_folders

BUILD_DIR = os.environ.get("PERLANE_WINDOWS_BUILD") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build-windows")
PROGRAM_DIR = os.path.join(BUILD_DIR, "VormelPerlane")


def make_dll(folder, name, texts):
    """A small Windows DLL whose read-only data holds the given strings."""
    source = os.path.join(folder, name + ".c")
    with open(source, "w", encoding="ascii") as out:
        for index, text in enumerate(texts):
            literal = text.replace("\\", "\\\\").replace('"', '\\"')
            out.write(f'__declspec(dllexport) const char text{index}[] = "{literal}";\n')
    dll = os.path.join(folder, name + ".dll")
    subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-shared", "-o", dll, source], check=True,
                   capture_output=True, timeout=60)
    return dll


class FolderRuleTest(unittest.TestCase):

    def test_folders(self):
        cases = [
            ("C:/Program Files/OpenSSL/ssl", None),
            ("C:\\Program Files\\OpenSSL\\lib\\engines-3", None),
            ("c:/program files (x86)/OpenSSL/ssl", None),
            ("C:/Windows/System32/certs", None),
            ("/opt/qt5-mingw/ssl", "not an absolute path with a drive"),
            ("\\opt\\qt5-mingw\\ssl", "not an absolute path with a drive"),
            ("ssl/certs", "not an absolute path with a drive"),
            ("C:ssl", "not an absolute path with a drive"),
            ("C:/opt/qt5-mingw/ssl", "in a folder that users can write"),
            ("C:/ProgramData/OpenSSL/ssl", "in a folder that users can write"),
            ("C:/Program FilesX/ssl", "in a folder that users can write"),
            ("D:/Program Files/OpenSSL/ssl", "in a folder that users can write"),
            ("C:/Users/Public/ssl", "in a folder that users can write"),
            ("C:/Program Files/../Users/Public/ssl", "not a plain path"),
        ]
        for folder, reason in cases:
            with self.subTest(folder=folder):
                self.assertEqual(builtin_folders.fault(folder), reason)


class BinaryScanTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vp-builtin-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder], check=False)

    def test_old_kind_of_build_is_refused(self):
        # What the first Qt for Windows tarball shipped: OpenSSL's folders under the
        # build machine's prefix, and Qt's list of Unix certificate folders.
        old = make_dll(self.folder, "old", [
            'OPENSSLDIR: "/opt/qt5-mingw/ssl"',
            'ENGINESDIR: "/opt/qt5-mingw/lib/engines-3"',
            'MODULESDIR: "C:/opt/qt5-mingw/lib/ossl-modules"',
            "/etc/ssl/certs/",
            "qt_prfxpath=/opt/qt5-mingw",
        ])
        found = [(kind, folder, reason) for _, kind, folder, reason in builtin_folders.faults([old])]
        self.assertCountEqual(found, [
            ("OpenSSL", "/opt/qt5-mingw/ssl", "not an absolute path with a drive"),
            ("OpenSSL", "/opt/qt5-mingw/lib/engines-3", "not an absolute path with a drive"),
            ("OpenSSL", "C:/opt/qt5-mingw/lib/ossl-modules", "in a folder that users can write"),
            ("TLS folder", "/etc/ssl/certs/", "not an absolute path with a drive"),
            ("Qt prefix", "/opt/qt5-mingw", "not an absolute path with a drive"),
        ])
        with contextlib.redirect_stdout(io.StringIO()) as listing:
            self.assertEqual(builtin_folders.main(["", self.folder]), 1)
        self.assertEqual(len(listing.getvalue().splitlines()), 5)

    def test_current_kind_of_build_passes(self):
        good = make_dll(self.folder, "good", [
            'OPENSSLDIR: "C:/Program Files/OpenSSL/ssl"',
            'ENGINESDIR: "C:/Program Files/OpenSSL/lib/engines-3"',
            "C:/Program Files/OpenSSL/ssl/certs",
            "/tuio/2Dcur",
        ])
        with open(good, "rb") as binary:
            self.assertEqual(len(builtin_folders.named_folders(binary.read())), 3)
        self.assertEqual(builtin_folders.faults([good]), [])

    def test_text_that_is_not_a_binary_is_an_error(self):
        path = os.path.join(self.folder, "fake.dll")
        with open(path, "wb") as out:
            out.write(b'OPENSSLDIR: "/opt/x/ssl"')
        with self.assertRaises(ValueError):
            builtin_folders.faults([path])


class ShippedProgramTest(unittest.TestCase):
    maxDiff = None

    def test_every_shipped_binary(self):
        self.assertTrue(os.path.isfile(os.path.join(PROGRAM_DIR, "VormelPerlane.exe")),
                        "program folder not laid out (scripts/windows.sh package)")
        shipped = list(builtin_folders.binaries([PROGRAM_DIR]))
        self.assertTrue(any(os.path.basename(b) == "libcrypto-3-x64.dll" for b in shipped))
        self.assertEqual(builtin_folders.faults([PROGRAM_DIR]), [])


if __name__ == "__main__":
    unittest.main()
