"""Runs the server binary (MORVIK_BINARY) in a temporary folder on free ports, for the end-to-end tests.

Every wait is bounded; a server that is still running when a test ends is killed.
"""

import http.client
import json
import os
import socket
import subprocess
import tempfile
import time

BINARY = os.path.abspath(os.environ.get("MORVIK_BINARY", "morvik-webserver"))
VERSION = "0.1.10"
WAIT_SECONDS = 15.0

# Written by the server on its first start when config.json is missing.
DEFAULT_CONFIG_TEXT = (
    "{\n"
    '  "mvuid": "001-001-1",\n'
    '  "port": 8888,\n'
    '  "host": "127.0.0.1",\n'
    '  "access": "./access/",\n'
    '  "logs": "./logs/",\n'
    '  "storage": "./storage/",\n'
    '  "public": "./public/",\n'
    '  "startBrowser":true,\n'
    '  "hideConsole":true,\n'
    '  "autoOffTimeout": 10,\n'
    '  "socketPort": 50505,\n'
    '  "socketServer": true,\n'
    '  "disableSocket": false,\n'
    '  "disableUsb": false\n'
    "}"
)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, seconds=WAIT_SECONDS, step=0.02):
    """Polls until condition() is true; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def crc32c_seeded(data, key=0x3B9D61F4):
    """The server's keyed checksum: every byte sign-extended to 32 bits before it enters the register."""
    crc = key
    for byte in data:
        crc ^= (byte - 256 if byte >= 128 else byte) & 0xFFFFFFFF
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def sign(data):
    """A signed document {"data": ..., "signature": n} for a JSON-compatible value."""
    compact = json.dumps(data, separators=(",", ":"), ensure_ascii=False).encode()
    return json.dumps({"data": data, "signature": crc32c_seeded(compact)})


class Server:
    """One server process in its own temporary folder, with a fake browser opener on its PATH."""

    def __init__(self, folder=None):
        self._temp = None
        if folder is None:
            self._temp = tempfile.TemporaryDirectory(prefix="morvik-e2e-")
            folder = self._temp.name
        self.folder = folder
        self.port = free_port()
        self.socket_port = free_port()
        self.binary = BINARY
        self.popen_options = {}  # further arguments of subprocess.Popen (a user to run as, say)
        self.process = None
        self._out = None
        self._err = None
        bin_folder = os.path.join(folder, "fake-bin")
        os.makedirs(bin_folder, exist_ok=True)
        self.browser_log = os.path.join(folder, "browser.log")
        opener = os.path.join(bin_folder, "xdg-open")
        with open(opener, "w") as script:
            script.write('#!/bin/sh\nprintf "%s\\n" "$*" >> "{}"\n'.format(self.browser_log))
        os.chmod(opener, 0o755)
        self.env = dict(os.environ, PATH=bin_folder + os.pathsep + os.environ.get("PATH", ""))

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, text):
        """Replaces the file in one step, so that a running server never reads half of it."""
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full + ".new", "w", newline="") as file:
            file.write(text)
        os.replace(full + ".new", full)

    def read(self, name):
        with open(self.path(name), newline="") as file:
            return file.read()

    def write_config(self, **overrides):
        """A config.json for a server that runs until it is stopped: no browser, no time-out."""
        settings = {
            "port": self.port,
            "host": "127.0.0.1",
            "socketPort": self.socket_port,
            "socketServer": True,
            "disableUsb": True,
            "startBrowser": False,
            "hideConsole": False,
            "autoOffTimeout": 0,
        }
        settings.update(overrides)
        self.write("config.json", json.dumps(settings))

    def start(self, *args):
        self._out = open(self.path("stdout.txt"), "wb")
        self._err = open(self.path("stderr.txt"), "wb")
        self.process = subprocess.Popen(
            [self.binary, *args], cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL,
            stdout=self._out, stderr=self._err, **self.popen_options)
        return self

    def answers(self):
        """Waits until the HTTP port accepts a connection (no request is sent). False if the process ended."""
        def connected():
            if self.process.poll() is not None:
                return "ended"
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return "up"
            except OSError:
                return None
        return wait_for(connected) == "up"

    def run(self, *args):
        """Starts with --disable-usb and the arguments, and waits until it answers."""
        self.start("--disable-usb", *args)
        if not self.answers():
            raise AssertionError("server did not come up:\n" + self.stdout() + self.stderr())
        return self

    def wait(self, seconds=WAIT_SECONDS):
        """The exit code, or None when the process still runs after the time given."""
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def stdout(self):
        return self.read("stdout.txt")

    def stderr(self):
        return self.read("stderr.txt")

    def browser_calls(self, expected=1):
        """The URLs the fake opener received, after waiting for the expected number of them."""
        def calls():
            if not os.path.exists(self.browser_log):
                return []
            with open(self.browser_log) as log:
                lines = log.read().splitlines()
            return lines if len(lines) >= expected else []
        return wait_for(calls, seconds=5.0) or calls()

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_SECONDS)

    def request(self, method, path, body=None, headers=None):
        """(status, headers as a list of pairs, body text) on a fresh connection."""
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, reply.getheaders(), reply.read().decode("utf-8", "replace")
        finally:
            connection.close()

    def raw(self, data):
        """Sends raw bytes and reads until the server closes the connection or the head and a
        Content-Length body have arrived. Returns (bytes received, whether the server closed)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_SECONDS) as connection:
            connection.sendall(data)
            received = b""
            deadline = time.monotonic() + WAIT_SECONDS
            while time.monotonic() < deadline:
                chunk = connection.recv(65536)
                if not chunk:
                    return received, True
                received += chunk
                head, _, body = received.partition(b"\r\n\r\n")
                if not _:
                    continue
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                if len(body) >= length:
                    # Give a closing server a moment to show it.
                    connection.settimeout(1.0)
                    try:
                        return received, connection.recv(1) == b""
                    except socket.timeout:
                        return received, False
            return received, False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            if self.wait(5) is None:
                self.process.kill()
                self.process.wait(5)
        for stream in (self._out, self._err):
            if stream is not None:
                stream.close()

    def cleanup(self):
        self.stop()
        if self._temp is not None:
            self._temp.cleanup()


def header(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def has_cors(headers):
    return any(key.lower().startswith("access-control-") for key, _ in headers)
