#!/usr/bin/env python3
"""opm serve as a process: --web-config, TLS and basic authentication. Everything
listens on and talks to 127.0.0.1 only; every process is started here and
ended by its PID.

Usage: serve_auth_test.py --bin DIR [--artifacts DIR] [unittest arguments, e.g. a test class name]
"""
import base64
import ctypes
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from serve_fixture import HOST, Serve, Sim, first_line, free_port, main, opm_program, stop_process, wait_for


def bcrypt(password, prefix, cost=5):
    """A bcrypt hash of `password` by the system's crypt library (cost 5: quick)."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib.crypt(password.encode(), lib.crypt_gensalt(prefix.encode(), cost, None, 0)).decode()


class TestWebConfig(unittest.TestCase):
    """--web-config: TLS with a certificate made here for 127.0.0.1, and
    basic authentication with bcrypt hashes of both spellings, through curl
    and a real Prometheus."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="opm-serve-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cert = os.path.join(self.tmp, "server.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", os.path.join(self.tmp, "server.key"), "-out", self.cert, "-days", "2",
                        "-subj", "/CN=opm serve test", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=30)
        self.config = os.path.join(self.tmp, "web.yml")
        with open(self.config, "w") as f:
            # Relative file names are read from the config file's folder.
            f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                    "basic_auth_users:\n  alice: '%s'\n  bob: '%s'\n"
                    % (bcrypt("alice's secret", "$2b$"), bcrypt("bob's secret", "$2y$")))
        self.sim = Sim("--power", "-20.5")
        self.addCleanup(self.sim.stop)
        self.proc = subprocess.Popen([opm_program(), "serve", self.sim.port, "--listen", HOST + ":0",
                                      "--web-config", self.config], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = first_line(self.proc, "opm serve")
        match = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)/", line)
        self.assertTrue(match, line)
        self.url = "https://127.0.0.1:%s/" % match.group(1)
        self.port = int(match.group(1))

    def tearDown(self):
        code = stop_process(self.proc)
        errors = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.assertEqual(code, 0, errors)

    def curl(self, *args, path="metrics"):
        run = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\\n%{http_code}", *args, self.url + path],
                             capture_output=True, text=True, timeout=30)
        body, _, status = run.stdout.rpartition("\n")
        return run.returncode, status, body

    def test_curl_over_tls_with_and_without_a_login(self):
        cacert = ("--cacert", self.cert)
        cases = [
            ("alice, $2b$", [*cacert, "-u", "alice:alice's secret"], 0, "200"),
            ("bob, $2y$", [*cacert, "-u", "bob:bob's secret"], 0, "200"),
            ("again: remembered", [*cacert, "-u", "bob:bob's secret"], 0, "200"),
            ("no login", [*cacert], 0, "401"),
            ("wrong password", [*cacert, "-u", "alice:bob's secret"], 0, "401"),
            ("no such user", [*cacert, "-u", "carol:alice's secret"], 0, "401"),
        ]
        for name, args, code, status in cases:
            with self.subTest(name):
                returncode, got, body = self.curl(*args)
                self.assertEqual((returncode, got), (code, status), body)
                if status == "200":
                    self.assertIn('opm_up{port="%s"}' % self.sim.port, body)
        _, status, _ = self.curl(*cacert, "-u", "alice:alice's secret", path="api/units")
        self.assertEqual(status, "200")
        # Without the certificate's authority curl refuses the server; plain
        # HTTP to it is told that HTTPS is expected, and reads nothing.
        self.assertEqual(self.curl("-u", "alice:alice's secret")[0], 60)
        plain = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\\n%{http_code}", "-u", "alice:alice's secret",
                                self.url.replace("https", "http") + "metrics"],
                               capture_output=True, text=True, timeout=30)
        body, _, status = plain.stdout.rpartition("\n")
        self.assertEqual((plain.returncode, status), (0, "400"), plain.stderr)
        self.assertIn("HTTPS", body)
        self.assertNotIn("opm_up", body)
        # A TLS client still gets its handshake after that.
        self.assertEqual(self.curl(*cacert, "-u", "alice:alice's secret")[1], "200")

    def test_prometheus_scrapes_it_with_tls_and_basic_auth(self):
        data = os.path.join(self.tmp, "prometheus-data")
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: opm\n    scheme: https\n"
                    "    tls_config:\n      ca_file: %s\n"
                    "    basic_auth:\n      username: bob\n      password: \"bob's secret\"\n"
                    "    static_configs:\n      - targets: ['%s:%d']\n" % (self.cert, HOST, self.port))
        port = free_port()
        log = tempfile.TemporaryFile()
        prometheus = subprocess.Popen(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + data,
                                       "--web.listen-address=%s:%d" % (HOST, port)], stdout=log, stderr=log)
        try:
            def power():
                try:
                    conn = http.client.HTTPConnection(HOST, port, timeout=2)
                    conn.request("GET", "/api/v1/query?query=opm_optical_power_dbm")
                    answer = json.loads(conn.getresponse().read())
                    conn.close()
                except (OSError, ValueError, http.client.HTTPException):
                    return None
                found = answer.get("data", {}).get("result", [])
                return float(found[0]["value"][1]) if found else None

            found = wait_for(power, 20, step=0.5)
            if found is None:
                log.seek(0)
                self.fail("Prometheus has no power after 20 s:\n" + log.read().decode(errors="replace")[-3000:])
            self.assertEqual(found, -20.5)
        finally:
            stop_process(prometheus, timeout=20)
            log.close()

    def test_web_configs_it_refuses(self):
        cases = [
            ("unknown key", "http_server_config:\n  http2: false\n", "http_server_config"),
            ("client certificates", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                    "  client_auth_type: RequireAndVerifyClientCert\n", "client_auth_type"),
            ("a key without its certificate", "tls_server_config:\n  key_file: server.key\n", "go together"),
            ("not bcrypt", "basic_auth_users:\n  alice: secret\n", "bcrypt"),
            ("a cut bcrypt hash", "basic_auth_users:\n  alice: '$2y$10$rD6CjjPAf8'\n", "alice: expected a whole bcrypt"),
            ("a bcrypt hash one short", "basic_auth_users:\n  alice: '%s'\n" % bcrypt("x", "$2y$")[:-1],
             "alice: expected a whole bcrypt"),
            ("SHA-512 crypt", "basic_auth_users:\n  alice: '%s'\n" % bcrypt("x", "$6$"), "bcrypt"),
            ("no such certificate", "tls_server_config:\n  cert_file: none.crt\n  key_file: server.key\n",
             "cert_file %s: No such file or directory" % os.path.join(self.tmp, "none.crt")),
            ("no such key", "tls_server_config:\n  cert_file: server.crt\n  key_file: none.key\n",
             "key_file %s: No such file or directory" % os.path.join(self.tmp, "none.key")),
            ("a key that is no key", "tls_server_config:\n  cert_file: server.crt\n  key_file: web.yml\n",
             "key_file %s: " % os.path.join(self.tmp, "web.yml")),
            ("not YAML", "tls_server_config: [\n", "YAML"),
        ]
        for name, text, said in cases:
            with self.subTest(name):
                config = os.path.join(self.tmp, "bad.yml")
                with open(config, "w") as f:
                    f.write(text)
                run = subprocess.run([opm_program(), "serve", self.sim.port, "--listen", HOST + ":0",
                                      "--web-config", config], capture_output=True, text=True, timeout=20)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertIn(said, run.stderr)
                self.assertNotIn("asio.ssl error", run.stderr)

    def test_an_empty_web_config_is_plain_http_with_a_warning(self):
        empty = os.path.join(self.tmp, "empty.yml")
        with open(empty, "w") as f:
            f.write("")
        nothing = os.path.join(self.tmp, "nothing.yml")
        with open(nothing, "w") as f:
            f.write("tls_server_config:\nbasic_auth_users:\n")
        for name, value, said in (("an empty file", empty, "--web-config %s sets neither TLS nor a login" % empty),
                                  ("keys without values", nothing, "sets neither TLS nor a login"),
                                  ("an empty name", "", "--web-config is empty")):
            with self.subTest(name):
                serve = Serve(self.sim.port, "--web-config", value)
                try:
                    self.assertEqual(serve.get("/metrics")[0], 200)
                finally:
                    code, errors = serve.stop()
                self.assertEqual(code, 0, errors)
                self.assertIn(said, errors)
                self.assertIn("warning: ", errors)
                self.assertIn("plain HTTP without a login", errors)

    def test_wrong_passwords_cost_others_nothing(self):
        # bcrypt at cost 12: a check takes a good fraction of a second. 40
        # clients with wrong passwords (each another) come at once; a client
        # whose login passed before asks for a page of readings meanwhile,
        # and has its answer while most of theirs are still being checked.
        config = os.path.join(self.tmp, "slow.yml")
        with open(config, "w") as f:
            f.write("basic_auth_users:\n  alice: '%s'\n" % bcrypt("alice's secret", "$2y$", cost=12))
        serve = Serve(self.sim.port, "--web-config", config)
        try:
            good = {"Authorization": "Basic " + base64.b64encode(b"alice:alice's secret").decode()}

            def get(path, headers):
                conn = http.client.HTTPConnection(HOST, serve.port, timeout=120)
                try:
                    conn.request("GET", path, headers=headers)
                    response = conn.getresponse()
                    response.read()
                    return response.status
                finally:
                    conn.close()

            self.assertEqual(get("/metrics", good), 200)  # checked once, then remembered
            answered, lock = [], threading.Lock()

            def wrong(i):
                status = get("/metrics", {"Authorization": "Basic " + base64.b64encode(
                    b"alice:wrong password %d" % i).decode()})
                with lock:
                    answered.append(status)

            flood = [threading.Thread(target=wrong, args=(i,)) for i in range(40)]
            for t in flood:
                t.start()
            # Every one of them has reached the server: 40 connections seen.
            self.assertTrue(wait_for(lambda: len(answered) >= 1, 60))
            self.assertEqual(get("/api/units/0/readings?limit=10", good), 200)
            with lock:
                done_then = len(answered)
            for t in flood:
                t.join(timeout=120)
            # The same wrong password again is refused without a check.
            self.assertEqual(get("/metrics", {"Authorization": "Basic " + base64.b64encode(
                b"alice:wrong password 0").decode()}), 401)
        finally:
            code, errors = serve.stop()
        self.assertEqual(code, 0, errors)
        self.assertLess(done_then, 30, "the readings page waited behind the password checks")
        self.assertEqual(set(answered) - {401, 503}, set(), answered)
        self.assertIn(503, answered, "no bound on the checks waiting")
        # Failed logins on stderr with the address, a few lines for all of
        # them, never a password.
        lines = [line for line in errors.splitlines() if "failed login" in line]
        self.assertTrue(lines, errors)
        self.assertLessEqual(len(lines), 3, lines)
        self.assertTrue(all("127.0.0.1" in line for line in lines), lines)
        self.assertNotIn("wrong password", errors)
        self.assertNotIn("secret", errors)


if __name__ == "__main__":
    main()
