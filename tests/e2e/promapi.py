"""What the end-to-end checks share: Prometheus's HTTP API, waiting for a condition until a
deadline, free loopback ports for the programs they start, stopping those programs and showing the
end of their log."""
import json
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request


class Failed(Exception):
    pass


class Prom:
    """One Prometheus server's HTTP API at url; every wait ends at deadline (time.monotonic())."""

    def __init__(self, name, url, deadline):
        self.name, self.url, self.deadline = name, url.rstrip("/"), deadline

    def get(self, path, **params):
        url = self.url + path + ("?" + urllib.parse.urlencode(params) if params else "")
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.load(r)
        if body.get("status") != "success":
            raise Failed(f"{self.name}: {path} answered {body}")
        return body["data"]

    def query(self, expr):
        data = self.get("/api/v1/query", query=expr)
        return [(s["metric"], float(s["value"][1])) for s in data["result"]]

    def until(self, what, attempt):
        """Calls attempt() until it returns something other than None, or fails at the deadline
        with the last thing attempt() reported through its Failed."""
        last = "no attempt"
        while True:
            try:
                got = attempt()
                if got is not None:
                    return got
            except (Failed, OSError) as e:
                last = str(e)
            if time.monotonic() > self.deadline:
                raise Failed(f"{self.name}: {what}: gave up; last seen: {last}")
            time.sleep(0.5)


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def stop(procs):
    """Stops the programs started, the last first: terminated, then killed after 10 s."""
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def print_log_tail(path, size=3000):
    with open(path, "rb") as f:
        sys.stdout.write(f.read()[-size:].decode(errors="replace"))
