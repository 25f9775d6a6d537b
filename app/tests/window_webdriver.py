"""The desktop program under a real X server and session bus, driven through WebKitWebDriver.

Each test starts `quendra` through the driver in a fresh home folder and talks to its main
window's page; the page reaches the shell only through the command bridge. Run under
`xvfb-run -a dbus-run-session -- python3 window_webdriver.py PROGRAM [TEST...]`.
"""
import base64
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROGRAM = None
WATCHER = None
SCREENSHOTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "screenshots")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, seconds=20, what="condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class LoopbackSite:
    """A web site on a loopback port: one page, and a record of every request it got."""

    def __init__(self):
        site = self
        self.paths = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                site.paths.append(self.path)
                body = b"<!doctype html><title>fremd</title><p>fremd</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# WebKit's line when the port the driver chose for the program's inspector is already taken.
INSPECTOR_PORT_TAKEN = "Failed to start remote inspector server"


class PortTaken(AssertionError):
    """The session did not start because the program's inspector port was taken meanwhile."""


class Driver:
    """One WebKitWebDriver process and one session on the program."""

    def __init__(self, env, args, binary, log):
        self.port = free_port()
        self.session = None
        # The driver's output and the program's (which inherits it), for a start that fails.
        with open(log, "ab") as out:
            self.proc = subprocess.Popen(
                ["WebKitWebDriver", "--port=%d" % self.port],
                env=env, stdout=out, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        wait_for(self._up, what="the driver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": list(args)}}}}
        try:
            self.session = self.request("POST", "/session", caps, timeout=60)["sessionId"]
        except Exception as e:
            self.close()
            with open(log, errors="replace") as f:
                said = f.readlines()[-60:]
            failure = PortTaken if any(INSPECTOR_PORT_TAKEN in l for l in said) else AssertionError
            raise failure("no session: %s; the driver and the program wrote:\n%s"
                          % (e, "".join(said))) from e

    def _up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError("%s %s: %s" % (method, path, e.read().decode()))

    def s(self, method, path, body=None):
        return self.request(method, "/session/" + self.session + path, body)

    def run(self, script, *args):
        """Runs an async function body in the page; `done` is the last argument."""
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """The page's call of one command: {"ok": value} or {"err": value}."""
        return self.run(
            "const done = arguments[arguments.length - 1];"
            "window.__QUENDRA__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({err: e}));",
            command, args if args is not None else {})

    def close(self):
        try:
            if self.session:
                self.request("DELETE", "/session/" + self.session, timeout=10)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class WsPeer:
    """A plain WebSocket server on a loopback port: the far end of the shell's connections."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(20)
        self.port = self.sock.getsockname()[1]

    def accept_in_background(self):
        return concurrent.futures.ThreadPoolExecutor(1).submit(self._accept)

    def _accept(self):
        conn, _ = self.sock.accept()
        conn.settimeout(20)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                raise AssertionError("the handshake ended early")
            head += chunk
        key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", head).group(1)
        accept = base64.b64encode(hashlib.sha1(
            key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return conn

    def send(self, conn, text):
        data = text.encode()
        conn.sendall(bytes([0x81, len(data)]) + data)

    def closed(self, conn, seconds=15):
        """Whether the shell ends the connection within `seconds`."""
        conn.settimeout(seconds)
        try:
            while conn.recv(4096):
                pass
            return True
        except socket.timeout:
            return False
        except OSError:
            return True

    def close(self):
        self.sock.close()


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quendra-window-")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "QUENDRA_TEST_AUTOMATION": "1",
        })
        self.driver = None

    def tearDown(self):
        if getattr(self, "watcher", None):
            self.watcher.kill()
            self.watcher.wait()
        if self.driver:
            self.driver.close()
            self.stop_program()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, *args, **env):
        self.env.update(env)
        # The driver starts the program through this script, which keeps its exit status.
        self.status_file = os.path.join(self.home, "status")
        self.pid_file = os.path.join(self.home, "pid")
        wrapper = os.path.join(self.home, "quendra.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n"%s" "$@" &\necho $! > "%s"\nwait $!\necho $? > "%s"\n'
                    % (PROGRAM, self.pid_file, self.status_file))
        os.chmod(wrapper, 0o755)
        log = os.path.join(self.home, "output.log")
        try:
            self.driver = Driver(self.env, args, wrapper, log)
        except PortTaken:
            # The driver picks the program's inspector port itself, and a test beside this one
            # can take it first: one more start, with a port the driver picks anew.
            self.stop_program()
            self.driver = Driver(self.env, args, wrapper, log)
        wait_for(lambda: self.driver.run(
            "arguments[0](document.readyState === 'complete' && !!window.__QUENDRA__)"),
            what="the page")
        return self.driver

    def stop_program(self):
        """Ends the program this test started, if it still runs."""
        try:
            pid = int(open(self.pid_file).read())
        except (OSError, ValueError):
            return
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            return
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.kill(pid, 9)

    def exit_status(self):
        text = wait_for(lambda: os.path.exists(self.status_file) and open(self.status_file).read(),
                        what="the program to end")
        return int(text)

    def data(self, *parts):
        return os.path.join(self.home, "data", "Quendra", *parts)

    def test_window_loads_the_client_from_the_shell_scheme(self):
        d = self.start()
        self.assertEqual(d.s("GET", "/url"), "quendra-app://localhost/index.html")
        self.assertEqual(d.invoke("plugin:window|title"), {"ok": "Quendra"})
        self.assertEqual(d.invoke("plugin:window|is_visible"), {"ok": True})
        rect = d.s("GET", "/window/rect")
        self.assertEqual((rect["width"], rect["height"]), (1180, 760))
        rect = d.s("POST", "/window/rect", {"width": 300, "height": 200})
        self.assertEqual((rect["width"], rect["height"]), (760, 480))
        # The page's own script ran: the client drew its root element.
        wait_for(lambda: d.run("arguments[0](document.querySelector('#app').children.length)"),
                 what="the client's first screen")
        os.makedirs(SCREENSHOTS, exist_ok=True)
        import base64
        with open(os.path.join(SCREENSHOTS, "main-window.png"), "wb") as f:
            f.write(base64.b64decode(d.s("GET", "/screenshot")))

    def test_calls_are_answered_once_each(self):
        d = self.start()
        info = d.invoke("app_info")["ok"]
        self.assertEqual(info["version"], "1.0.2")
        self.assertEqual(info["data_dir"], self.data())
        self.assertIs(info["background"], False)
        raw = d.run("fetch('ipc://localhost/app_info', {method: 'POST', body: '{}',"
                    "  headers: {'Content-Type': 'application/json'}})"
                    ".then(r => r.text()).then(arguments[0]);")
        self.assertEqual([k for k, _ in json.loads(raw, object_pairs_hook=lambda p: p)],
                         ["version", "data_dir", "log_dir", "background", "user_name"])
        # No hosted server in a fresh data folder (or, before hosting exists, its placeholder).
        hosts = d.invoke("host_list")
        self.assertIn(hosts, ({"ok": []},
                              {"err": "Diese Funktion ist in dieser Version noch nicht verfügbar"}))
        self.assertEqual(d.invoke("no_such_command"), {"err": "Command no_such_command not found"})
        self.assertEqual(d.invoke("client_log", {"level": "info", "message": 5}), {
            "err": "invalid args `message` for command `client_log`: "
                   "invalid type: integer `5`, expected a string"})
        # The window layer's own commands.
        self.assertEqual(d.invoke("plugin:global-shortcut|register", {"shortcut": "Ctrl+M"}), {
            "err": "Globale Tastenkürzel werden in dieser Sitzung nicht unterstützt"})
        for url in ("file:///etc/passwd", "javascript:alert(1)", "quendra-app://localhost/",
                    "tel:+4930123456"):
            self.assertEqual(d.invoke("plugin:opener|open_url", {"url": url}),
                             {"err": "Die Adresse „%s“ darf nicht geöffnet werden." % url}, url)
        # An address in scope is not opened with a named program either.
        self.assertIn("err", d.invoke("plugin:opener|open_url",
                                      {"url": "https://example.org/", "with": "firefox"}))
        # Family commands the tables do not grant are refused before anything runs.
        for command in ("plugin:nothing|here", "plugin:window|hide", "plugin:dialog|ask"):
            self.assertEqual(d.invoke(command),
                             {"err": "Der Befehl „%s“ ist hier nicht erlaubt." % command})
        # A task command: its answer comes from the runtime.
        self.assertEqual(d.invoke("ink_overlay", {"show": True}), {"ok": False})
        # Many calls at once, each answered exactly once with its own answer.
        got = d.run(
            "const done = arguments[0];"
            "const calls = [];"
            "for (let i = 0; i < 40; i++) calls.push(window.__QUENDRA__.invoke("
            "  i % 2 ? 'secret_get' : 'remote_set_target', i % 2 ? {name: 'n' + i} : {label: null}"
            ").then(v => ({i, v}), e => ({i, e}))); Promise.all(calls).then(done);")
        self.assertEqual(len(got), 40)
        for r in got:
            self.assertIsNone(r.get("v"), r)
            self.assertNotIn("e", r)

    def test_raw_body_reaches_the_command_with_its_headers(self):
        d = self.start()
        target = os.path.join(self.home, "saved.bin")
        # No save dialog granted the path: the shell refuses it.
        r = d.invoke("file_save_begin", {"path": target})
        self.assertIn("err", r)
        r = d.run(
            "const done = arguments[0];"
            "window.__QUENDRA__.invoke('file_save_chunk', new Uint8Array([1,2,3]), "
            "  {headers: {'x-id': '77'}}).then(v => done({ok: v}), e => done({err: e}));")
        self.assertIn("err", r)
        self.assertNotIn("x-id fehlt", json.dumps(r))

    def test_malformed_calls_are_refused_and_the_program_answers_on(self):
        d = self.start()
        # A command name that is no UTF-8 once the request path is decoded.
        for path in ("%FF", "caf%E9", "plugin:%FF", "plugin%3Awindow%7Cshow%C3"):
            got = d.run("fetch('ipc://localhost/' + arguments[0], {method: 'POST', body: '{}',"
                        "  headers: {'Content-Type': 'application/json'}})"
                        ".then(r => r.json()).then(arguments[1], e => arguments[1](String(e)));",
                        path)
            self.assertIsInstance(got, str, path)
            self.assertTrue(got.startswith("Command ") or got.startswith("Der Befehl"),
                            (path, got))
            self.assertIn("\ufffd", got, path)
            self.assertEqual(d.invoke("app_info")["ok"]["version"], "1.0.2", path)
        # The window layer's own commands read their arguments like every other command: a
        # nesting too deep for the argument reader is refused, and the program answers on.
        post = ("const [command, head, done] = arguments; const depth = 200000;"
                "const body = head + '['.repeat(depth) + ']'.repeat(depth) + '}';"
                "fetch('ipc://localhost/' + encodeURIComponent(command), {method: 'POST',"
                "  body, headers: {'Content-Type': 'application/json'}})"
                ".then(r => r.text()).then(t => done(JSON.parse(t)), e => done(String(e)));")
        for command, head in (
                ("plugin:event|emit", '{"event": "tief", "payload": '),
                ("plugin:event|emit_to", '{"target": "main", "event": "tief", "payload": '),
                ("plugin:window|set_title", '{"value": "x", "extra": ')):
            got = d.run(post, command, head)
            self.assertIsInstance(got, str, command)
            self.assertTrue(got.startswith("invalid args for command `%s`" % command),
                            (command, got[:200]))
            self.assertEqual(d.invoke("app_info")["ok"]["version"], "1.0.2", command)
        # A payload of ordinary depth still reaches the page.
        got = d.run("const done = arguments[0];"
                    "window.__QUENDRA__.listen('flach', e => done(e.payload));"
                    "window.__QUENDRA__.emit('flach', {a: [[{b: [1]}]]});")
        self.assertEqual(got, {"a": [[{"b": [1]}]]})

    def opener_probe(self):
        """Makes a handler of the session's opener for web and mail links that writes each
        address it gets to a file; returns that file's path."""
        opened = os.path.join(self.home, "opened")
        probe = os.path.join(self.home, "probe.sh")
        with open(probe, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % opened)
        os.chmod(probe, 0o755)
        apps = os.path.join(self.home, "data", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "quendra-probe.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Probe\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;"
                    "x-scheme-handler/mailto;\n" % probe)
        os.makedirs(os.path.join(self.home, "config"), exist_ok=True)
        with open(os.path.join(self.home, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(
                "x-scheme-handler/%s=quendra-probe.desktop\n" % s
                for s in ("http", "https", "mailto")))
        return opened

    def click(self, d, css):
        element = d.s("POST", "/element", {"using": "css selector", "value": css})
        d.s("POST", "/element/%s/click" % next(iter(element.values())), {})

    def test_calls_from_a_foreign_page_are_refused(self):
        opened = self.opener_probe()
        d = self.start()
        main = d.s("GET", "/window")
        d.run("window.__marker = 1; document.body.insertAdjacentHTML('beforeend',"
              "  '<a id=l1 href=\"https://example.invalid/a?b=1\">1</a>"
              "   <a id=l2 target=_blank href=\"http://example.invalid/b\">2</a>"
              "   <a id=l3 href=\"mailto:jemand@example.invalid\">3</a>"
              "   <a id=l4 href=\"data:text/html,<p>fremd</p>\">4</a>"
              "   <a id=l5 target=_blank href=\"data:text/html,<p>fremd</p>\">5</a>');"
              "arguments[0](null);")
        # No foreign page replaces the own one: neither the page's script nor a followed link
        # leaves the shell's scheme, and no second window opens.
        d.run("location.href = 'data:text/html,<p>fremd</p>'; arguments[0](null);")
        d.run("window.open('https://example.invalid/popup'); arguments[0](null);")
        self.click(d, "#l4")
        self.click(d, "#l5")
        # Web and mail links the user follows go to the system's opener instead.
        for css in ("#l1", "#l2", "#l3"):
            self.click(d, css)
        wanted = ["https://example.invalid/a?b=1", "http://example.invalid/b",
                  "mailto:jemand@example.invalid"]
        wait_for(lambda: os.path.exists(opened) and
                 sorted(open(opened).read().split()) == sorted(wanted),
                 what="the links at the opener")
        self.assertEqual(d.s("GET", "/url"), "quendra-app://localhost/index.html")
        self.assertEqual(d.run("arguments[0](window.__marker)"), 1)
        self.assertEqual(d.s("GET", "/window/handles"), [main])
        self.assertEqual(sorted(open(opened).read().split()), sorted(wanted))
        self.assertEqual(d.invoke("app_info")["ok"]["version"], "1.0.2")
        self.assertFalse(os.path.exists(self.data("client.json")))

    def test_the_page_policy_admits_the_bridge_and_a_remote_page_is_refused(self):
        site = LoopbackSite()
        self.addCleanup(site.close)
        d = self.start()
        # The page came with the embedded configuration's policy.
        policy = d.run("fetch('/index.html').then(r => r.headers.get("
                       "'Content-Security-Policy')).then(arguments[0]);")
        self.assertTrue(policy.startswith("default-src 'self'; script-src 'self' 'sha256-"),
                        policy)
        self.assertIn("; connect-src 'self' blob: ipc: http://ipc.localhost;", policy)
        # Under it a connection elsewhere is refused, and the bridge is reached.
        got = d.run(
            "const done = arguments[1]; const seen = [];"
            "document.addEventListener('securitypolicyviolation',"
            "  e => seen.push(e.violatedDirective + ' ' + e.blockedURI));"
            "const settle = p => p.then(() => 'ok', () => 'refused');"
            "(async () => {"
            "  const elsewhere = await settle(fetch(arguments[0] + '/elsewhere'));"
            "  const info = await window.__QUENDRA__.invoke('app_info');"
            "  await new Promise(r => setTimeout(r, 0));"
            "  done({elsewhere, version: info.version, seen});"
            "})();", site.url)
        self.assertEqual(got["elsewhere"], "refused")
        self.assertEqual(got["version"], "1.0.2")
        self.assertEqual(len(got["seen"]), 1, got)
        self.assertTrue(got["seen"][0].startswith("connect-src " + site.url), got)
        self.assertEqual(site.paths, [])
        # A remote page never loads in the main window at all (the navigation policy keeps
        # it on the shell's own pages): test_calls_from_a_foreign_page_are_refused.

    def web_process(self):
        """The pid of the program's web process."""
        program = int(open(self.pid_file).read())
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == program and "WebKitWebProces" in stat[:stat.rindex(")")]:
                return int(entry)
        return None

    def test_channels_of_a_replaced_page_fail_their_sender(self):
        peer = WsPeer()
        d = self.start()
        open_script = (
            "const done = arguments[arguments.length - 1]; window.__got = [];"
            "const ch = new window.__QUENDRA__.Channel(m => window.__got.push(m));"
            "window.__QUENDRA__.invoke('ws_open', {id: arguments[0],"
            "  address: 'http://127.0.0.1:' + arguments[1], fingerprint: null, onEvent: ch})"
            ".then(v => done({ok: v, channel: ch.id}), e => done({err: e}));")

        def open_ws(name):
            conn = peer.accept_in_background()
            self.assertEqual(d.run(open_script, name, peer.port), {"ok": None, "channel": 1})
            return conn.result()

        def got():
            return d.run("arguments[0](window.__got)")

        first = open_ws("a")
        peer.send(first, "eins")
        wait_for(lambda: got() == [{"kind": "message", "data": "eins"}], what="the message")
        d.s("POST", "/refresh", {})
        wait_for(lambda: d.run("arguments[0](!!window.__QUENDRA__ && !window.__got)"),
                 what="the page again")
        # The new page's first channel has the same number as the old page's.
        second = open_ws("b")
        peer.send(first, "zwei")
        self.assertTrue(peer.closed(first), "the old page's connection stays open")
        peer.send(second, "drei")
        wait_for(lambda: got(), what="the new page's message")
        self.assertEqual(got(), [{"kind": "message", "data": "drei"}])
        # A crashed web process: the old channels fail and the window loads its page again in
        # a new web process (the driver drops its session on a crash, so it sees no more).
        pid = wait_for(self.web_process, what="the web process")
        os.kill(pid, 9)
        wait_for(lambda: self.web_process() not in (None, pid), what="a new web process")
        peer.send(second, "vier")
        self.assertTrue(peer.closed(second), "the crashed page's connection stays open")
        peer.close()

    def test_the_ink_page_may_not_call_window_commands(self):
        d = self.start(QUENDRA_TEST_INK_TARGET="10,20,300,200")
        self.assertEqual(d.invoke("ink_overlay", {"show": True}), {"ok": True})
        main = d.s("GET", "/window")
        handles = wait_for(lambda: [h for h in d.s("GET", "/window/handles") if h != main],
                           what="the ink window")
        d.s("POST", "/window", {"handle": handles[0]})
        wait_for(lambda: d.run("arguments[0](!!window.__QUENDRA__)"), what="the ink page")
        self.assertEqual(d.run("arguments[0](window.__QUENDRA__.label)"), "ink")
        # Placed over the target (physical pixels; the test display has scale 1).
        rect = d.s("GET", "/window/rect")
        self.assertEqual((rect["x"], rect["y"], rect["width"], rect["height"]),
                         (10, 20, 300, 200))
        for command in ("plugin:window|show", "app_info", "ink_overlay"):
            self.assertEqual(d.invoke(command, {"show": False}),
                             {"err": "Der Befehl „%s“ ist hier nicht erlaubt." % command})
        self.assertEqual(d.invoke("plugin:event|emit_to",
                                  {"target": "main", "event": "ink-ping", "payload": 1}),
                         {"ok": None})
        d.run("window.__marks = []; window.__QUENDRA__.listen('ink',"
              "  e => window.__marks.push(e.payload)); arguments[0](null);")
        d.s("POST", "/window", {"handle": main})
        # The main page sends marks to the window "ink" only; events arrive in order, so any
        # mark sent here would come before the closing event.
        seen_main = d.run("const done = arguments[0]; const seen = [];"
                          "window.__QUENDRA__.listen('ink', e => seen.push(e.payload));"
                          "window.__QUENDRA__.listen('end', () => done(seen));"
                          "window.__QUENDRA__.emitTo('ink', 'ink', {x: 0.5, y: 0.25})"
                          ".then(() => window.__QUENDRA__.emitTo('main', 'end', null));")
        self.assertEqual(seen_main, [])
        d.s("POST", "/window", {"handle": handles[0]})
        wait_for(lambda: d.run("arguments[0](window.__marks)") == [{"x": 0.5, "y": 0.25}],
                 what="the marks in the ink window")
        d.s("POST", "/window", {"handle": main})
        if shutil.which("xdotool"):
            # Clicks on the covered area pass through the overlay to the main window.
            d.run("window.__clicks = 0; document.addEventListener('click',"
                  "  () => window.__clicks++, true); arguments[0](null);")
            subprocess.run(["xdotool", "mousemove", "150", "120", "click", "1"], env=self.env,
                           check=True)
            wait_for(lambda: d.run("arguments[0](window.__clicks)") == 1,
                     what="the click to reach the main window")
        # Shown again while it exists: placed again, no second window.
        self.assertEqual(d.invoke("ink_overlay", {"show": True}), {"ok": True})
        self.assertEqual(len(d.s("GET", "/window/handles")), 2)
        # The overlay is destroyed, not hidden.
        self.assertEqual(d.invoke("ink_overlay", {"show": False}), {"ok": False})
        wait_for(lambda: d.s("GET", "/window/handles") == [main], what="the ink window to go")

    def test_events_reach_the_page_in_order(self):
        d = self.start()
        got = d.run(
            "const done = arguments[0]; const seen = [];"
            "window.__QUENDRA__.listen('tick', e => { seen.push(e.payload);"
            "  if (seen.length === 20) done(seen); });"
            "(async () => { for (let i = 0; i < 20; i++)"
            "  await window.__QUENDRA__.emit('tick', i); })();")
        self.assertEqual(got, list(range(20)))

    def test_background_starts_hidden_and_a_second_start_shows_it(self):
        d = self.start("--background")
        self.assertEqual(d.invoke("plugin:window|is_visible"), {"ok": False})
        self.assertIs(d.invoke("app_info")["ok"]["background"], True)
        second = subprocess.run([PROGRAM], env=self.env, timeout=20,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(second.returncode, 0, second.stdout)
        wait_for(lambda: d.invoke("plugin:window|is_visible") == {"ok": True},
                 what="the window to show")

    def test_closing_hides_with_minimize_to_tray_and_quits_without(self):
        d = self.start()
        d.invoke("plugin:window|close")
        self.assertEqual(d.invoke("plugin:window|is_visible"), {"ok": False})
        cfg = d.invoke("config_load")["ok"]["config"]
        cfg["minimize_to_tray"] = False
        self.assertEqual(d.invoke("config_save", {"config": cfg}), {"ok": None})
        try:
            d.run("window.__QUENDRA__.invoke('plugin:window|close'); arguments[0](null);")
        except AssertionError:
            pass  # the program may end before the driver has its answer
        self.assertEqual(self.exit_status(), 0)

    def test_save_dialog_grants_the_chosen_path_once(self):
        if not shutil.which("xdotool"):
            self.skipTest("xdotool is not installed")
        d = self.start()
        target = os.path.join(self.home, "Ablage", "bericht.txt")
        os.makedirs(os.path.dirname(target))
        d.run("window.__dialog = window.__QUENDRA__.invoke('plugin:dialog|save',"
              "  {defaultPath: arguments[0]}); arguments[1](null);", target)
        # The dialog has the suggested name in its focused name field: Return accepts it.
        wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "Speichern"],
                                        env=self.env, stdout=subprocess.PIPE).stdout.strip(),
                 what="the save dialog")
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)
        got = d.run("window.__dialog.then(arguments[0], e => arguments[0]({err: e}));")
        self.assertEqual(got, target)
        begun = d.invoke("file_save_begin", {"path": target})
        self.assertIn("ok", begun)
        again = d.invoke("file_save_begin", {"path": target})
        self.assertIn("err", again)  # the grant is used up

    def test_save_dialog_refuses_a_path_the_answer_cannot_carry(self):
        if not shutil.which("xdotool"):
            self.skipTest("xdotool is not installed")
        # File names in Latin-1: the name "bericht-ä.txt" the user accepts is no UTF-8 on disk.
        d = self.start(G_FILENAME_ENCODING="ISO-8859-1")
        folder = os.path.join(self.home, "Ablage")
        os.makedirs(folder)
        d.run("window.__dialog = window.__QUENDRA__.invoke('plugin:dialog|save',"
              "  {defaultPath: arguments[0]}); arguments[1](null);",
              os.path.join(folder, "bericht-\u00e4.txt"))
        wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "Speichern"],
                                        env=self.env, stdout=subprocess.PIPE).stdout.strip(),
                 what="the save dialog")
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)
        got = d.run("window.__dialog.then(v => arguments[0]({ok: v}),"
                    " e => arguments[0]({err: e}));")
        self.assertIn("err", got)
        # The program answers on, and no path was granted.
        self.assertEqual(d.invoke("app_info")["ok"]["version"], "1.0.2")
        self.assertEqual(os.listdir(folder), [])

    def test_message_dialogs_answer_what_the_user_chose(self):
        if not shutil.which("xdotool"):
            self.skipTest("xdotool is not installed")
        d = self.start()
        # One command for the three dialogs: asking, confirming and the plain message.
        for buttons, key, answer in (("YesNo", "Return", True), ("OkCancel", "Escape", False),
                                     (None, "Return", None)):
            args = {"message": "Wirklich?", "title": "Frage"}
            if buttons:
                args["buttons"] = buttons
            d.run("window.__dialog = window.__QUENDRA__.invoke('plugin:dialog|message',"
                  "  arguments[0]); arguments[1](null);", args)
            wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "Frage"],
                                            env=self.env, stdout=subprocess.PIPE).stdout.strip(),
                     what="the dialog")
            subprocess.run(["xdotool", "key", key], env=self.env, check=True)
            got = d.run("window.__dialog.then(v => arguments[0]({ok: v}),"
                        " e => arguments[0]({err: e}));")
            self.assertEqual(got, {"ok": answer}, buttons)
            wait_for(lambda: not subprocess.run(["xdotool", "search", "--name", "Frage"],
                                                env=self.env,
                                                stdout=subprocess.PIPE).stdout.strip(),
                     what="the dialog to close")

    def log_text(self):
        log = self.data("logs")
        text = ""
        for f in sorted(os.listdir(log)):
            with open(os.path.join(log, f)) as fh:
                text += fh.read()
        return text

    def test_server_autostart_off_is_logged_at_start(self):
        d = self.start()
        cfg = d.invoke("config_load")["ok"]["config"]
        self.assertNotIn("Server-Autostart ist in den Einstellungen abgeschaltet", self.log_text())
        cfg["hosts_autostart"] = False
        self.assertEqual(d.invoke("config_save", {"config": cfg}), {"ok": None})
        self.driver.close()
        self.stop_program()
        self.start()
        wait_for(lambda: "Server-Autostart ist in den Einstellungen abgeschaltet" in
                 self.log_text(), what="the start's event")
        self.assertEqual(
            self.log_text().count("INFO ombrisa_lib: Server-Autostart ist in den Einstellungen "
                                  "abgeschaltet"), 1)

    def test_autostart_switch_writes_and_removes_the_entry(self):
        d = self.start()
        entry = os.path.join(self.home, "config", "autostart", "quendra.desktop")
        self.assertEqual(d.invoke("plugin:autostart|is_enabled"), {"ok": False})
        self.assertEqual(d.invoke("plugin:autostart|enable"), {"ok": None})
        with open(entry) as f:
            text = f.read()
        self.assertIn("Exec=\"%s\" --background\n" % os.path.realpath(PROGRAM), text)
        self.assertEqual(d.invoke("plugin:autostart|is_enabled"), {"ok": True})
        self.assertEqual(d.invoke("plugin:autostart|disable"), {"ok": None})
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(d.invoke("plugin:autostart|is_enabled"), {"ok": False})

    def tray_labels(self, name, path):
        menu = gdbus(name, path, "org.freedesktop.DBus.Properties.Get",
                     "org.kde.StatusNotifierItem", "Menu")
        menu_path = re.search(r"objectpath '([^']+)'", menu).group(1)
        layout = gdbus(name, menu_path, "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "[]")
        items = re.findall(r"<\((\d+), \{([^}]*)\}", layout)
        labels = []
        for item_id, props in items:
            m = re.search(r"'label': <'([^']*)'>", props)
            sep = "'type': <'separator'>" in props
            labels.append((int(item_id), m.group(1) if m else ("---" if sep else None)))
        return menu_path, labels

    def start_with_bus_stub(self, *args):
        self.watcher = subprocess.Popen([WATCHER], stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.watcher.stdout.readline().strip(), "ready")
        return self.start(*args)

    def test_notifications_reach_the_notification_server(self):
        d = self.start_with_bus_stub()
        self.assertEqual(d.invoke("plugin:notification|is_permission_granted"), {"ok": True})
        # The stub reads bodies as markup, so a message's markup arrives escaped and shows as
        # typed; the title is plain text and goes as it is.
        cases = [
            ("Neue Nachricht", "Hallo Welt", "Hallo Welt"),
            ("A & <b>B</b>", '<a href="https://x">hier</a> & <img src=\'file:///etc\'> <b>',
             "&lt;a href=&quot;https://x&quot;&gt;hier&lt;/a&gt; &amp; "
             "&lt;img src=&apos;file:///etc&apos;&gt; &lt;b&gt;"),
        ]
        for title, body, shown in cases:
            with self.subTest(body=body):
                self.assertEqual(d.invoke("plugin:notification|notify",
                                          {"title": title, "body": body}),
                                 {"ok": None})
                lines = []
                while not lines or not lines[-1].startswith("notify "):
                    lines.append(self.watcher.stdout.readline().strip())
                self.assertEqual(lines[-1], "notify Quendra|%s|%s" % (title, shown))

    def test_tray_item_registers_with_its_labels_and_quits(self):
        d = self.start_with_bus_stub()
        kind, name, path = self.watcher.stdout.readline().split()
        self.assertEqual(kind, "item")
        props = gdbus(name, path, "org.freedesktop.DBus.Properties.GetAll",
                      "org.kde.StatusNotifierItem")
        self.assertIn("'Id': <'main'>", props)
        self.assertIn("'Title': <'Quendra'>", props)
        # The icon is the program's own 32 x 32 image, written where the tray host looks.
        self.assertIn("'IconName': <'quendra-tray'>", props)
        folder = re.search(r"'IconThemePath': <'([^']+)'>", props).group(1)
        with open(os.path.join(folder, "quendra-tray.png"), "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (32, 32))
        menu_path, labels = self.tray_labels(name, path)
        self.assertEqual([l for _, l in labels], ["Quendra öffnen", "---", "Beenden"])
        self.assertEqual(d.invoke("set_tray_labels", {"open": "Open Quendra", "quit": "Quit"}),
                         {"ok": None})
        menu_path, labels = self.tray_labels(name, path)
        self.assertEqual([l for _, l in labels], ["Open Quendra", "---", "Quit"])
        # "open" shows the hidden window, "quit" ends the program with 0.
        d.invoke("plugin:window|close")
        self.assertEqual(d.invoke("plugin:window|is_visible"), {"ok": False})
        gdbus(name, menu_path, "com.canonical.dbusmenu.Event", str(labels[0][0]), "clicked",
              "<int32 0>", "0")
        wait_for(lambda: d.invoke("plugin:window|is_visible") == {"ok": True},
                 what="the window to show")
        gdbus(name, menu_path, "com.canonical.dbusmenu.Event", str(labels[2][0]), "clicked",
              "<int32 0>", "0")
        self.assertEqual(self.exit_status(), 0)

    def server_info(self, port):
        """The hosted server's answer on its loopback port, or None when nothing answers."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        try:
            with urllib.request.urlopen("https://127.0.0.1:%d/api/v1/info" % port, timeout=2,
                                        context=context) as r:
                return r.status
        except (OSError, urllib.error.URLError):
            return None

    def test_quit_stops_a_running_hosted_server(self):
        # One hosted server on a loopback port of its own, without STUN.
        port = free_port()
        os.makedirs(self.data("server"))
        with open(self.data("server", "server.toml"), "w") as f:
            f.write('bind = "127.0.0.1"\nport = %d\n[media]\nstun_enabled = false\n' % port)
        with open(self.data("hosts.json"), "w") as f:
            json.dump({"hosts": [{"id": "main", "name": "Probe", "dir": "server",
                                  "autostart": False}], "rev": 1}, f)
        d = self.start_with_bus_stub()
        kind, name, path = self.watcher.stdout.readline().split()
        started = d.invoke("host_start", {"id": "main"})
        self.assertIn("ok", started, started)
        host = started["ok"]
        self.assertEqual((host["running"], host["port"]), (True, port), host)
        self.assertEqual(self.server_info(port), 200)
        # While a server runs, closing the window only hides it, tray or not.
        cfg = d.invoke("config_load")["ok"]["config"]
        cfg["minimize_to_tray"] = False
        self.assertEqual(d.invoke("config_save", {"config": cfg}), {"ok": None})
        d.invoke("plugin:window|close")
        self.assertEqual(d.invoke("plugin:window|is_visible"), {"ok": False})
        self.assertEqual(d.invoke("host_status", {"id": host["id"]})["ok"]["running"], True)
        # "Beenden" stops the server in order, then the program ends with 0.
        menu_path, labels = self.tray_labels(name, path)
        gdbus(name, menu_path, "com.canonical.dbusmenu.Event", str(labels[2][0]), "clicked",
              "<int32 0>", "0")
        self.assertEqual(self.exit_status(), 0)
        self.assertIsNone(self.server_info(port))
        # Stopped by the quit itself, before the program began to end.
        log = self.log_text()
        self.assertIn("server stopped", log)
        self.assertLess(log.index("server stopped"), log.index("Quendra stopping"))
        wal = self.data("server", "kestrum.db-wal")
        self.assertTrue(not os.path.exists(wal) or os.path.getsize(wal) == 0)


def gdbus(name, path, method, *args):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", path,
                          "--method", method, *args], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=10)
    if out.returncode != 0:
        raise AssertionError("gdbus %s: %s" % (method, out.stdout))
    return out.stdout


if __name__ == "__main__":
    PROGRAM = os.path.realpath(sys.argv[1])
    WATCHER = os.path.realpath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
