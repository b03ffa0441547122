#!/usr/bin/python3
"""Headless Chromium (libwebrtc) as a viewer of the real tessaran-host.

For each row: start tessaran-host on loopback with the stand-in simulator
toolchain, one booted device and temporary folders, with the row's codec
switches; pair; create a session over pinned HTTPS; open the signaling socket
(the browser cannot set a bearer header on a WebSocket) and relay the page's
offer, the host's answer and both sides' candidates; then judge what the
browser decoded and what crossed the data channels. Prints the figures of
each row. Exit status 0 when every row passed, 77 when nothing could run
(no Chromium), 1 otherwise.

  chromium_interop.py HOST_EXECUTABLE DEVROOT
"""

import concurrent.futures
import hashlib
import http.client
import json
import os
import queue
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FRAMES_WANTED = 60
# Seconds from the first decoded frame: only a guard against a stream that
# stopped (a sanitized host beside a full suite sends a few frames a second).
FRAMES_WITHIN = 45
FIRST_FRAME_WITHIN = 30  # seconds from the offer: only a guard against a hang
# The session: 30 fps at the "high" quality, whose 12 Mbit/s the answer's
# chosen codec must carry as hints (start, min, max in kbit/s).
SESSION = {"mode": "webrtc", "quality": "high", "fps": 30}
HINTS = ("x-google-start-bitrate=12000", "x-google-min-bitrate=1200", "x-google-max-bitrate=12000")

# name, the host's codec switches, the codec its answer must choose. The
# browser offers everything it decodes; the host's switch decides.
ROWS = [
    ("VP8", {"TESSARAN_DISABLE_HARDWARE_CODEC": "1"}, "VP8"),
    ("H264", {}, "H264"),
]


class Failure(Exception):
    pass


def wait_until(ready, limit, what):
    deadline = time.monotonic() + limit
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


class Host:
    """One tessaran-host confined to a temporary home, as the C++ end-to-end tests start it."""

    def __init__(self, executable, devroot, home, environment):
        self.home = home
        self.devroot = devroot
        for name in ("data", "secrets", "run", ".config/Tessaran"):
            os.makedirs(os.path.join(home, name), mode=0o700, exist_ok=True)
        # A real Tailscale client on this machine must never be told to serve a test's host.
        with open(os.path.join(home, ".config/Tessaran/defaults.json"), "w") as settings:
            json.dump({"tessaran.host.tailscaleServeEnabled": False}, settings)
        self.environment = {
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "PATH": "/usr/bin:/bin",
            "TESSARAN_TOOL_ROOT": devroot,
            "TESSARAN_SIM_DEVICE_SET": os.path.join(home, "Devices"),
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.environment[name] = os.environ[name]
        self.environment.update(environment)
        self.udid = self.simctl("create", "Interop Phone", "iPhone 16 Pro").strip()
        self.simctl("boot", self.udid)
        self.process = subprocess.Popen(
            [executable, "--port", "0", "--listen", "127.0.0.1", "--data-dir", os.path.join(home, "data"),
             "--secrets-dir", os.path.join(home, "secrets"), "--name", "Interop Host", "--no-bonjour",
             "--ice-local-address", "127.0.0.1"],
            env=self.environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.stderr = []
        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr), daemon=True).start()
        self.port = self.fingerprint = self.code = None
        startup = queue.Queue()
        self.output = []

        def read_output():
            for line in self.process.stdout:
                self.output.append(line)
                startup.put(line)
        threading.Thread(target=read_output, daemon=True).start()
        deadline = time.monotonic() + 60
        while self.port is None or self.fingerprint is None or self.code is None:
            try:
                line = startup.get(timeout=max(0.1, deadline - time.monotonic())).strip()
            except queue.Empty:
                self.stop()
                raise Failure("the host did not start: " + "".join(self.stderr))
            label, _, value = line.partition(":")
            value = value.strip()
            if label == "Port":
                self.port = int(value.split()[0])
            elif label == "Fingerprint":
                self.fingerprint = value[:64].lower()
            elif label == "Pairing code":
                self.code = value
        self.token = None

    def simctl(self, *arguments):
        environment = dict(self.environment)
        environment["DEVELOPER_DIR"] = os.path.join(self.devroot, "Applications/Xcode.app/Contents/Developer")
        done = subprocess.run([os.path.join(self.devroot, "usr/bin/xcrun"), "simctl", *arguments],
                              env=environment, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise Failure("simctl " + " ".join(arguments) + ": " + done.stderr)
        return done.stdout

    def events(self):
        path = os.path.join(self.home, "Devices", self.udid, "events.jsonl")
        return open(path).read() if os.path.exists(path) else ""

    def tls(self):
        """A TLS 1.3 connection pinned to the host's certificate, as the client library makes it."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.set_alpn_protocols(["http/1.1"])
        # Only a guard against a hang: creating a session starts a capture, slow on a loaded machine.
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        wrapped = context.wrap_socket(raw, server_hostname="127.0.0.1")
        if hashlib.sha256(wrapped.getpeercert(binary_form=True)).hexdigest() != self.fingerprint:
            wrapped.close()
            raise Failure("the host presented a certificate other than its printed fingerprint")
        return wrapped

    def request(self, method, target, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        connection.sock = self.tls()
        headers = {"Connection": "close"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        connection.request(method, target, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, (json.loads(data) if data else None)

    def pair(self):
        status, answer = self.request("POST", "/v1/pair", {"pairingCode": self.code, "deviceName": "Chromium",
                                                           "model": "Browser"})
        if status != 200:
            raise Failure("pairing answered %d" % status)
        self.token = answer["deviceToken"]

    def stop(self):
        """SIGTERM, then its exit status (SIGKILL after 30 s: a loaded machine shuts an ASan build down slowly)."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode


class Signaling:
    """The session's signaling socket over pinned TLS; received messages land in a queue."""

    def __init__(self, host, url):
        import wsproto
        import wsproto.events as events
        self.events = events
        self.socket = host.tls()
        self.connection = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
        self.messages = queue.Queue()
        self.lock = threading.Lock()
        self.closed = False
        self.open = threading.Event()
        self.write(events.Request(host="127.0.0.1:%d" % host.port, target=url,
                                  extra_headers=[(b"authorization", ("Bearer " + host.token).encode())]))
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        if not self.open.wait(10):
            raise Failure("the signaling socket was not accepted")

    def write(self, event):
        with self.lock:
            self.socket.sendall(self.connection.send(event))

    def read(self):
        self.socket.settimeout(None)
        text = ""
        while not self.closed:
            try:
                data = self.socket.recv(65536)
            except OSError:
                break
            self.connection.receive_data(data or None)
            for event in self.connection.events():
                if isinstance(event, self.events.AcceptConnection):
                    self.open.set()
                elif isinstance(event, self.events.TextMessage):
                    text += event.data
                    if event.message_finished:
                        self.messages.put(json.loads(text))
                        text = ""
                elif isinstance(event, self.events.Ping):
                    self.write(event.response())
                elif isinstance(event, self.events.CloseConnection):
                    self.closed = True
            if not data:
                break
        self.messages.put(None)

    def send(self, message):
        self.write(self.events.TextMessage(data=json.dumps(message)))

    def close(self):
        if self.socket is None:
            return
        if not self.closed:
            try:
                self.write(self.events.CloseConnection(code=1000))
            except Exception:
                pass
        self.closed = True
        # Wake the reader and wait for it before the descriptor is given back:
        # a reader still blocked on it would read the next connection that reuses it.
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.reader.join(10)
        self.socket.close()
        self.socket = None


def start_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--user-data-dir=" + profile,
                     # Loopback candidates, and real addresses instead of mDNS names.
                     "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                     # The media permission lets Chromium gather on every interface, loopback included.
                     "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                     "--autoplay-policy=no-user-gesture-required"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def video_section(sdp):
    """The payload types of the first m=video line and each one's codec name and fmtp."""
    lines = sdp.replace("\r\n", "\n").split("\n")
    payloads, names, fmtp = [], {}, {}
    for line in lines:
        if line.startswith("m=video") and not payloads:
            payloads = line.split()[3:]
        elif line.startswith("a=rtpmap:"):
            number, _, rest = line[len("a=rtpmap:"):].partition(" ")
            names[number] = rest.split("/")[0].upper()
        elif line.startswith("a=fmtp:"):
            number, _, rest = line[len("a=fmtp:"):].partition(" ")
            fmtp[number] = rest
    return [(number, names.get(number, "?"), fmtp.get(number, "")) for number in payloads]


def run_row(browser, starting, name, codec):
    host = starting.result()
    signaling = None
    try:
        capabilities = browser.execute_script(
            "return RTCRtpReceiver.getCapabilities('video').codecs.map(c => c.mimeType.split('/')[1].toUpperCase())")
        if codec not in capabilities:
            return "skipped: this Chromium build has no %s decoder" % codec
        host.pair()
        status, created = host.request("POST", "/v1/simulators/%s/sessions" % host.udid, SESSION)
        if status != 200:
            raise Failure("session creation answered %d" % status)
        session = created["sessionId"]
        signaling = Signaling(host, created["signalingUrl"])
        browser.get("file://" + os.path.join(HERE, "viewer.html"))
        offer = browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "viewer.start().then(done, (error) => done('error: ' + error));")
        if offer.startswith("error: "):
            raise Failure("the page could not offer: " + offer)
        offered_at = time.monotonic()
        signaling.send({"type": "offer", "sdp": offer})

        # Relay until the browser's video runs: host messages to the page, page candidates to the host.
        sent_candidates = 0
        answer = None
        deadline = time.monotonic() + FIRST_FRAME_WITHIN
        stats = None
        first_frame_at = None
        while time.monotonic() < deadline:
            try:
                message = signaling.messages.get(timeout=0.1)
            except queue.Empty:
                message = False
            if message is None:
                raise Failure("the host closed the signaling socket")
            if message and message.get("type") == "answer":
                answer = message["sdp"]
                error = browser.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "viewer.answer(arguments[0]).then(() => done(''), (error) => done(String(error)));", answer)
                if error:
                    raise Failure("the browser refused the host's answer: " + error)
            elif message and message.get("type") == "ice" and answer is not None:
                browser.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "viewer.addCandidate(arguments[0]).then(() => done(''), (error) => done(String(error)));",
                    {"candidate": message["candidate"], "sdpMLineIndex": message.get("sdpMLineIndex"),
                     "sdpMid": message.get("sdpMid")})
            elif message and message.get("type") == "bye":
                raise Failure("the host said bye; it wrote:\n" + "".join(host.output[-40:]) + "".join(host.stderr[-40:]))
            candidates = browser.execute_script("return viewer.candidates")
            for candidate in candidates[sent_candidates:]:
                signaling.send(dict(type="ice", **candidate))
            sent_candidates = len(candidates)
            stats = browser.execute_async_script(
                "const done = arguments[arguments.length - 1]; viewer.stats().then(done, () => done(null));")
            if stats and stats["framesDecoded"] > 0 and first_frame_at is None:
                first_frame_at = time.monotonic()
                deadline = first_frame_at + FRAMES_WITHIN
            if stats and stats["framesDecoded"] >= FRAMES_WANTED:
                break
        if answer is None:
            raise Failure("the host never answered")

        # The answer: the row's codec first, with the quality's bitrate hints.
        section = video_section(answer)
        if not section or section[0][1] != codec:
            raise Failure("the answer's first video codec is %s, not %s" % (section[:1], codec))
        if not all(hint in section[0][2] for hint in HINTS):
            raise Failure("the answer's %s fmtp lacks the bitrate hints: %r" % (codec, section[0][2]))
        answered_codecs = [entry[1] for entry in section]

        if first_frame_at is None:
            raise Failure("no frame decoded within %d s of the offer" % FIRST_FRAME_WITHIN)
        if stats["framesDecoded"] < FRAMES_WANTED:
            raise Failure("decoded %d frames within %d s of the first, wanted %d" %
                          (stats["framesDecoded"], FRAMES_WITHIN, FRAMES_WANTED))
        if stats["mimeType"].split("/")[-1].upper() != codec:
            raise Failure("the browser decoded %s" % stats["mimeType"])
        status, host_stats = host.request("GET", "/v1/sessions/%s/stats" % session)
        capture = host_stats["capture"]
        if (stats["frameWidth"], stats["frameHeight"]) != (capture.get("width"), capture.get("height")):
            raise Failure("decoded %dx%d, the capture is %sx%s" % (stats["frameWidth"], stats["frameHeight"],
                                                                 capture.get("width"), capture.get("height")))
        if host_stats["connection"]["peerConnectionState"] != "connected":
            raise Failure("the host reports the connection " + host_stats["connection"]["peerConnectionState"])

        # Commands: a tap on "control-fast" is acknowledged on "control" and reaches the device.
        status, lock = host.request("POST", "/v1/simulators/%s/lock" % host.udid)
        if status != 200:
            raise Failure("lock answered %d" % status)

        def send(label, ts, kind, payload):
            envelope = {"v": 1, "ts": ts, "udid": host.udid, "t": kind, "payload": payload, "lockToken": lock["token"]}
            wait_until(lambda: browser.execute_script("return viewer.channelState(arguments[0])", label) == "open",
                       10, label + " open")
            browser.execute_script("viewer.send(arguments[0], arguments[1])", label, json.dumps(envelope))

            def acknowledged():
                for text in browser.execute_script("return viewer.messages.control"):
                    ack = json.loads(text)
                    if ack.get("ts") == ts:
                        return ack
                return None
            ack = wait_until(acknowledged, 20, kind + " acknowledged on control")
            if not ack.get("ok"):
                raise Failure("%s refused: %r" % (kind, ack))

        send("control-fast", 7, "tap", {"x": 0.5, "y": 0.5})
        wait_until(lambda: "tap" in host.events(), 20, "the tap in events.jsonl")
        send("control", 8, "logSubscription", {"action": "start"})

        def log_line():
            for text in browser.execute_script("return viewer.messages['tessaran.adaptive_v2']"):
                envelope = json.loads(text)
                if "logLine" in envelope:
                    return envelope["logLine"]
            return None
        # Decoded rate over 10 s, while the log subscription starts.
        read_stats = ("const done = arguments[arguments.length - 1];"
                      "viewer.stats().then(done, () => done(null));")
        window_start = time.monotonic()
        before = browser.execute_async_script(read_stats)["framesDecoded"]
        time.sleep(10)
        later = browser.execute_async_script(read_stats)
        window = time.monotonic() - window_start
        figures = {
            "offer_to_first_frame_ms": round(1000 * (first_frame_at - offered_at)),
            "decoded_fps": round((later["framesDecoded"] - before) / window, 1),
            "size": "%dx%d" % (later["frameWidth"], later["frameHeight"]),
            "jitter_buffer_delay_ms": round(1000 * later["jitterBufferDelay"] /
                                            max(1, later["jitterBufferEmittedCount"]), 1),
            "frames_dropped": later["framesDropped"],
            "answer_codecs": answered_codecs,
        }
        if later["framesDecoded"] <= before:
            raise Failure("the browser stopped decoding")

        wait_until(log_line, 60, "a logLine on tessaran.adaptive_v2")

        severe = [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
        if severe:
            raise Failure("the browser reported errors: %s" % severe)

        # Closing the page closes its peer connection, and its viewer's signaling socket with it.
        browser.execute_script("viewer.close()")
        browser.get("about:blank")
        signaling.close()
        wait_until(lambda: host.request("GET", "/v1/sessions/%s/stats" % session)[0] == 404, 20,
                   "the host to end the session")
    finally:
        if signaling:
            signaling.close()
        status = host.stop()
    if status != 0:
        raise Failure("the host exited with %d:\n%s" % (status, "".join(host.stderr)[-4000:]))
    return figures


def main():
    executable, devroot = sys.argv[1], sys.argv[2]
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        print("skipped: chromium and chromium-driver are not installed (scripts/setup)")
        return 77
    work = tempfile.mkdtemp(prefix="tessaran-interop-")
    failed = False
    # Every row's host starts at once, beside the browser; each row stops its own.
    pool = concurrent.futures.ThreadPoolExecutor(len(ROWS))
    hosts = [pool.submit(Host, executable, devroot, tempfile.mkdtemp(dir=work), environment)
             for _, environment, _ in ROWS]
    try:
        browser = start_browser(os.path.join(work, "profile"))
        try:
            for (name, _, codec), starting in zip(ROWS, hosts):
                started = time.monotonic()
                try:
                    outcome = run_row(browser, starting, name, codec)
                    print("%-6s %s (%.1f s)" % (name, json.dumps(outcome), time.monotonic() - started))
                except Exception as failure:  # a row's failure, whatever raised it, must not hide the others
                    failed = True
                    print("%-6s FAILED: %s" % (name, failure if isinstance(failure, Failure) else repr(failure)))
                sys.stdout.flush()
        finally:
            browser.quit()
    finally:
        for starting in hosts:
            if starting.done() and starting.exception() is None and starting.result().process.poll() is None:
                starting.result().stop()
        pool.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
