#!/usr/bin/env python3
"""A stateful VRM REST server for tests and the demo: HTTP and HTTPS on 127.0.0.1, inventory and
disks from a scenario file, faults and a request log through /control/ (docs/vrm_sim.md)."""
import argparse
import itertools
import json
import os
import socket
import sys
import threading
import time
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import errors  # noqa: E402
import inventory  # noqa: E402
import peer_server  # noqa: E402
from errors import Vrm_Error  # noqa: E402
from faults import Fault_Error, Fault_Table  # noqa: E402
from rest import Request, Vrm  # noqa: E402
from storage import Stores  # noqa: E402

# The interpreter whose Ceph bindings (python3-rados, python3-rbd) Debian installs.
SYSTEM_PYTHON = "/usr/bin/python3"

MASKED_HEADERS = {"x-auth-key"}
# A control answer that takes long sends a blank this often: far more often than a client's
# low-speed limit (the tests' control client: 10 s without a byte) ends a request.
KEEPALIVE_EVERY_S = 1.0
# A hang guard only: control work still going after this long is taken for hung, and its answer
# is cut short, so that a test fails instead of waiting on blanks until its own time-out.
CONTROL_HANG_S = 300


class Simulator:
    """What the handlers of both listeners share."""

    def __init__(self, vrm, verbose):
        self.vrm = vrm
        self.faults = Fault_Table()
        self.verbose = verbose
        self.log_lock = threading.Lock()  # guards log
        self.log = []
        self.conn_ids = itertools.count(1)
        self.stop = threading.Event()

    def record(self, entry):
        with self.log_lock:
            entry["seq"] = len(self.log)
            self.log.append(entry)


class Handler(peer_server.Handler):
    server_version = "vrm-sim/1"
    timeout = 120
    log_prefix = "vrm-sim"

    def setup(self):
        self.conn_id = next(self.server.shared.conn_ids)
        super().setup()

    # --- plumbing ------------------------------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def serve(self):
        sim = self.server.shared
        url = urlsplit(self.path)
        path = unquote(url.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        raw = self.read_body()
        body = None
        bad_json = False
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                bad_json = True
        if path.startswith("/control/"):
            self.control(path, query, body)
            return
        headers = {k.lower(): v for k, v in self.headers.items()}
        entry = {"conn": self.conn_id, "tls": self.server.ssl_ctx is not None, "method": self.command,
                 "path": path, "query": url.query, "raw_path": self.path,
                 "headers": {k: ("***" if k.lower() in MASKED_HEADERS else v) for k, v in self.headers.items()},
                 "body": body, "body_text": raw.decode("utf-8", "replace") if bad_json else None,
                 "time": time.time()}
        fault = sim.faults.take(self.command, path)
        action = fault.get("action") if fault else None
        if fault is not None and fault.get("delay_ms"):
            time.sleep(int(fault["delay_ms"]) / 1000.0)
        if action == "drop":
            entry["status"] = "dropped"
            sim.record(entry)
            self.drop()
            return
        if action == "error":
            status = int(fault.get("http_status", 400))
            err = {"errorCode": str(fault.get("error_code", errors.PARAM[0])),
                   "errorDes": fault.get("error_des", "injected error")}
            entry["status"] = status
            sim.record(entry)
            self.reply(status, err)
            return
        if action == "raw":
            status = int(fault.get("http_status", 500))
            entry["status"] = status
            sim.record(entry)
            self.reply(status, None, raw=fault.get("body_text", ""))
            return
        if bad_json:
            status, reply, extra = 400, Vrm_Error(errors.PARAM, "the body is not JSON").body(), {}
        else:
            req = Request(self.command, path, query, headers, body, fault)
            status, reply, extra = sim.vrm.handle(req)
            if action in ("delete_vm_after", "create_vm_after") and status == 200:
                # Before the answer leaves, so the client's next request sees the change.
                sim.vrm.change_after_answer(req)
        if action == "lose":
            # Done, and the answer never arrives: the client cannot tell what it made.
            entry["status"] = "dropped"
            entry["reply"] = reply
            sim.record(entry)
            if fault.get("hold_ms"):
                # A test that must act while the answer is held ends the hold by making the
                # file "release_file"; "hold_ms" bounds it either way.
                deadline = time.monotonic() + int(fault["hold_ms"]) / 1000.0
                release = fault.get("release_file")
                while time.monotonic() < deadline and not (release and os.path.exists(release)):
                    time.sleep(0.02)
            self.drop()
            return
        if action == "modify" and isinstance(reply, dict):
            for k in fault.get("remove_keys", []):
                reply.pop(k, None)
            # A list's records with fewer keys, as a VRM whose list leaves details out.
            for items in [v for v in reply.values() if isinstance(v, list)]:
                for item in items:
                    if isinstance(item, dict):
                        for k in fault.get("remove_item_keys", []):
                            item.pop(k, None)
            reply.update(fault.get("set", {}))
            for h in fault.get("remove_headers", []):
                extra.pop(h, None)
        entry["status"] = status
        entry["reply"] = reply
        sim.record(entry)
        self.reply(status, reply, extra)

    # --- control interface ---------------------------------------------------------------------

    def control(self, path, query, body):
        """Answers a control request. Its work runs beside this thread: work that outlasts the
        keep-alive wait (a disk hash on a loaded machine) gets its 200 and headers at once and
        then a blank every second until its body follows (JSON allows leading whitespace), so
        that a client's low-speed limit only ever cuts a dead peer. A failure found after the
        200 went out cuts the answer short: the client sees a failed request, never a success."""
        cfg = self.server.shared.vrm.cfg
        out = {}

        def work():
            if cfg.control_delay_ms > 0 and path.rstrip("/") != "/control/config":
                time.sleep(cfg.control_delay_ms / 1000.0)
            out["answer"] = self.control_answer(path, query, body)

        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        worker.join(cfg.control_keepalive_ms / 1000.0)
        streaming = worker.is_alive()
        if streaming:
            self.send_response(200)
            self.send_header("Content-Type", peer_server.JSON_TYPE)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            hang = time.monotonic() + CONTROL_HANG_S
            while worker.is_alive():
                if time.monotonic() > hang:
                    self.drop()
                    return
                self.wfile.write(b"1\r\n \r\n")
                worker.join(KEEPALIVE_EVERY_S)
        status, reply, then = out.get("answer", (500, Vrm_Error(errors.STORAGE, "the control request failed").body(),
                                                 None))
        if not streaming:
            self.reply(status, reply)
        elif status != 200:
            self.drop()
            return
        else:
            data = json.dumps(reply).encode()
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
        if then is not None:
            then()

    def control_answer(self, path, query, body):
        """(status, body, what to do once it is sent) of a control request."""
        sim = self.server.shared
        vrm = sim.vrm
        cmd = (self.command, path.rstrip("/"))
        try:
            if cmd == ("GET", "/control/log"):
                since = int(query.get("since", 0))
                with sim.log_lock:
                    entries = sim.log[since:]
                    nxt = len(sim.log)
                return 200, {"requests": entries, "next": nxt}, None
            elif cmd == ("DELETE", "/control/log"):
                with sim.log_lock:
                    sim.log = []
                return 200, {}, None
            elif cmd == ("POST", "/control/faults"):
                descs = body.get("faults", [body]) if isinstance(body, dict) else body
                sim.faults.add(descs if isinstance(descs, list) else [descs])
                return 200, {"faults": sim.faults.list()}, None
            elif cmd == ("GET", "/control/faults"):
                return 200, {"faults": sim.faults.list()}, None
            elif cmd == ("DELETE", "/control/faults"):
                sim.faults.clear()
                return 200, {}, None
            elif cmd == ("POST", "/control/clock"):
                vrm.advance_clock(float(body.get("advance", 0)))
                return 200, {"clock_offset": vrm.clock_offset}, None
            elif cmd == ("GET", "/control/state"):
                return 200, vrm.state(), None
            elif cmd == ("GET", "/control/inventory"):
                return 200, vrm.inventory_state(), None
            elif cmd == ("POST", "/control/disk"):
                if "hex" in body:
                    data = bytes.fromhex(body["hex"])
                else:
                    data = bytes([int(body.get("byte", 0xA5)) & 0xFF]) * int(body["length"])
                vrm.write_disk(body["volume"], int(body.get("offset", 0)), data)
                return 200, {"written": len(data)}, None
            elif cmd == ("POST", "/control/attach"):
                return 200, vrm.attach_shared(body["volume"], body["vm"], bool(body.get("move", False))), None
            elif cmd == ("POST", "/control/vm_status"):
                return 200, vrm.set_vm_status(body["vm"], body["status"]), None
            elif cmd == ("GET", "/control/disk"):
                data = vrm.read_disk(query["volume"], int(query.get("offset", 0)), int(query["length"]),
                                     query.get("snapshot", ""))
                return 200, {"hex": data.hex()}, None
            elif cmd == ("GET", "/control/disk_sha256"):
                # The whole disk (or its snapshot) hashed here, so that a check of a 1 GiB disk
                # does not move it through this interface as hex.
                return 200, vrm.disk_sha256(query["volume"], query.get("snapshot", "")), None
            elif cmd == ("GET", "/control/disk_digest"):
                return 200, vrm.disk_digest(query["volume"], query.get("snapshot", "")), None
            elif cmd == ("POST", "/control/config"):
                with vrm.lock:
                    vrm.cfg.update(body)
                return 200, {}, None
            elif cmd == ("POST", "/control/forget_change_id"):
                vrm.forget_change_id(body["chgID"])
                return 200, {}, None
            elif cmd == ("POST", "/control/user"):
                vrm.set_user(body)
                return 200, {}, None
            elif cmd == ("POST", "/control/shutdown"):
                return 200, {}, sim.stop.set
            else:
                return 404, Vrm_Error(errors.NOT_FOUND, "no control %s %s" % cmd).body(), None
        except Vrm_Error as e:
            return e.http_status, e.body(), None
        except (Fault_Error, KeyError, ValueError, TypeError, AttributeError) as e:
            return 400, Vrm_Error(errors.PARAM, "bad control request: %s" % e).body(), None
        except Exception as e:  # the storage behind a volume failed
            return 500, Vrm_Error(errors.STORAGE, "%s: %s" % (type(e).__name__, e)).body(), None


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--scenario", help="scenario JSON file (default: one site, no objects)")
    p.add_argument("--site", help="id of the scenario's first site instead of its own: the same "
                   "inventory as another VRM")
    p.add_argument("--data", required=True, help="folder for disk files, certificates and the token file")
    p.add_argument("--http-port", type=int, default=0, help="0 picks a free port; -1 disables plain HTTP")
    p.add_argument("--https-port", type=int, default=0, help="0 picks a free port; -1 disables HTTPS")
    p.add_argument("--cert", help="server certificate (PEM); made at start-up when not given")
    p.add_argument("--key", help="key of --cert")
    p.add_argument("--ports-file", help="JSON file written once the listeners are up")
    p.add_argument("--token-file", help="token file for the CNA disk server (default <data>/cna_tokens)")
    p.add_argument("--cna-host")
    p.add_argument("--cna-port", type=int)
    p.add_argument("--cna-tls-port", type=int)
    p.add_argument("--cna-ca", help="CA certificate (PEM) that backup resources over TLS hand out")
    p.add_argument("--vbs-cli", help="the VBS fake (vbs_fake): DSWARE volumes become its volumes")
    p.add_argument("--vbs-root", help="the VBS fake's folder (default <data>/vbs)")
    p.add_argument("--vbs-block-size", type=int, help="block size of the VBS volumes made (default the fake's)")
    p.add_argument("--ceph-conf", help="a Ceph cluster's configuration: FusionOneStorage volumes become RBD images")
    p.add_argument("--ceph-pool", default="rbd", help="the pool of those images (default rbd)")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--exit-with-parent", action="store_true",
                   help="stop when the process that started it ends (so a crashed test leaves none behind)")
    a = p.parse_args(argv)
    if a.ceph_conf:
        try:
            import rados  # noqa: F401
            import rbd  # noqa: F401
        except ImportError:
            # The bindings are built for the system's interpreter; run under it (same pid).
            if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.access(SYSTEM_PYTHON, os.X_OK):
                os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] +
                         (sys.argv[1:] if argv is None else list(argv)))
            p.error("--ceph-conf needs the python3-rados and python3-rbd bindings")

    data = os.path.abspath(a.data)
    os.makedirs(data, exist_ok=True)
    scenario = {}
    if a.scenario:
        with open(a.scenario) as f:
            scenario = json.load(f)
    if a.site:
        scenario = inventory.with_first_site(scenario, a.site)
    cna = scenario.setdefault("cna", {})
    for key, val in (("host", a.cna_host), ("port", a.cna_port), ("tls_port", a.cna_tls_port),
                     ("ca_file", a.cna_ca)):
        if val is not None:
            cna[key] = val
    token_file = os.path.abspath(a.token_file) if a.token_file else os.path.join(data, "cna_tokens")
    stores = Stores(data, vbs_cli=os.path.abspath(a.vbs_cli) if a.vbs_cli else None,
                    vbs_root=os.path.abspath(a.vbs_root) if a.vbs_root else None,
                    vbs_block_size=a.vbs_block_size, ceph_conf=a.ceph_conf, ceph_pool=a.ceph_pool)
    try:
        vrm = Vrm(scenario, data, token_file, stores)
    except BaseException:
        stores.close()
        raise
    sim = Simulator(vrm, a.verbose)

    info = {"pid": os.getpid(), "data_dir": data, "token_file": token_file}
    info.update(stores.info())
    servers, listeners, key_file = peer_server.start_listeners(Handler, sim, data, a.http_port, a.https_port,
                                                               a.cert, a.key)
    info.update(listeners)
    if key_file is not None:
        info["key_file"] = key_file
    peer_server.write_ports_file(a.ports_file, info, "vrm-sim")
    peer_server.run_until_stopped(servers, sim.stop, a.exit_with_parent)
    vrm.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
