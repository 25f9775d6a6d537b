"""The web client inside the real desktop program, driven through WebKitWebDriver.

The program runs in a fresh home folder under its own X server and session bus (window_run.sh);
its page reaches servers only through the shell's commands. A headless server on a loopback port
plays the server that is not hosted here: first contact asks to trust its certificate, the owner
registers through the shell transport, sends a message, uploads and downloads a file with
progress, and after the server's certificate is replaced the client warns with both
fingerprints. Hosting is driven from the hosting screen when the program offers it.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

PROGRAM = None
SERVER = None
SCREENSHOTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "screenshots")
NOT_YET = "Diese Funktion ist in dieser Version noch nicht verfügbar"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, seconds=30, what="condition"):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def fingerprint(url):
    host, port = re.match(r"https://([^:/]+):(\d+)", url).groups()
    pem = ssl.get_server_certificate((host, int(port)))
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest().upper()


class Driver:
    """One WebKitWebDriver process and one session on the program."""

    def __init__(self, env, binary):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        wait_for(self._up, what="the driver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": []}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def _up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=60):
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

    def js(self, script, *args):
        """Runs a function body synchronously in the page and answers its return value."""
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run(self, script, *args):
        """Runs an async function body in the page; `done` is the last argument."""
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def has(self, css):
        return self.js("return !!document.querySelector(arguments[0]);", css)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? e.innerText : null;", css)

    def click(self, css):
        wait_for(lambda: self.has(css), what=css)
        self.js("document.querySelector(arguments[0]).click();", css)

    def click_text(self, css, text):
        """Clicks the first element matching css whose text is `text`."""
        found = wait_for(lambda: self.js(
            "const e = [...document.querySelectorAll(arguments[0])]"
            ".find(x => x.innerText.trim() === arguments[1]);"
            "if (e) { e.click(); return true; } return false;", css, text), what=text)
        return found

    def fill(self, css, value):
        wait_for(lambda: self.has(css), what=css)
        self.js("const e = document.querySelector(arguments[0]);"
                "const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e), 'value').set;"
                "set.call(e, arguments[1]);"
                "e.dispatchEvent(new Event('input', {bubbles: true}));", css, value)

    def invoke(self, command, args=None):
        return self.run("const done = arguments[arguments.length - 1];"
                        "window.__QUENDRA__.invoke(arguments[0], arguments[1])"
                        ".then(v => done({ok: v}), e => done({err: e}));",
                        command, args if args is not None else {})

    def screenshot(self, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        with open(os.path.join(SCREENSHOTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def close(self):
        try:
            self.request("DELETE", "/session/" + self.session, timeout=10)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Server:
    """A headless server in a folder of its own on a loopback port, with TLS."""

    def __init__(self, root):
        self.dir = os.path.join(root, "server")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "server.toml"), "w") as f:
            f.write('bind = "127.0.0.1"\nport = %d\n[media]\nstun_enabled = false\nudp_port = %d\n'
                    % (free_port(), free_port()))
        self.proc = None
        self.url = None
        self.start()
        with open(os.path.join(self.dir, "setup-code.txt")) as f:
            self.setup_code = f.read().strip()

    def start(self):
        self.proc = subprocess.Popen([SERVER, self.dir], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            m = re.search(r"Quendra-Server läuft: (https://127\.0\.0\.1:\d+)", line)
            if m:
                self.url = m.group(1)
                return
            if not line and self.proc.poll() is not None:
                break
        raise AssertionError("the server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quendra-client-")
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
        self.server = None
        self.pid_file = os.path.join(self.home, "pid")
        # The shell seals sessions with a key from the Secret Service: an unlocked keyring on
        # this test's session bus serves it (it ends with the bus).
        if not shutil.which("gnome-keyring-daemon"):
            self.skipTest("gnome-keyring-daemon is not installed")
        run = os.path.join(self.home, "run")
        os.makedirs(run, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = run
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"x",
                       env=self.env, stdout=subprocess.DEVNULL, check=True, timeout=20)

    def tearDown(self):
        if self.driver:
            self.driver.close()
        self.stop_program()
        if self.server:
            self.server.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self):
        # The program starts in the home folder, where the save dialog offers to save.
        wrapper = os.path.join(self.home, "quendra.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\ncd "%s"\n"%s" "$@" &\necho $! > "%s"\nwait $!\n'
                    % (self.home, PROGRAM, self.pid_file))
        os.chmod(wrapper, 0o755)
        self.driver = d = Driver(self.env, wrapper)
        wait_for(lambda: d.js("return document.readyState === 'complete' && !!window.__QUENDRA__;"),
                 what="the page")
        # The client chose the shell transport: its frame with the server rail is there.
        wait_for(lambda: d.has("nav.rail"), what="the client's frame in the program")
        d.js("window.__progress = [];"
             "window.__QUENDRA__.listen('net://progress', e => window.__progress.push(e.payload));")
        return d

    def stop_program(self):
        try:
            pid = int(open(self.pid_file).read())
        except (OSError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        end = time.monotonic() + 15
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)

    def register_owner(self, d, code):
        d.click_text(".tabs button", "Registrieren")
        d.fill("input[name=username]", "anna")
        d.fill("input[name=password]", "anna-geheim-123")
        d.fill("input[name=invite]", code)
        d.click("form.signin-card button[type=submit]")

    def send(self, d, text):
        d.fill(".composer textarea", text)
        d.click_text(".composer button", "Senden")
        wait_for(lambda: d.js(
            "return [...document.querySelectorAll('.message-list article.message .content')]"
            ".some(e => e.innerText.includes(arguments[0]));", text), what="the message " + text)

    def accept_save_dialog(self):
        wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "speichern"],
                                        env=self.env, stdout=subprocess.PIPE).stdout.strip(),
                 what="the save dialog")
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)

    def test_a_server_elsewhere_trust_register_chat_transfer_and_a_changed_certificate(self):
        if not shutil.which("xdotool"):
            self.skipTest("xdotool is not installed")
        self.server = srv = Server(self.home)
        d = self.start()
        d.click('[aria-label="Server hinzufügen"]')
        d.fill("[data-testid=add-server] input[name=address]", srv.url)
        d.click("[data-testid=add-server] button[type=submit]")
        self.register_owner(d, srv.setup_code)

        # First contact: the certificate is unknown and the user is asked.
        old = fingerprint(srv.url)
        wait_for(lambda: d.has("[data-testid=trust-new]"), what="the trust question")
        shown = d.text("[data-testid=trust-new] [data-testid=fingerprint]")
        self.assertEqual(re.sub(r"\s+", "", shown), old)
        d.screenshot("client-trust-new")
        # A fresh question takes its answer only after a moment (a double click meant for
        # the one before must not answer it).
        wait_for(lambda: not d.has("[data-testid=trust-accept][aria-disabled=true]"),
                 what="the trust question's buttons")
        d.click("[data-testid=trust-accept]")
        d.click("form.signin-card button[type=submit]")
        wait_for(lambda: d.text("[data-testid=me-name]") == "anna", what="the owner's session")

        self.send(d, "Hallo aus dem Programm")
        # A file of 200,000 bytes goes up through net_upload and comes down through net_download.
        d.js("const bytes = new Uint8Array(200000).map((_, i) => (i * 13) % 256);"
             "const dt = new DataTransfer();"
             "dt.items.add(new File([bytes], 'bericht.bin', {type: 'application/octet-stream'}));"
             "const input = document.querySelector('[data-testid=file-input]');"
             "input.files = dt.files; input.dispatchEvent(new Event('change', {bubbles: true}));")
        wait_for(lambda: d.has("[data-testid=upload] .ok"), what="the upload")
        self.send(d, "Der Bericht")
        d.click("[data-testid=attachment-link]")
        self.accept_save_dialog()
        d.click('[aria-label^="Downloads"]')
        wait_for(lambda: d.has("[data-testid=download] .ok"), what="the download")
        path = d.js("return document.querySelector('[data-testid=download] .ok').title;")
        d.screenshot("client-downloads")
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data, bytes((i * 13) % 256 for i in range(200000)))
        progress = d.js("return window.__progress;")
        ups = [p for p in progress if p["id"].startswith("u")]
        downs = [p for p in progress if p["id"].startswith("d")]
        self.assertEqual((ups[-1]["done"], ups[-1]["total"]), (200000, 200000), progress)
        self.assertEqual(downs[-1]["done"], 200000, progress)
        d.js("document.querySelector('dialog[open] .frame-head button').click();")

        # The server gets a new certificate: the client warns with both fingerprints.
        srv.stop()
        shutil.rmtree(os.path.join(srv.dir, "tls"))
        srv.start()
        new = fingerprint(srv.url)
        self.assertNotEqual(new, old)
        wait_for(lambda: d.has("[data-testid=trust-changed]"), seconds=60,
                 what="the warning about the changed certificate")
        shown = d.js("return [...document.querySelectorAll("
                     "'[data-testid=trust-changed] [data-testid=fingerprint]')].map(e => e.innerText);")
        self.assertEqual([re.sub(r"\s+", "", t) for t in shown], [old, new])
        d.screenshot("client-trust-changed")
        # A fresh question takes its answer only after a moment (a double click meant for
        # the one before must not answer it).
        wait_for(lambda: not d.has("[data-testid=trust-accept][aria-disabled=true]"),
                 what="the trust question's buttons")
        d.click("[data-testid=trust-accept]")
        wait_for(lambda: not d.has("[data-testid=connection-banner]"), seconds=60,
                 what="the connection to come back")
        # The pin and the session are in the client configuration (saved a moment after the
        # change), the token only sealed.
        def saved_with_new_pin():
            try:
                with open(os.path.join(self.home, "data", "Quendra", "client.json")) as f:
                    c = json.load(f)
            except (OSError, ValueError):
                return None
            return c if any(x.get("fingerprint") == new for x in c["servers"]) else None
        saved = wait_for(saved_with_new_pin, what="the new pin in client.json")
        self.assertEqual([(s["address"], s["fingerprint"]) for s in saved["servers"]],
                         [(srv.url, new)])
        self.assertNotIn("token", saved["servers"][0])
        self.assertIn("token_enc", saved["servers"][0])

    def test_a_hosted_server_from_the_hosting_screen(self):
        d = self.start()
        if d.invoke("host_list") == {"err": NOT_YET}:
            self.skipTest("this program does not host servers yet")
        d.click('[data-testid=open-hosting]')
        d.click_text(".hosting-head button", "Neuer Server")
        d.fill("[data-testid=host-create] input[name=name]", "Familienchat")
        d.click("[data-testid=host-create] button[type=submit]")
        wait_for(lambda: d.text("[data-testid=host-state]") == "Läuft", seconds=60,
                 what="the hosted server to run")
        address = d.text("[data-testid=host-address]")
        self.assertRegex(address, r"^https://127\.0\.0\.1:\d+$")
        d.screenshot("client-hosting")
        d.click_text("[data-testid=setup-code] button", "Als Inhaber registrieren")
        d.fill("input[name=username]", "anna")
        d.fill("input[name=password]", "anna-geheim-123")
        d.click("form.signin-card button[type=submit]")
        # The program's own server is pinned with the fingerprint the shell reports: no question.
        wait_for(lambda: d.text("[data-testid=me-name]") == "anna", seconds=30,
                 what="the owner's session")
        self.assertFalse(d.has("dialog.trust"))
        self.send(d, "Hallo vom eigenen Server")
        d.click('[data-testid=open-hosting]')
        wait_for(lambda: not d.has("[data-testid=setup-code]"), what="the set-up code to go")
        d.click_text(".host-actions button", "Stoppen")
        wait_for(lambda: d.text("[data-testid=host-state]") == "Gestoppt", seconds=60,
                 what="the hosted server to stop")


if __name__ == "__main__":
    PROGRAM = os.path.realpath(sys.argv[1])
    SERVER = os.path.realpath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
