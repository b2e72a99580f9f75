"""What the Python clients of the benchmarks share: a TLS connection to the server on
loopback (its self-signed certificate taken as it is), one JSON call, the owner's login
through the bootstrap token in the server's output, the load average and the server's CPU
time. The scripts run from the checkout's root with bench/ on their path."""
import http.client
import json
import re
import ssl
import sys
import time

_CONTEXT = ssl.create_default_context()
_CONTEXT.check_hostname = False
_CONTEXT.verify_mode = ssl.CERT_NONE


def connect(port, timeout=120):
    return http.client.HTTPSConnection("127.0.0.1", port, context=_CONTEXT, timeout=timeout)


def call(conn, method, path, body=None, token=None):
    """Sends one request with a JSON body; returns the status and the body read whole."""
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers=headers)
    r = conn.getresponse()
    return r.status, r.read()


def login(conn, log_path):
    """Makes the owner "bench" with the bootstrap token of the server's output and returns
    its access token; ends the script when the server printed no token."""
    token = None
    for _ in range(100):
        m = re.search(r"owner bootstrap token: ([0-9A-F]+)", open(log_path).read())
        if m:
            token = m.group(1)
            break
        time.sleep(0.1)
    if token is None:
        sys.exit("no bootstrap token in the server's output")
    status, _ = call(conn, "POST", "/api/setup/initialize",
                     {"token": token, "username": "bench", "password": "BenchPass123"})
    assert status < 300, status
    status, body = call(conn, "POST", "/api/auth/login",
                        {"username": "bench", "password": "BenchPass123"})
    assert status == 200, status
    return json.loads(body)["accessToken"]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0
