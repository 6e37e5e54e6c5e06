"""What the testbed's Python peers (the VRM simulator, the backup-server fake) serve alike: JSON
handlers on threaded HTTP and HTTPS listeners on 127.0.0.1, the ports file written once they
listen, and the run until a signal, a stop or the end of the parent process."""
import json
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import certs

JSON_TYPE = "application/json;charset=UTF-8"


class Handler(BaseHTTPRequestHandler):
    """Every method goes to serve(); self.server.shared is what the handlers of both listeners
    share (it has .verbose), self.server.ssl_ctx is None on the plain listener."""

    protocol_version = "HTTP/1.1"
    log_prefix = "peer"
    # A reply goes out as two writes (headers, then body); with Nagle's algorithm on, the body
    # waits for the client's delayed ACK of the headers, some 40 ms per request.
    disable_nagle_algorithm = True

    def setup(self):
        ctx = self.server.ssl_ctx
        if ctx is not None:
            self.request.settimeout(10)
            self.request = ctx.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.shared.verbose:
            sys.stderr.write(self.log_prefix + ": " + (fmt % args) + "\n")

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def serve(self):
        raise NotImplementedError

    def reply(self, status, body, headers=None, raw=None):
        data = raw.encode() if raw is not None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", JSON_TYPE)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Servants of several VMs connect at once: room for more than the default 5 waiting
    # connections.
    request_queue_size = 128

    def __init__(self, port, handler, shared, ssl_ctx):
        super().__init__(("127.0.0.1", port), handler)
        self.shared = shared
        self.ssl_ctx = ssl_ctx

    def handle_error(self, request, client_address):
        # A client that refuses our certificate or goes away is normal in tests.
        if self.shared.verbose:
            super().handle_error(request, client_address)


def start_listeners(handler, shared, data, http_port, https_port, cert=None, key=None, ca=None):
    """Starts the listeners (a port of 0 picks a free one, -1 leaves that listener out), each
    serving on its own thread. HTTPS uses cert and key (ca: the CA named for clients, default the
    certificate), else a CA and a certificate made under <data>/tls. Returns the servers and what
    the ports file says of them ("http_port", "https_port", "ca_file", "cert_file") with the key
    file used."""
    servers = []
    info = {}
    key_file = None
    if http_port >= 0:
        servers.append(Server(http_port, handler, shared, None))
        info["http_port"] = servers[-1].server_address[1]
    if https_port >= 0:
        if cert:
            ca = ca or cert
        else:
            ca, ca_key = certs.make_ca(os.path.join(data, "tls"))
            cert, key = certs.make_server_cert(os.path.join(data, "tls"), ca, ca_key)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        servers.append(Server(https_port, handler, shared, ctx))
        info.update({"https_port": servers[-1].server_address[1], "ca_file": ca, "cert_file": cert})
        key_file = key
    for s in servers:
        threading.Thread(target=s.serve_forever, args=(0.1,), daemon=True).start()
    return servers, info, key_file


def write_ports_file(path, info, name):
    """Writes the ports file at once (never half a file for a waiting test) and says on stdout
    that `name` is ready."""
    if path:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(info, f)
        os.replace(tmp, path)
    print("%s ready http=%s https=%s" % (name, info.get("http_port", "-"), info.get("https_port", "-")),
          flush=True)


def run_until_stopped(servers, stop, exit_with_parent):
    """Serves until SIGTERM or SIGINT, until the `stop` event is set, or (exit_with_parent) until
    the process that started this one ends; then closes the listeners."""
    # The handler only flips a flag: setting the Event from a signal handler could take the
    # Event's lock while this very thread holds it inside wait(), and hang for good.
    signalled = []
    signal.signal(signal.SIGTERM, lambda *_: signalled.append(True))
    signal.signal(signal.SIGINT, lambda *_: signalled.append(True))
    parent = os.getppid()
    while not signalled and not stop.is_set():
        if exit_with_parent and os.getppid() != parent:
            break
        time.sleep(0.1)
    for s in servers:
        s.shutdown()
        s.server_close()
