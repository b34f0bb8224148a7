#!/usr/bin/env python3
"""opm serve as a process: clients that misbehave and the limits that keep it
answering. Wrong requests, silent and slow clients, the caps on connections,
slow senders and readings pullers from Prometheus's own address. Everything
listens on and talks to 127.0.0.1 only; every process is started here and
ended by its PID.

Usage: serve_limits_test.py --bin DIR [--artifacts DIR] [unittest arguments, e.g. a test class name]
"""
import http.client
import select
import socket
import threading
import time
import zlib

from serve_fixture import HOST, PrometheusUnits, SlowSenders, Units, main, sample, wait_for


class TestBadInput(Units):
    SIM_ARGS = (("--power", "-20.5"),)
    SERVE_ARGS = ("--interval", "0.2s", "--client-timeout", "2s", "--max-connections", "32", "--max-per-client", "8")

    def connect(self):
        return socket.create_connection((HOST, self.serve.port), timeout=10)

    def exchange(self, request):
        """Sends raw bytes; returns what came back until the server closed."""
        with self.connect() as s:
            s.sendall(request)
            received = b""
            while True:
                try:
                    part = s.recv(65536)
                except ConnectionResetError:
                    break
                if not part:
                    break
                received += part
            return received

    def test_answers_to_wrong_requests(self):
        cases = [
            ("unknown path", b"GET /nothing/here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", b"404"),
            ("header too large", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", b"431"),
            ("target too large", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"414"),
            ("target too large", b"GET /metrics?" + b"a" * 5000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"414"),
            ("HTTP/1.1 without Host", b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", b"400"),
            ("two Host fields", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: opm.example.com\r\n"
                                b"Connection: close\r\n\r\n", b"400"),
            ("two Host fields", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n"
                                b"Connection: close\r\n\r\n", b"400"),
            # Bound to loopback: a name of anything else is a page elsewhere
            # (DNS rebinding) and reads nothing.
            ("Host elsewhere", b"GET /metrics HTTP/1.1\r\nHost: opm.example.com\r\nConnection: close\r\n\r\n",
             b"403"),
            ("Host elsewhere", b"GET /api/units HTTP/1.1\r\nHost: 10.0.0.7:9464\r\nConnection: close\r\n\r\n",
             b"403"),
            ("Host here", b"GET /metrics HTTP/1.1\r\nHost: localhost:9464\r\nConnection: close\r\n\r\n", b"200"),
            ("Host here", b"GET /metrics HTTP/1.1\r\nHost: [::1]:9464\r\nConnection: close\r\n\r\n", b"200"),
            ("body too large", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + b"b" * 5000, b"413"),
            ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", b"400"),
            ("read-only", b"POST /api/units HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
             b"405"),
            ("read-only", b"DELETE /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", b"405"),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                answer = self.exchange(request)
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), answer[:200])
        self.assertEqual(self.serve.get("/metrics")[0], 200)

    def test_silent_client_is_dropped_after_the_time_out(self):
        with self.connect() as s:
            start = time.monotonic()
            self.assertEqual(s.recv(100), b"")  # closed by the server, nothing sent
            waited = time.monotonic() - start
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 4.0)

    def test_a_slow_client_is_dropped_too(self):
        # A byte every half second never completes a request within 2 s.
        with self.connect() as s:
            start = time.monotonic()
            closed = False
            for byte in b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n":
                try:
                    s.send(bytes([byte]))
                except OSError:
                    closed = True
                    break
                ready, _, _ = select.select([s], [], [], 0.5)
                if ready:
                    closed = s.recv(100) == b""
                    break
            waited = time.monotonic() - start
        self.assertTrue(closed)
        self.assertLess(waited, 4.0)

    def read_all(self, s):
        answer = b""
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    break
                answer += part
        except ConnectionResetError:
            pass
        return answer

    def connect_from(self, address):
        s = socket.socket()
        s.settimeout(10)
        s.bind((address, 0))
        s.connect((HOST, self.serve.port))
        return s

    def hold(self, address):
        """A connection from `address` that has had one answer and stays open."""
        s = self.connect_from(address)
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        response = http.client.HTTPResponse(s)
        response.begin()
        self.assertEqual(response.status, 200)
        response.read()
        return s

    def test_two_hundred_connections_then_normal_service(self):
        # The cap of 32 is reached by construction: 32 clients (8 from each
        # of 4 addresses, the most one address may hold) have had an answer
        # and keep their connections open when 168 more arrive. Those wait
        # in the queue rather than being refused, and are answered once the
        # 32 go.
        held, burst = [], []
        try:
            for i in range(32):
                held.append(self.hold("127.0.0.%d" % (2 + i // 8)))
            for i in range(168):
                burst.append(self.connect_from("127.0.0.%d" % (10 + i // 8)))
            for s in burst:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            for s in held:
                s.close()
            answers = [self.read_all(s) for s in burst]
            refused = [a[:40] for a in answers if not a.startswith(b"HTTP/1.1 200")]
            self.assertEqual(refused, [])
        finally:
            for s in held + burst:
                s.close()
        status, _, body = self.serve.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(sample(body, "opm_up", self.links[0]), 1)

    def test_one_address_holds_only_its_share(self):
        # 8 open from one address, each waiting for its next request: a
        # ninth from it ends the oldest of them and is answered; the others
        # stay, and another address is served as usual.
        held = [self.hold("127.0.0.2") for _ in range(8)]
        try:
            self.assertTrue(self.exchange_from("127.0.0.2").startswith(b"HTTP/1.1 200"))
            self.assertEqual(self.read_all(held[0]), b"")  # closed by the server
            for s in held[1:]:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                response = http.client.HTTPResponse(s)
                response.begin()
                self.assertEqual(response.status, 200)
                response.read()
            self.assertEqual(self.serve.get("/metrics")[0], 200)
        finally:
            for s in held:
                s.close()

    def exchange_from(self, address):
        with self.connect_from(address) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return self.read_all(s)

    def test_scrapes_are_answered_while_slow_senders_hold_their_slots(self):
        # From another address and from the scraper's own.
        for address in ("127.0.0.2", HOST):
            with self.subTest(address), SlowSenders(self.serve.port, 70, address) as attack:
                self.assertTrue(wait_for(lambda: attack.dropped() >= 8, 20), "the slow senders were not dropped")
                # Every one of them, however it trickles, was dropped within
                # the time a client has for its whole request (2 s), not per
                # byte, or sooner to make room for a newer one.
                self.assertLess(attack.longest(), 4.0)
                for _ in range(20):
                    self.assertEqual(self.serve.get("/metrics", timeout=5)[0], 200)

    def test_http_versions_and_keep_alive(self):
        # HTTP/1.0 with keep-alive keeps its connection; without, it is closed.
        with self.connect() as s:
            for _ in range(3):
                s.sendall(b"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                response = http.client.HTTPResponse(s)
                response.begin()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.getheader("Connection"), "keep-alive")
                response.read()
        answer = self.exchange(b"GET /metrics HTTP/1.0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 200"), answer[:100])

    def test_gzip_when_asked(self):
        for encoding, gzipped in (("gzip", True), ("deflate, gzip;q=0.5", True), ("gzip;q=0", False),
                                  ("identity", False)):
            with self.subTest(encoding):
                conn = http.client.HTTPConnection(HOST, self.serve.port, timeout=10)
                conn.request("GET", "/metrics", headers={"Accept-Encoding": encoding})
                response = conn.getresponse()
                data = response.read()
                conn.close()
                self.assertEqual(response.getheader("Content-Encoding") == "gzip", gzipped)
                text = (zlib.decompress(data, 16 + zlib.MAX_WBITS) if gzipped else data).decode()
                self.assertIn("opm_up{", text)


class ReadingsPullers:
    """`count` clients from `address`, each looping on a unit's readings
    page over a kept-alive connection (a new one when it is dropped)."""

    def __init__(self, port, count, address):
        self.port, self.count, self.address = port, count, address
        self.stopping = False
        self.answered = 0

    def __enter__(self):
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(self.count)]
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        for t in self.threads:
            t.join(timeout=20)

    def run(self):
        while not self.stopping:
            conn = http.client.HTTPConnection(HOST, self.port, timeout=10, source_address=(self.address, 0))
            try:
                while not self.stopping:
                    conn.request("GET", "/api/units/0/readings?limit=100")
                    conn.getresponse().read()
                    self.answered += 1
            except (OSError, http.client.HTTPException):
                pass
            finally:
                conn.close()


class TestSameAddress(PrometheusUnits):
    """Slow senders and pullers from Prometheus's own address (127.0.0.1,
    as everything local is with the default --listen): a client that sends
    its request at once is answered whatever they do."""

    def test_prometheus_every_second_beside_slow_senders_from_its_address(self):
        with SlowSenders(self.serve.port, 70, HOST) as attack:
            self.assertTrue(wait_for(lambda: attack.dropped() >= 1, 20), "the slow senders were never dropped")
            port = self.start_prometheus()
            scraped = wait_for(lambda: (self.query(port, 'count_over_time(up{job="opm"}[1m])') or {}).get("", 0) >= 8,
                               40, step=0.5)
            self.assertTrue(scraped, "Prometheus did not scrape 8 times:\n" + self.prometheus_said())
            self.assertEqual(self.query(port, 'min_over_time(up{job="opm"}[1m])'), {"": 1.0})
            # And a plain client from the same address, on fresh connections.
            for _ in range(20):
                self.assertEqual(self.serve.get("/metrics", timeout=5)[0], 200)

    def test_every_15_s_beside_slow_senders_and_readings_pullers_from_its_address(self):
        # Each scrape comes on a new connection (the idle one was closed
        # after the client time-out), in among 70 slow senders and 32
        # clients pulling readings, all from 127.0.0.1.
        with SlowSenders(self.serve.port, 70, HOST), ReadingsPullers(self.serve.port, 32, HOST) as pullers:
            port = self.start_prometheus("15s", "10s")
            scraped = wait_for(lambda: (self.query(port, 'count_over_time(up{job="opm"}[2m])') or {}).get("", 0) >= 3,
                               60, step=1)
            self.assertTrue(scraped, "Prometheus did not scrape 3 times:\n" + self.prometheus_said())
            self.assertEqual(self.query(port, 'min_over_time(up{job="opm"}[2m])'), {"": 1.0})
            self.assertGreater(pullers.answered, 0)


if __name__ == "__main__":
    main()
