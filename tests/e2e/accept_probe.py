"""A pass-through in front of one exporter that records, for every scrape, the Accept header that
the scraper sent and the Content-Type that the exporter chose. Prometheus gives no other way to
see which exposition format it negotiated.

    accept_probe.py LISTEN_HOST LISTEN_PORT UPSTREAM_HOST:PORT LOG

Each scrape appends one JSON line to LOG: {"path", "accept", "status", "content_type"}. Headers
and body go through unchanged, gzip included, so Prometheus parses what the exporter wrote.
"""
import http.client
import http.server
import json
import sys
import threading

LISTEN_HOST, LISTEN_PORT, UPSTREAM, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
PASSED = ("Accept", "Accept-Encoding", "User-Agent", "X-Prometheus-Scrape-Timeout-Seconds")
log_lock = threading.Lock()


class Probe(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        headers = {h: self.headers[h] for h in PASSED if self.headers[h] is not None}
        try:
            conn = http.client.HTTPConnection(UPSTREAM, timeout=10)
            conn.request("GET", "/metrics", headers=headers)
            answer = conn.getresponse()
            body = answer.read()
            conn.close()
        except OSError as e:
            self.send_error(502, f"upstream: {e}")
            return
        self.send_response(answer.status)
        for name in ("Content-Type", "Content-Encoding"):
            if answer.getheader(name) is not None:
                self.send_header(name, answer.getheader(name))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        record = {"path": self.path, "accept": self.headers["Accept"] or "",
                  "status": answer.status, "content_type": answer.getheader("Content-Type") or ""}
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps(record) + "\n")

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer((LISTEN_HOST, LISTEN_PORT), Probe).serve_forever()
