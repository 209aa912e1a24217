"""The system's proxy under Wine: the widget's requests go through the proxy that the
user's Internet settings name, and a proxy that asks for credentials (which the widget
does not have) gets one log line."""
import socketserver
import struct
import threading
import unittest

from wine_desktop import WineTestCase, wait_for

INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
# Qt sends no loopback address through a proxy; this reserved name only ever reaches
# the test's proxy, itself on loopback, as the host of a tunnel.
FAR_API = "https://api.pharmacie.test"
TUNNEL = "CONNECT api.pharmacie.test:443 HTTP/1.1"


class CredentialsProxy(socketserver.ThreadingTCPServer):
    """Answers every request with 407 and a Basic challenge; keeps the request lines."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.lines = []
        super().__init__(("127.0.0.1", 0), CredentialsProxy.Handler)

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            head = []
            while True:
                line = self.rfile.readline(8192)
                if not line or line in (b"\r\n", b"\n"):
                    break
                head.append(line.decode("latin-1").rstrip("\r\n"))
            if head:
                self.server.lines.append(head[0])
            self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"pharmacie\"\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")


def connection_settings(proxy):
    """The binary value in which Windows keeps the user's manual proxy."""
    def text(value):
        data = value.encode("ascii")
        return struct.pack("<I", len(data)) + data
    # Version, change counter, flags (direct and manual proxy), proxy, bypass list,
    # automatic configuration address, then unused fields.
    return (struct.pack("<III", 0x46, 1, 0x3) + text(proxy) + text("") + text("")
            + b"\0" * 32)


class ProxyTest(WineTestCase):

    def setUp(self):
        super().setUp()
        self.proxy = CredentialsProxy()
        threading.Thread(target=self.proxy.serve_forever, daemon=True).start()
        self.addCleanup(self.proxy.server_close)
        self.addCleanup(self.proxy.shutdown)

    def test_credentials_request_is_logged_once(self):
        address = f"127.0.0.1:{self.proxy.server_address[1]}"
        self.prefix.reg_add(INTERNET_SETTINGS, "ProxyEnable", "REG_DWORD", "1")
        self.prefix.reg_add(INTERNET_SETTINGS, "ProxyServer", "REG_SZ", address)
        self.prefix.reg_add(INTERNET_SETTINGS + r"\Connections", "DefaultConnectionSettings",
                            "REG_BINARY", connection_settings(address).hex())
        widget = self.start(extra_env={"VORMELPERLANE_API_URL": FAR_API})
        # The data refresh (the scene's network manager) and the usage report (the
        # shell's) both asked the proxy for a tunnel, and were refused.
        wait_for(lambda: self.proxy.lines.count(TUNNEL) >= 2, timeout=60,
                 message="the widget's requests did not go through the proxy")
        self.assertEqual(set(self.proxy.lines), {TUNNEL})
        with open(widget.log_path, "rb") as log:
            text = log.read().decode("utf-8", errors="replace")
        lines = [line for line in text.splitlines() if "asks for credentials" in line]
        self.assertEqual(len(lines), 1, text)
        self.assertIn(f"Proxy {address} asks for credentials", lines[0])
        self.assertIsNone(widget.process.poll())


if __name__ == "__main__":
    unittest.main()
