#!/usr/bin/env python3
"""A stand-in for the backup server's REST endpoints that servants call: the storage rows
registered for an agent host and the alert sink. HTTP and HTTPS on 127.0.0.1, the access key
checked on every call, a request log with the key masked (docs/world.md)."""
import argparse
import hmac
import json
import os
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "vrm_sim"))

import peer_server  # noqa: E402

STORAGE_PATH = "/k7/r/fusioncompute/storage"
ALERT_PATH = "/k7/r/alert"
KEY_HEADER = "x-access-key"
MAX_BODY = 1 << 20


class Backupd:
    """What the handlers of both listeners share."""

    def __init__(self, access_key, rows_file, alerts_file, log_file, verbose):
        self.access_key = access_key.encode()
        self.rows_file = rows_file
        self.alerts_file = alerts_file
        self.log_file = log_file
        self.verbose = verbose
        self.lock = threading.Lock()  # guards the log and the alerts file
        self.log = []
        self.stop = threading.Event()

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.log)
            self.log.append(entry)
            with open(self.log_file, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def key_ok(self, given):
        return given is not None and hmac.compare_digest(given.encode(), self.access_key)

    def rows_for(self, host_uuid):
        """The rows of the rows file registered for that host, as stored. The file is read on
        every request, so a test may change it while the fake runs."""
        try:
            with open(self.rows_file) as f:
                data = json.load(f)
        except FileNotFoundError:
            return []
        rows = data.get("rows", []) if isinstance(data, dict) else data
        return [r for r in rows if not isinstance(r, dict) or r.get("host_uuid") == host_uuid]

    def append_alert(self, alert):
        with self.lock:
            with open(self.alerts_file, "a") as f:
                f.write(json.dumps(alert, sort_keys=True) + "\n")
                f.flush()
                os.fsync(f.fileno())


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class Handler(peer_server.Handler):
    server_version = "backupd-fake/1"
    timeout = 60
    log_prefix = "backupd-fake"

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def serve(self):
        bd = self.server.shared
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        try:
            raw = self.read_body()
        except ValueError:
            self.close_connection = True
            self.reply(413, {"code": 413, "message": "body too large"})
            return
        if url.path.startswith("/control/"):
            self.control(url.path.rstrip("/"))
            return
        entry = {"tls": self.server.ssl_ctx is not None, "method": self.command, "path": url.path,
                 "query": query, "time": time.time(),
                 "headers": {k: ("***" if k.lower() == KEY_HEADER else v) for k, v in self.headers.items()},
                 "body": raw.decode("utf-8", "replace")}
        status, body = self.route(url.path, query, raw)
        entry["status"] = status
        bd.record(entry)
        self.reply(status, body)

    def route(self, path, query, raw):
        bd = self.server.shared
        if path not in (STORAGE_PATH, ALERT_PATH):
            return 404, {"code": 404, "message": "no resource at %s" % path}
        if not bd.key_ok(self.headers.get("X-Access-Key")):
            return 401, {"code": 401, "message": "missing or wrong access key"}
        if path == STORAGE_PATH:
            if self.command != "GET":
                return 405, {"code": 405, "message": "method not allowed"}
            host_uuid = query.get("host_uuid", "")
            if not host_uuid:
                return 400, {"code": 400, "message": "host_uuid is required"}
            return 200, {"rows": bd.rows_for(host_uuid)}
        if self.command != "POST":
            return 405, {"code": 405, "message": "method not allowed"}
        try:
            alert = json.loads(raw)
        except ValueError:
            return 400, {"code": 400, "message": "the body is not JSON"}
        if (not isinstance(alert, dict) or not _is_int(alert.get("error_id")) or "params" not in alert
                or not _is_int(alert.get("count")) or not _is_int(alert.get("time"))):
            return 400, {"code": 400, "message": "an alert needs error_id, params, count and time"}
        bd.append_alert(alert)
        return 200, {"code": 0}

    def control(self, path):
        bd = self.server.shared
        if (self.command, path) == ("GET", "/control/log"):
            with bd.lock:
                self.reply(200, {"requests": list(bd.log)})
        elif (self.command, path) == ("DELETE", "/control/log"):
            with bd.lock:
                bd.log = []
            self.reply(200, {})
        elif (self.command, path) == ("POST", "/control/shutdown"):
            self.reply(200, {})
            bd.stop.set()
        else:
            self.reply(404, {"code": 404, "message": "no control %s %s" % (self.command, path)})


def read_key(a):
    if a.access_key_file:
        with open(a.access_key_file) as f:
            return f.read().strip()
    key = os.environ.get("BACKUPD_FAKE_ACCESS_KEY", "")
    if not key:
        raise SystemExit("backupd-fake: give the access key in --access-key-file or $BACKUPD_FAKE_ACCESS_KEY")
    return key


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--data", required=True, help="folder for certificates, alerts and the request log")
    p.add_argument("--rows", help="storage rows: {\"rows\": [...]} or a list (default <data>/rows.json)")
    p.add_argument("--alerts", help="JSON-lines file the accepted alerts are appended to (default <data>/alerts.jsonl)")
    p.add_argument("--access-key-file", help="file holding the access key (else $BACKUPD_FAKE_ACCESS_KEY)")
    p.add_argument("--http-port", type=int, default=0, help="0 picks a free port; -1 disables plain HTTP")
    p.add_argument("--https-port", type=int, default=0, help="0 picks a free port; -1 disables HTTPS")
    p.add_argument("--cert", help="server certificate (PEM); made at start-up when not given")
    p.add_argument("--key", help="key of --cert")
    p.add_argument("--ca", help="the CA that signed --cert, named in the ports file (default --cert)")
    p.add_argument("--ports-file", help="JSON file written once the listeners are up")
    p.add_argument("--exit-with-parent", action="store_true")
    p.add_argument("--verbose", action="store_true")
    a = p.parse_args(argv)

    data = os.path.abspath(a.data)
    os.makedirs(data, exist_ok=True)
    rows = os.path.abspath(a.rows) if a.rows else os.path.join(data, "rows.json")
    alerts = os.path.abspath(a.alerts) if a.alerts else os.path.join(data, "alerts.jsonl")
    bd = Backupd(read_key(a), rows, alerts, os.path.join(data, "requests.jsonl"), a.verbose)

    info = {"pid": os.getpid(), "data_dir": data, "rows_file": rows, "alerts_file": alerts,
            "log_file": bd.log_file}
    servers, listeners, _ = peer_server.start_listeners(Handler, bd, data, a.http_port, a.https_port,
                                                        a.cert, a.key, a.ca)
    info.update(listeners)
    peer_server.write_ports_file(a.ports_file, info, "backupd-fake")
    peer_server.run_until_stopped(servers, bd.stop, a.exit_with_parent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
