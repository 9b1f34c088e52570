"""HTTPS through the runner (python3 -m quarn --ssl-*), against real TLS peers: curl,
Python's ssl and h2, the websockets client and openssl s_client. The certificates are made at
test time by the openssl command: a test CA, certificates it signs, strangers it does not."""

import asyncio
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time

import h2.config
import h2.connection
import h2.events
import hpack
import pytest
import websockets
from hyperframe.frame import HeadersFrame

from engine_server import HERE, PYTHON_DIR

WAIT = 20  # event waits: starting interpreters, importing FastAPI, a TLS handshake
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, os.path.join(HERE, "apps")]))
ENV.pop("QUARN_LOG", None)
PASSWORD = "s3cret"
SERVING = re.compile(r"^INFO:     Quarn running on https://127\.0\.0\.1:(\d+) ", re.M)


# Certificates ------------------------------------------------------------------------------

CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" \
         "subjectKeyIdentifier=hash\n"
SAN = "subjectAltName=DNS:localhost,IP:127.0.0.1\n"


class Pki:
    """PEM files in `where`: ca (the CA clients and the server trust), inter (an
    intermediate CA under it), stranger-ca (trusted by no one), and certificates with
    their keys: server and chained (for 127.0.0.1), client and stranger (client use)."""

    def __init__(self, where):
        self.dir = where
        self.serial = 0
        self._ca("ca")
        self._ca("inter", issuer="ca")
        self._ca("stranger-ca")
        self._leaf("server", "ca", "serverAuth", SAN)
        self._leaf("chained", "inter", "serverAuth", SAN)
        self._leaf("client", "ca", "clientAuth")
        self._leaf("inter-client", "inter", "clientAuth")
        self._leaf("stranger", "stranger-ca", "clientAuth")
        self._openssl("pkey", "-in", self.path("server.key"), "-aes256",
                      "-passout", f"pass:{PASSWORD}", "-out", self.path("server-enc.key"))
        self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-out", self.path("other.key"))
        # The certificate and its key in one file; the certificate and its chain.
        self.write("server-and-key.pem", self.read("server.pem") + self.read("server.key"))
        self.write("chained-full.pem", self.read("chained.pem") + self.read("inter.pem"))
        self.write("inter-client-full.pem", self.read("inter-client.pem") + self.read("inter.pem"))
        self.write("not-pem.txt", "this is not a certificate\n")

    def path(self, name):
        return str(self.dir / name)

    def read(self, name):
        return (self.dir / name).read_text()

    def write(self, name, text):
        (self.dir / name).write_text(text)
        return self.path(name)

    def _openssl(self, *args):
        run = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=WAIT)
        assert run.returncode == 0, run.stderr

    def _request(self, name):
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", self.path(f"{name}.key"), "-out", self.path(f"{name}.csr"),
                      "-subj", f"/CN=Quarn test {name}")

    def _sign(self, name, issuer, extensions):
        self.serial += 1
        args = ["-CA", self.path(f"{issuer}.pem"), "-CAkey", self.path(f"{issuer}.key"),
                "-set_serial", str(self.serial)] if issuer else ["-key", self.path(f"{name}.key")]
        self._openssl("x509", "-req", "-in", self.path(f"{name}.csr"), *args, "-days", "30",
                      "-out", self.path(f"{name}.pem"),
                      "-extfile", self.write(f"{name}.ext", extensions))

    def _ca(self, name, issuer=None):
        self._request(name)
        self._sign(name, issuer, CA_EXT + ("authorityKeyIdentifier=keyid\n" if issuer else ""))

    def _leaf(self, name, issuer, usage, extra=""):
        self._request(name)
        self._sign(name, issuer, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   f"extendedKeyUsage={usage}\nsubjectKeyIdentifier=hash\n"
                   "authorityKeyIdentifier=keyid\n" + extra)

    def client_context(self, cert=None, **settings):
        """A client context verifying the server against the test CA, presenting `cert`."""
        context = ssl.create_default_context(cafile=self.path("ca.pem"))
        if cert:
            context.load_cert_chain(self.path(f"{cert}.pem"), self.path(f"{cert}.key"))
        for name, value in settings.items():
            setattr(context, name, value)
        return context


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


# The runner ---------------------------------------------------------------------------------

class Runner:
    """python3 -m quarn APP --port 0 ARGS..., its output in files; `port` is the one it
    announces. Stopped by SIGINT, and killed if that is not enough."""

    def __init__(self, tmp, app, *args):
        self.cmd = [sys.executable, "-m", "quarn", app, "--port", "0",
                    "--timeout-graceful-shutdown", "1", *args]
        name = f"runner-{os.urandom(4).hex()}"
        self.log, self.out = tmp / f"{name}.err", tmp / f"{name}.out"

    def __enter__(self):
        with open(self.log, "w") as err, open(self.out, "w") as out:
            self.proc = subprocess.Popen(self.cmd, env=ENV, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        deadline = time.monotonic() + WAIT
        while not (found := SERVING.search(self.stderr())):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                pytest.fail(f"the runner did not serve:\n{self.stderr()}")
            time.sleep(0.02)
        self.port = int(found.group(1))
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                pytest.fail(f"the runner did not stop on SIGINT:\n{self.stderr()}")
        # Worker processes end with their supervisor; a failed test must not leave them.
        for pid in map(int, re.findall(r"Started worker process \[(\d+)\]", self.stderr())):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stderr(self):
        return self.log.read_text(errors="replace")


def tls_args(pki, cert="server", key="server", *extra):
    return ["--ssl-certfile", pki.path(f"{cert}.pem"), "--ssl-keyfile", pki.path(f"{key}.key"),
            *extra]


@pytest.fixture(scope="module")
def server(pki, tmp_path_factory):
    """The FastAPI application over TLS, with short time-outs for idle clients."""
    with Runner(tmp_path_factory.mktemp("runner"), "tls_app:app", *tls_args(pki),
                "--timeout-request-head", "1", "--timeout-keep-alive", "1") as runner:
        yield runner
    assert runner.proc.returncode == 0, runner.stderr()


def https(port, path, context, method="GET", body=None):
    """One request on a new connection: (status, body, the connection's ALPN choice)."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=WAIT)
    try:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        return resp.status, resp.read(), conn.sock.selected_alpn_protocol()
    finally:
        conn.close()


def served_over_tls(port, pki):
    status, body, _ = https(port, "/scope", pki.client_context())
    return status == 200 and json.loads(body)["scheme"] == "https"


def pattern(size):
    return (bytes(range(251)) * (size // 251 + 1))[:size]


# Clients that speak TLS ---------------------------------------------------------------------

@pytest.mark.parametrize("flag, version", [("--http2", "2"), ("--http1.1", "1.1")])
def test_curl_gets_the_version_it_asked_for_and_large_bodies_both_ways(server, pki, tmp_path,
                                                                         flag, version):
    url = f"https://127.0.0.1:{server.port}"
    upload = tmp_path / "upload"
    upload.write_bytes(os.urandom(3 << 20))
    curl = ["-sS", flag, "--cacert", pki.path("ca.pem"), "--max-time", str(WAIT),
            "-w", r"%{http_version} %{response_code} %{num_connects}\n"]
    # Transfers at once on one run: over h2 they share a connection (one connect in all).
    run = subprocess.run(
        ["curl", "--parallel", *curl, "-o", tmp_path / "scope", f"{url}/scope",
         "-o", tmp_path / "big", f"{url}/big?size={5 << 20}",
         "--next", *curl, "-o", tmp_path / "digest", "--data-binary", f"@{upload}",
         f"{url}/digest"],
        capture_output=True, text=True, timeout=WAIT * 2)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.split("\n")[:-1]
    assert [line.split()[:2] for line in lines] == [[version, "200"]] * 3, run.stdout
    if version == "2":
        assert sum(int(line.split()[2]) for line in lines) == 1, run.stdout
    scope = json.loads((tmp_path / "scope").read_text())
    assert (scope["scheme"], scope["http_version"]) == ("https", version)
    assert (tmp_path / "big").read_bytes() == pattern(5 << 20)
    assert json.loads((tmp_path / "digest").read_text()) == {
        "length": 3 << 20, "sha256": hashlib.sha256(upload.read_bytes()).hexdigest()}


@pytest.mark.parametrize("offered, chosen", [
    (None, None),  # no ALPN: HTTP/1.1 without agreeing it
    (["http/1.1"], "http/1.1"),
    (["h2", "http/1.1"], "h2"),
    (["http/1.1", "h2"], "h2"),  # the server's preference
    (["spdy/3", "http/1.1"], "http/1.1"),
    (["spdy/3"], None),  # nothing in common: no ALPN, as Python's ssl servers do
])
def test_alpn_chooses_h2_whenever_offered_else_http11(server, pki, offered, chosen):
    context = pki.client_context()
    if offered:
        context.set_alpn_protocols(offered)
    with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as raw, \
            context.wrap_socket(raw, server_hostname="127.0.0.1") as conn:
        assert conn.selected_alpn_protocol() == chosen
        if chosen == "h2":
            return  # curl's case speaks it
        conn.sendall(b"GET /scope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while data := conn.recv(65536):
            answer += data
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), answer
    assert json.loads(body)["http_version"] == "1.1"


def test_the_access_log_and_default_headers_hold_over_h2_as_over_http11(pki, tmp_path):
    with Runner(tmp_path, "tls_app:app", *tls_args(pki), "--header", "X-Served-By: quarn") \
            as runner:
        for flag in ["--http2", "--http1.1"]:
            for method in ["GET", "POST"]:  # an answer of the application's, a 405 of FastAPI's
                run = subprocess.run(
                    ["curl", "-sS", flag, "--cacert", pki.path("ca.pem"), "--max-time", str(WAIT),
                     "-X", method, "-D", "-", "-o", os.devnull,
                     f"https://127.0.0.1:{runner.port}/scope?via={flag[2:]}"],
                    capture_output=True, text=True, timeout=WAIT)
                assert run.returncode == 0, run.stderr
                assert "\nx-served-by: quarn\n" in run.stdout, run.stdout
    assert runner.proc.returncode == 0, runner.stderr()
    lines = re.findall(r'^INFO:     127\.0\.0\.1:\d+ - (".*)$', runner.out.read_text(), re.M)
    assert lines == ['"GET /scope?via=http2 HTTP/2" 200 OK',
                     '"POST /scope?via=http2 HTTP/2" 405 Method Not Allowed',
                     '"GET /scope?via=http1.1 HTTP/1.1" 200 OK',
                     '"POST /scope?via=http1.1 HTTP/1.1" 405 Method Not Allowed'], lines


def test_python_verifies_the_server_against_the_ca_and_refuses_it_without(server, pki):
    conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=pki.client_context(),
                                       timeout=WAIT)
    for _ in range(3):  # one connection kept alive
        conn.request("GET", "/scope")
        resp = conn.getresponse()
        assert resp.status == 200
        assert json.loads(resp.read())["scheme"] == "https"
    assert conn.sock.version() in ("TLSv1.2", "TLSv1.3")
    conn.close()
    # The system's CAs do not know the test CA.
    with pytest.raises(ssl.SSLCertVerificationError, match="certificate verify failed"):
        https(server.port, "/scope", ssl.create_default_context())
    # The certificate names 127.0.0.1 and localhost, and no other host.
    with pki.client_context().wrap_socket(
            socket.create_connection(("127.0.0.1", server.port), timeout=WAIT),
            server_hostname="localhost"):
        pass
    with pytest.raises(ssl.SSLCertVerificationError, match="Hostname mismatch"):
        pki.client_context().wrap_socket(
            socket.create_connection(("127.0.0.1", server.port), timeout=WAIT),
            server_hostname="elsewhere.example")
    assert served_over_tls(server.port, pki)


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1 is deprecated")
@pytest.mark.parametrize("version, served", [
    (ssl.TLSVersion.TLSv1_1, False),  # older than TLS 1.2: refused
    (ssl.TLSVersion.TLSv1_2, True),
    (ssl.TLSVersion.TLSv1_3, True),
], ids=["1.1", "1.2", "1.3"])
def test_tls_12_is_the_oldest_version_accepted(server, pki, version, served):
    context = pki.client_context(minimum_version=version, maximum_version=version)
    if version < ssl.TLSVersion.TLSv1_2:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")  # lets this client offer it at all
    if served:
        status, body, _ = https(server.port, "/scope", context)
        assert status == 200
    else:
        with pytest.raises(ssl.SSLError, match="(?i)protocol.version|unsupported.protocol"):
            https(server.port, "/scope", context)
    assert served_over_tls(server.port, pki)


def test_wss_echoes_text_and_binary_and_the_app_sees_wss(server, pki):
    async def talk():
        async with websockets.connect(f"wss://127.0.0.1:{server.port}/ws",
                                      ssl=pki.client_context(), open_timeout=WAIT,
                                      max_size=None) as ws:
            seen = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
            echoes = []
            for message in ["hello", "é" * 1000, b"\x00\x01\xff", pattern(1 << 20)]:
                await ws.send(message)
                echoes.append(await asyncio.wait_for(ws.recv(), WAIT) == message)
        return seen, echoes, ws.close_code

    seen, echoes, close_code = asyncio.run(talk())
    assert seen == {"scheme": "wss", "http_version": "1.1", "tls_version": 0x0304}
    assert echoes == [True] * 4
    assert close_code == 1000


# Clients that do not speak TLS, or stop halfway -----------------------------------------------

def closed_without_answer(sock):
    """Reads to the end: True when the server closed without a byte of HTTP."""
    received = b""
    try:
        while data := sock.recv(65536):
            received += data
    except ConnectionResetError:
        pass
    except TimeoutError:
        return False
    return not received.startswith(b"HTTP/")


@pytest.mark.parametrize("opening", [
    b"GET /scope HTTP/1.1\r\nHost: x\r\n\r\n",
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00",  # a ClientHello that is not one
    b"\x16\x03\x01\xff\xff" + bytes(64),  # a record longer than TLS allows
], ids=["http1", "h2-preface", "bad-hello", "huge-record"])
def test_plain_or_malformed_openings_are_dropped_and_https_goes_on(server, pki, opening):
    with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
        sock.sendall(opening)
        assert closed_without_answer(sock)
    assert served_over_tls(server.port, pki)


@pytest.mark.parametrize("stall", ["at-once", "mid-record", "after-handshake"])
def test_a_client_that_stalls_is_dropped_after_the_request_head_timeout(server, pki, stall):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
    try:
        if stall == "mid-record":
            sock.sendall(b"\x16\x03\x01\x02\x00\x01")  # 512 bytes announced, 1 sent
        elif stall == "after-handshake":
            sock = pki.client_context().wrap_socket(sock, server_hostname="127.0.0.1")
        # Others are served meanwhile.
        assert served_over_tls(server.port, pki)
        try:
            assert closed_without_answer(sock)
        except ssl.SSLError as exc:  # no close_notify: the TLS client calls that an error
            assert "EOF" in str(exc) or "UNEXPECTED" in str(exc), exc
    finally:
        sock.close()


@pytest.mark.parametrize("requests, unfinished", [
    (0, False),
    (2, False),
    (0, True),  # a header block whose CONTINUATION never comes
])
def test_an_idle_h2_connection_gets_a_goaway_after_the_keep_alive_timeout(server, pki, requests,
                                                                          unfinished):
    context = pki.client_context()
    context.set_alpn_protocols(["h2"])
    events = []
    with context.wrap_socket(socket.create_connection(("127.0.0.1", server.port), timeout=WAIT),
                             server_hostname="127.0.0.1") as sock:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        for stream_id in range(1, 2 * requests, 2):
            conn.send_headers(stream_id, [(":method", "GET"), (":path", "/scope"),
                                          (":scheme", "https"), (":authority", "x")],
                              end_stream=True)
        sock.sendall(conn.data_to_send())
        if unfinished:
            block = HeadersFrame(1, data=hpack.Encoder().encode(
                [(":method", "GET"), (":path", "/scope"), (":scheme", "https")]))
            sock.sendall(block.serialize())  # no END_HEADERS
        try:
            while data := sock.recv(65536):
                events += conn.receive_data(data)
                if not unfinished:  # only a CONTINUATION may follow: not even a SETTINGS ack
                    sock.sendall(conn.data_to_send())
        except ssl.SSLError as exc:  # no close_notify after the GOAWAY
            assert "EOF" in str(exc) or "UNEXPECTED" in str(exc), exc
    assert sum(isinstance(e, h2.events.StreamEnded) for e in events) == requests
    goodbye = [e for e in events if isinstance(e, h2.events.ConnectionTerminated)]
    assert len(goodbye) == 1 and goodbye[0].error_code == 0, events
    if not unfinished:
        assert goodbye[0].last_stream_id == max(0, 2 * requests - 1)


@pytest.mark.parametrize("alpn", ["http/1.1", "h2"])
def test_a_request_body_that_stalls_gets_a_408(pki, tmp_path, alpn):
    context = pki.client_context()
    context.set_alpn_protocols([alpn])
    with Runner(tmp_path, "tls_app:app", *tls_args(pki), "--timeout-request-body", "1") as runner, \
            context.wrap_socket(socket.create_connection(("127.0.0.1", runner.port), timeout=WAIT),
                                server_hostname="127.0.0.1") as sock:
        if alpn == "http/1.1":
            sock.sendall(b"POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                         bytes(10))
            assert sock.recv(65536).startswith(b"HTTP/1.1 408 ")
            return
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "POST"), (":path", "/digest"), (":scheme", "https"),
                              (":authority", "x"), ("content-length", "100")])
        conn.send_data(1, bytes(10))
        sock.sendall(conn.data_to_send())
        sock.settimeout(8)  # well past the time-out, short of the file's budget
        with pytest.raises(StopIteration):  # a stream left waiting: the read times out
            while data := sock.recv(65536):
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        assert dict(event.headers)[b":status"] == b"408"
                        raise StopIteration
                sock.sendall(conn.data_to_send())


@pytest.mark.parametrize("flag, version", [("--http2", "2"), ("--http1.1", "1.1")])
def test_sigint_lets_a_request_under_way_finish_its_answer(pki, tmp_path, flag, version):
    # The drain may take its time: the request is not cut, whatever the machine's pace.
    with Runner(tmp_path, "tls_app:app", *tls_args(pki), "--timeout-graceful-shutdown",
                str(WAIT)) as runner:
        curl = subprocess.Popen(
            ["curl", "-sS", flag, "--cacert", pki.path("ca.pem"), "--max-time", str(WAIT),
             "-w", r"\n%{http_version} %{response_code}",
             f"https://127.0.0.1:{runner.port}/slow?ms=500"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + WAIT
            while "slow request started" not in runner.out.read_text():
                assert time.monotonic() < deadline and curl.poll() is None, runner.stderr()
                time.sleep(0.02)
            runner.proc.send_signal(signal.SIGINT)
            out, err = curl.communicate(timeout=WAIT)
        finally:
            curl.kill()
            curl.wait()
        assert curl.returncode == 0, err
        assert out.split("\n") == ['{"slept":500}', f"{version} 200"]
        assert runner.proc.wait(WAIT) == 0, runner.stderr()


# Client certificates ------------------------------------------------------------------------

@pytest.mark.parametrize("cert_reqs, served", [
    # Which clients are served: without a certificate, with one the CA signed, with a stranger's.
    ("0", {None: True, "client": True, "stranger": True}),
    ("1", {None: True, "client": True, "stranger": False}),
    ("2", {None: False, "client": True, "stranger": False}),
], ids=["none", "optional", "required"])
def test_client_certificates_as_cert_reqs_says(pki, tmp_path, cert_reqs, served):
    with Runner(tmp_path, "scope_app:app", *tls_args(pki), "--ssl-ca-certs", pki.path("ca.pem"),
                "--ssl-cert-reqs", cert_reqs) as runner:
        for cert, expected in served.items():
            context = pki.client_context(cert)
            if expected:
                status, body, _ = https(runner.port, "/", context)
                assert status == 200 and json.loads(body)["scheme"] == "https", cert
            else:
                # TLS 1.3 finishes the client's handshake first: the refusal comes as an alert.
                with pytest.raises((ssl.SSLError, ConnectionError)):
                    https(runner.port, "/", context)
        # Whether the server asks at all, as openssl s_client sees it. (It names no CAs to
        # choose from, as Python's ssl servers do not.)
        run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{runner.port}",
                              "-CAfile", pki.path("ca.pem"), "-msg", "-no_ign_eof"],
                             input="", capture_output=True, text=True, timeout=WAIT)
        assert "Verify return code: 0 (ok)" in run.stdout, run.stdout
        assert ("CertificateRequest" in run.stdout) == (cert_reqs != "0"), run.stdout


# The "tls" scope extension ------------------------------------------------------------------

# IANA numbers of the suites Python's client may end up with.
SUITES = {"TLS_AES_128_GCM_SHA256": 0x1301, "TLS_AES_256_GCM_SHA384": 0x1302,
          "TLS_CHACHA20_POLY1305_SHA256": 0x1303, "ECDHE-ECDSA-AES128-GCM-SHA256": 0xC02B}


def scope_over(port, context):
    """scope_app's view of one request, and the cipher the client agreed."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=WAIT)
    try:
        conn.request("GET", "/")
        body = conn.getresponse().read()
        return json.loads(body), conn.sock.cipher()[0]
    finally:
        conn.close()


@pytest.mark.parametrize("cert_reqs, cert, chain", [
    ("0", "client", []),  # not asked for: not sent
    ("1", None, []),
    # An OpenSSL client completes a lone certificate's chain from the CAs it trusts.
    ("1", "client", ["client", "ca"]),
    ("2", "inter-client-full", ["inter-client", "inter"]),  # as sent, the client's own first
])
@pytest.mark.parametrize("version", ["TLSv1_3", "TLSv1_2"])
def test_the_tls_extension_tells_certificates_version_and_cipher(pki, tmp_path, cert_reqs, cert,
                                                                chain, version):
    with Runner(tmp_path, "scope_app:app", *tls_args(pki), "--ssl-ca-certs", pki.path("ca.pem"),
                "--ssl-cert-reqs", cert_reqs) as runner:
        context = pki.client_context()
        if cert:
            key = cert.removesuffix("-full")
            context.load_cert_chain(pki.path(f"{cert}.pem"), pki.path(f"{key}.key"))
        context.maximum_version = getattr(ssl.TLSVersion, version)
        if version == "TLSv1_2":
            context.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")
        view, cipher = scope_over(runner.port, context)
    assert set(view["extensions"]) == {"http.response.pathsend", "tls"}
    assert view["extensions"]["tls"] == {
        "server_cert": pki.read("server.pem"),
        "client_cert_chain": [pki.read(f"{name}.pem") for name in chain],
        "client_cert_name": f"CN=Quarn test {chain[0]}" if chain else None,
        "client_cert_error": None,
        "tls_version": 0x0304 if version == "TLSv1_3" else 0x0303,
        "cipher_suite": SUITES[cipher],
    }


@pytest.mark.parametrize("flag, version", [("--http2", "2"), ("--http1.1", "1.1")])
def test_curl_with_a_client_certificate_sees_it_in_the_scope_over_h2_and_http11(
        pki, tmp_path, flag, version):
    with Runner(tmp_path, "scope_app:app", *tls_args(pki), "--ssl-ca-certs", pki.path("ca.pem"),
                "--ssl-cert-reqs", "2") as runner:
        # Two requests on one connection: the connection's facts serve both.
        run = subprocess.run(
            ["curl", "-sS", flag, "--cacert", pki.path("ca.pem"), "--cert", pki.path("client.pem"),
             "--key", pki.path("client.key"), "--max-time", str(WAIT),
             f"https://127.0.0.1:{runner.port}/a", f"https://127.0.0.1:{runner.port}/b"],
            capture_output=True, text=True, timeout=WAIT)
    assert run.returncode == 0, run.stderr
    views = [json.loads(line) for line in run.stdout.replace("}{", "}\n{").splitlines()]
    assert [v["http_version"] for v in views] == [version] * 2
    for view in views:
        tls = view["extensions"]["tls"]
        assert tls["client_cert_chain"] == [pki.read("client.pem"), pki.read("ca.pem")]
        assert tls["client_cert_name"] == "CN=Quarn test client"
        assert tls["server_cert"] == pki.read("server.pem")


# Configurations, good and bad ---------------------------------------------------------------

@pytest.mark.parametrize("files", [
    # An encrypted key with its password.
    lambda pki: tls_args(pki, "server", "server-enc", "--ssl-keyfile-password", PASSWORD),
    # The key in the certificate's own file.
    lambda pki: ["--ssl-certfile", pki.path("server-and-key.pem")],
    # A certificate with its chain: clients trust only the root.
    lambda pki: ["--ssl-certfile", pki.path("chained-full.pem"),
                 "--ssl-keyfile", pki.path("chained.key")],
], ids=["encrypted-key", "key-in-certfile", "chain"])
def test_these_files_serve(pki, tmp_path, files):
    with Runner(tmp_path, "scope_app:app", *files(pki)) as runner:
        assert served_over_tls(runner.port, pki)


@pytest.mark.parametrize("args, named, error", [
    # The error names the file and OpenSSL's first reason: the cause, not its wrapping.
    (lambda pki: tls_args(pki, cert="missing"), "missing.pem", "No such file"),
    (lambda pki: tls_args(pki, key="missing"), "missing.key", "No such file"),
    (lambda pki: ["--ssl-certfile", pki.path("not-pem.txt"), "--ssl-keyfile",
                  pki.path("server.key")], "not-pem.txt", "certificate file '{}': no start line"),
    (lambda pki: ["--ssl-certfile", pki.path("server.key"), "--ssl-keyfile",
                  pki.path("server.key")], "server.key", "certificate file '{}': no start line"),
    (lambda pki: ["--ssl-certfile", pki.path("server.pem"), "--ssl-keyfile",
                  pki.path("not-pem.txt")], "not-pem.txt", "key file '{}': "),
    (lambda pki: ["--ssl-certfile", pki.path("server.pem")], "server.pem", "key file '{}': "),
    (lambda pki: tls_args(pki, key="other"), "other.key", "key file '{}': key values mismatch"),
    (lambda pki: tls_args(pki, key="client"), "client.key", "key file '{}': key values mismatch"),
    (lambda pki: tls_args(pki, "server", "server-enc", "--ssl-keyfile-password", "wrong"),
     "server-enc.key", "key file '{}': bad decrypt"),
    (lambda pki: tls_args(pki, "server", "server-enc"), "server-enc.key", "key file '{}': "),
    (lambda pki: tls_args(pki, "server", "server", "--ssl-ca-certs", pki.path("not-pem.txt"),
                          "--ssl-cert-reqs", "2"), "not-pem.txt",
     "CA certificates '{}': no certificate or crl found"),
    (lambda pki: tls_args(pki, "server", "server", "--ssl-ca-certs", pki.path("none.pem")),
     "none.pem", "No such file"),
    (lambda pki: tls_args(pki, "server", "server", "--ssl-ciphers", "NO-SUCH-CIPHER"),
     "NO-SUCH-CIPHER", "--ssl-ciphers '{}': no cipher match"),
], ids=["missing-cert", "missing-key", "cert-not-pem", "cert-is-a-key", "key-not-pem",
        "no-key-anywhere", "key-of-another", "key-of-another-cert", "wrong-password",
        "no-password", "ca-not-pem", "missing-ca", "bad-ciphers"])
def test_a_bad_file_stops_the_start_with_its_name(pki, args, named, error):
    # A new session has no terminal: OpenSSL cannot ask for a password there.
    run = subprocess.run([sys.executable, "-m", "quarn", "scope_app:app", "--port", "0",
                          *args(pki)], env=ENV, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=WAIT, start_new_session=True)
    assert run.returncode == 1, run.stderr
    last = run.stderr.strip().split("\n")[-1]
    assert last.startswith("ERROR:    ") and named in last, run.stderr
    assert error.format(next(a for a in args(pki) if a.endswith(named))) in last, run.stderr
    assert "unknown error" not in last, run.stderr
    assert "Quarn serving" not in run.stderr


@pytest.mark.parametrize("args, error", [
    (["--ssl-keyfile", "server.key"], "--ssl-keyfile needs --ssl-certfile"),
    (["--ssl-certfile", "server.pem", "--ssl-cert-reqs", "3"], "--ssl-cert-reqs"),
])
def test_ssl_usage_errors(args, error):
    run = subprocess.run([sys.executable, "-m", "quarn", "scope_app:app", "--port", "0", *args],
                         env=ENV, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=WAIT)
    assert run.returncode == 2 and "usage:" in run.stderr and error in run.stderr, run.stderr


# Worker processes ---------------------------------------------------------------------------

def test_each_worker_process_serves_https(pki, tmp_path):
    with Runner(tmp_path, "tls_app:app", *tls_args(pki), "--workers", "2") as runner:
        deadline = time.monotonic() + WAIT
        while len(serving := re.findall(r"Worker process \[(\d+)\] is serving",
                                        runner.stderr())) < 2:
            assert time.monotonic() < deadline, runner.stderr()
            time.sleep(0.02)
        seen = set()
        for _ in range(400):
            status, body, _ = https(runner.port, "/scope", pki.client_context())
            assert status == 200 and json.loads(body)["scheme"] == "https"
            seen.add(str(json.loads(body)["pid"]))
            if seen == set(serving):
                break
        assert seen == set(serving)
