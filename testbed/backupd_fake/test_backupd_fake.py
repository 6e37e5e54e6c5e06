"""Self-tests of the backup-server fake over real sockets (run by ctest)."""
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = "k3y-for-tests"
ROWS = {"rows": [
    {"is_registered": True, "name": "f1", "username": "admin", "urn": "urn:sites:S:datastores:ds3",
     "site_urn": "urn:sites:S", "type": "FusionOneStorage", "host_uuid": "host-a",
     "config_file_path": "/etc/ceph/ceph.conf", "extended_attrs": {}},
    {"is_registered": True, "name": "other", "username": "u", "urn": "urn:sites:S:datastores:ds9",
     "site_urn": "urn:sites:S", "type": "FusionOneStorage", "host_uuid": "host-b",
     "config_file_path": "/x", "extended_attrs": {}},
    "not a row"]}


class Fake:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        with open(os.path.join(d, "key"), "w") as f:
            f.write(KEY + "\n")
        with open(os.path.join(d, "rows.json"), "w") as f:
            json.dump(ROWS, f)
        ports = os.path.join(d, "ports.json")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "backupd_fake.py"), "--data", d,
                                      "--access-key-file", os.path.join(d, "key"), "--ports-file", ports],
                                     stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 60  # a hang guard, not a speed check
        while not os.path.exists(ports):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise RuntimeError("the backup-server fake did not start")
            time.sleep(0.02)
        with open(ports) as f:
            self.info = json.load(f)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.dir.cleanup()

    def call(self, method, path, body=None, key=KEY, tls=False):
        if tls:
            ctx = ssl.create_default_context(cafile=self.info["ca_file"])
            conn = http.client.HTTPSConnection("127.0.0.1", self.info["https_port"], timeout=10, context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.info["http_port"], timeout=10)
        headers = {"X-Access-Key": key} if key is not None else {}
        data = json.dumps(body).encode() if body is not None else None
        try:
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            raw = r.read()
            return r.status, json.loads(raw) if raw else None
        finally:
            conn.close()


class Backupd_Fake_Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def test_rows_of_the_host_only_with_the_right_key(self):
        for tls in (False, True):
            status, body = self.fake.call("GET", "/k7/r/fusioncompute/storage?host_uuid=host-a", tls=tls)
            self.assertEqual(200, status)
            self.assertEqual([ROWS["rows"][0], "not a row"], body["rows"])
        for key in ("wrong", "", None, KEY + "x", KEY[:-1]):
            status, body = self.fake.call("GET", "/k7/r/fusioncompute/storage?host_uuid=host-a", key=key)
            self.assertEqual(401, status, key)
            self.assertNotIn("rows", body)
            self.assertIn("message", body)
        self.assertEqual(400, self.fake.call("GET", "/k7/r/fusioncompute/storage")[0])
        self.assertEqual(404, self.fake.call("GET", "/k7/r/other")[0])

    def test_alerts_are_appended_as_json_lines(self):
        alert = {"error_id": 0x7000003220000001, "params": "vm1", "count": 1, "time": 1700000000}
        self.assertEqual((200, {"code": 0}), self.fake.call("POST", "/k7/r/alert", alert))
        self.assertEqual((200, {"code": 0}), self.fake.call("POST", "/k7/r/alert", dict(alert, params=None), tls=True))
        self.assertEqual(401, self.fake.call("POST", "/k7/r/alert", alert, key="bad")[0])
        for bad in ({"params": 1, "count": 1, "time": 1}, dict(alert, count="1"), dict(alert, time=True), [1]):
            self.assertEqual(400, self.fake.call("POST", "/k7/r/alert", bad)[0], bad)
        with open(self.fake.info["alerts_file"]) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([alert, dict(alert, params=None)], lines[-2:])

    def test_the_request_log_masks_the_key(self):
        self.fake.call("GET", "/k7/r/fusioncompute/storage?host_uuid=h")
        self.fake.call("GET", "/k7/r/fusioncompute/storage?host_uuid=h", key="guess")
        conn = http.client.HTTPConnection("127.0.0.1", self.fake.info["http_port"], timeout=10)
        conn.request("GET", "/control/log")
        log = json.loads(conn.getresponse().read())["requests"]
        conn.close()
        self.assertEqual([200, 401], [e["status"] for e in log[-2:]])
        self.assertEqual("***", log[-1]["headers"]["X-Access-Key"])
        with open(self.fake.info["log_file"]) as f:
            text = f.read()
        self.assertNotIn(KEY, text)
        self.assertNotIn("guess", text)


if __name__ == "__main__":
    unittest.main()
