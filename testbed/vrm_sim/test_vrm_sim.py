"""Self-tests of the VRM simulator over real sockets (run by ctest)."""
import hashlib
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
SCENARIO = os.path.join(HERE, "scenarios", "basic.json")
ACCEPT = "application/json;charset=UTF-8;version=8.0"
SITE = "/service/sites/4F1E2D3C"
VM1 = SITE + "/vms/i-00000001"
VOL1 = SITE + "/volumes/vol1"
MIB2 = 2 * 1024 * 1024
# Longer than any start under load: reaching it means the simulator hangs.
START_HANG_SECONDS = 60


class Sim:
    """Starts the simulator in a temporary folder and talks to it over plain HTTP."""

    def __init__(self, scenario=SCENARIO, extra=()):
        self.dir = tempfile.TemporaryDirectory()
        ports = os.path.join(self.dir.name, "ports.json")
        args = [sys.executable, os.path.join(HERE, "vrm_sim.py"), "--data", self.dir.name,
                "--ports-file", ports] + list(extra)
        if scenario:
            args += ["--scenario", scenario]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        # A hang guard only: how fast it starts is measured by bench/vrm_sim.
        deadline = time.monotonic() + START_HANG_SECONDS
        while not os.path.exists(ports):
            if self.proc.poll() is not None:
                raise RuntimeError("the simulator exited with %s before it was ready" % self.proc.returncode)
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait(10)
                raise RuntimeError("the simulator hangs: not ready after %d s" % START_HANG_SECONDS)
            time.sleep(0.02)
        with open(ports) as f:
            self.info = json.load(f)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.info["http_port"], timeout=10)
        self.token = None

    def close(self):
        self.conn.close()
        self.proc.terminate()
        try:
            self.proc.wait(START_HANG_SECONDS)
        except subprocess.TimeoutExpired:
            # Never leave a simulator behind: it would hold ctest's pipe open until the time-out.
            self.proc.kill()
            self.proc.wait(10)
            raise RuntimeError("the simulator hangs: still running %d s after SIGTERM" % START_HANG_SECONDS)
        self.dir.cleanup()

    def call(self, method, path, body=None, headers=None, auth=True):
        h = {"Accept": ACCEPT}
        if auth and self.token:
            h["X-Auth-Token"] = self.token
        h.update(headers or {})
        data = json.dumps(body).encode() if body is not None else None
        if data is not None:
            h["Content-Type"] = "application/json"
        self.conn.request(method, path, body=data, headers=h)
        r = self.conn.getresponse()
        raw = r.read()
        return r.status, (json.loads(raw) if raw else None), dict(r.getheaders())

    def login(self, user="admin", key="Admin@123", user_type=2):
        status, body, headers = self.call("POST", "/service/session", auth=False, headers={
            "X-Auth-User": user, "X-Auth-Key": key, "X-Auth-UserType": str(user_type),
            "X-Auth-AuthType": "0"})
        if status == 200:
            self.token = headers["X-Auth-Token"]
        return status, body

    def control(self, method, path, body=None):
        return self.call(method, "/control/" + path, body, auth=False)[1]


class Simulator_Test(unittest.TestCase):
    def setUp(self):
        self.sim = Sim()

    def tearDown(self):
        self.sim.close()

    def ok(self, method, path, body=None):
        status, reply, _ = self.sim.call(method, path, body)
        self.assertEqual(status, 200, reply)
        return reply

    def refused(self, method, path, body, code):
        status, reply, _ = self.sim.call(method, path, body)
        self.assertNotEqual(status, 200)
        self.assertEqual(reply["errorCode"], code, reply)
        self.assertIsInstance(reply["errorDes"], str)

    def test_lists_versions(self):
        status, body, _ = self.sim.call("GET", "/service/versions", auth=False,
                                        headers={"Accept": "application/json;charset=UTF-8"})
        self.assertEqual(status, 200)
        self.assertEqual([v["version"] for v in body["versions"]], ["6.3", "8.0"])

    def test_login_codes(self):
        cases = [  # user, key, user type, expected code
            ("admin", "wrong", 2, "10100103"),
            ("nobody", "x", 2, "10100103"),
            ("local", "Local@123", 2, "10100103"),
        ]
        for user, key, utype, code in cases:
            status, body = self.sim.login(user, key, utype)
            self.assertEqual(body["errorCode"], code, (user, utype))
        status, body = self.sim.login("local", "Local@123", 0)
        self.assertEqual(status, 200)
        self.assertEqual(body["validity"], 600000)
        for state, code in (("locked", "10100116"), ("disabled", "10100117"), ("auto_locked", "10100118")):
            self.sim.control("POST", "user", {"name": "admin", "state": state})
            self.assertEqual(self.sim.login()[1]["errorCode"], code)

    def test_failed_logins_lock_the_account(self):
        self.sim.control("POST", "config", {"lock_after": 2})
        self.assertEqual(self.sim.login(key="bad")[1]["errorCode"], "10100103")
        self.assertEqual(self.sim.login(key="bad")[1]["errorCode"], "10100113")
        self.assertEqual(self.sim.login()[1]["errorCode"], "10100116")

    def test_token_and_version_are_checked(self):
        self.refused("GET", "/service/sites", None, "10000040")
        self.sim.login()
        self.ok("GET", "/service/sites")
        status, body, _ = self.sim.call("GET", "/service/sites", headers={"Accept": "application/json"})
        self.assertEqual(body["errorCode"], "10000041")
        # Each request slides the expiry: 590 s of idleness twice in a row keep the token alive.
        for _ in range(2):
            self.sim.control("POST", "clock", {"advance": 590})
            self.ok("GET", "/service/sites")
        self.sim.control("POST", "clock", {"advance": 601})
        self.refused("GET", "/service/sites", None, "10000040")
        self.sim.login()
        self.sim.control("POST", "faults", {"action": "expire_token", "path": "/sites$"})
        self.refused("GET", "/service/sites", None, "10000040")
        self.sim.login()
        self.ok("DELETE", "/service/session")
        self.refused("GET", "/service/sites", None, "10000040")

    def test_inventory_views(self):
        self.sim.login()
        hosts = self.ok("GET", SITE + "/hosts?offset=0&limit=50&scope=urn%3asites%3a4F1E2D3C%3aclusters%3ac1")
        self.assertEqual([h["name"] for h in hosts["hosts"]], ["host-1"])
        default = self.ok("GET", SITE + "/hosts?offset=0&limit=50&scope=default")
        self.assertEqual([h["name"] for h in default["hosts"]], ["host-2"])
        vms = self.ok("GET", SITE + "/vms?offset=0&limit=50")["vms"]
        self.assertEqual([v["name"] for v in vms], ["vm1", "tpl", "VRM01"])
        self.assertTrue(vms[1]["isTemplate"])
        self.assertEqual(vms[2]["group"], "VRMGroup")
        vm = self.ok("GET", VM1)
        disk = vm["vmConfig"]["disks"][0]
        self.assertEqual((disk["volumeUrn"], disk["quantityGB"], disk["storageType"]),
                         ("urn:sites:4F1E2D3C:volumes:vol1", 1, "normal"))
        self.assertEqual(vm["vmConfig"]["nics"][0]["portGroupUrn"], "urn:sites:4F1E2D3C:portgroups:pg1")
        folders = self.ok("GET", SITE + "/folder?type=1")["folders"]
        self.assertEqual([f["name"] for f in folders], ["top"])
        sub = self.ok("GET", SITE + "/folder?parentObjUrn=urn%3asites%3a4F1E2D3C%3afolders%3af1&type=1")
        self.assertEqual([f["name"] for f in sub["folders"]], ["left"])
        in_folder = self.ok("GET", SITE + "/vms?offset=0&limit=50&scope=urn%3asites%3a4F1E2D3C%3afolders%3af1")
        self.assertEqual([v["name"] for v in in_folder["vms"]], ["vm1"])
        pgs = self.ok("POST", SITE + "/portgroups", {"offset": 0, "limit": 50, "names": ["managePortgroup"]})
        self.assertEqual(len(pgs["portGroups"]), 1)
        ds = self.ok("GET", SITE + "/datastores/ds1")
        self.assertEqual(ds["hosts"], ["urn:sites:4F1E2D3C:hosts:h1", "urn:sites:4F1E2D3C:hosts:h2"])
        units = self.ok("GET", SITE + "/storageunits?hostUrn=urn%3asites%3a4F1E2D3C%3ahosts%3ah1&useState=all&deviceType=4")
        sd = units["storageUnits"][0]
        self.assertEqual(sd["sdName"], "dsware-sd")
        ip = self.ok("GET", "/service/" + sd["sdUrn"][4:].replace(":", "/"))["managementIp"]
        self.assertEqual(ip, "10.9.9.9")
        self.refused("GET", SITE + "/vms?offset=-1&limit=50", None, "10000001")

    def test_control_inventory_mirrors_the_list_answers(self):
        inv = self.sim.control("GET", "inventory")
        self.sim.login()
        self.assertEqual(inv["sites"], self.ok("GET", "/service/sites")["sites"])
        listed = self.ok("GET", SITE + "/datastores?offset=0&limit=50")["datastores"]
        self.assertEqual([dict(d, site="4F1E2D3C") for d in listed], inv["datastores"])
        vms = {v["name"]: v for v in inv["vms"]}
        self.assertEqual(sorted(vms), ["VRM01", "tpl", "vm1"])
        self.assertTrue(vms["tpl"]["template"])
        self.assertEqual(vms["VRM01"]["group"], "VRMGroup")
        self.assertEqual(vms["vm1"]["folderUrn"], "urn:sites:4F1E2D3C:folders:f1")

    def test_a_volume_attached_to_a_second_vm_or_moved(self):
        self.sim.login()
        disks = lambda vid: [d["volumeUrn"] for d in self.ok("GET", SITE + "/vms/" + vid)["vmConfig"]["disks"]]
        urn = "urn:sites:4F1E2D3C:volumes:vol1"
        shared = self.sim.control("POST", "attach", {"volume": "vol1", "vm": "i-00000003"})
        self.assertEqual(shared["vms"], ["i-00000001", "i-00000003"])
        self.assertEqual((disks("i-00000001"), disks("i-00000003")), ([urn], [urn]))
        moved = self.sim.control("POST", "attach", {"volume": VOL1, "vm": "i-00000002", "move": True})
        self.assertEqual(moved["vms"], ["i-00000002"])
        self.assertEqual((disks("i-00000001"), disks("i-00000003")), ([], []))
        self.assertIn(urn, disks("i-00000002"))
        self.assertEqual(self.sim.control("POST", "attach", {"volume": "vol1", "vm": "i-09"})["errorCode"],
                         "10000003")

    def test_paging_over_many_vms(self):
        scenario = os.path.join(self.sim.dir.name, "many.json")
        with open(scenario, "w") as f:
            json.dump({"sites": [{"id": "s1"}], "vms": [{"id": "vm", "count": 120}]}, f)
        big = Sim(scenario)
        try:
            big.login()
            sizes = []
            for offset in (0, 50, 100, 150):
                _, body, _ = big.call("GET", "/service/sites/s1/vms?offset=%d&limit=50" % offset)
                sizes.append(len(body["vms"]))
                self.assertEqual(body["total"], 120)
            self.assertEqual(sizes, [50, 50, 20, 0])
            big.control("POST", "faults", {"action": "ignore_offset", "count": 0})
            _, body, _ = big.call("GET", "/service/sites/s1/vms?offset=100&limit=50")
            self.assertEqual(body["vms"][0]["name"], "vm-1")
        finally:
            big.close()

    def test_a_vm_deleted_or_made_after_a_list_answer(self):
        """delete_vm_after and create_vm_after change the inventory once the matching list's
        answer is built: that answer still shows the list as it was, the next one the change."""
        self.sim.login()
        vms = lambda: self.ok("GET", SITE + "/vms?offset=0&limit=50")
        names = lambda reply: [v["name"] for v in reply["vms"]]
        before = vms()
        self.assertEqual(names(before), ["vm1", "tpl", "VRM01"])
        # The first list passes the deletion (skip 1) and makes a VM; the second deletes tpl.
        self.sim.control("POST", "faults", [
            {"action": "delete_vm_after", "method": "GET", "path": "/vms$", "skip": 1, "vm": "i-00000002"},
            {"action": "create_vm_after", "method": "GET", "path": "/vms$", "count": 2,
             "vm": {"name": "late", "status": "running"}}])
        self.assertEqual(vms(), before)
        made = vms()
        self.assertEqual((made["total"], names(made)), (4, ["vm1", "tpl", "VRM01", "late"]))
        self.assertEqual(made["vms"][3]["status"], "running")
        after = vms()  # the second creation comes after this answer
        self.assertEqual((after["total"], names(after)), (3, ["vm1", "VRM01", "late"]))
        self.refused("GET", SITE + "/vms/i-00000002", None, "10000003")
        last = vms()
        self.assertEqual(names(last), ["vm1", "VRM01", "late", "late"])
        self.assertEqual(len({v["uri"] for v in last["vms"]}), 4)  # a VM of its own each time
        self.assertEqual([f["applied"] for f in self.sim.control("GET", "faults")["faults"]], [1, 2])
        self.assertEqual(vms(), last)  # both rules used up

    def wait_task(self, task_uri, polls=10):
        for _ in range(polls):
            status = self.ok("GET", task_uri)["status"]
            if status != "running":
                return status
        return "running"

    def test_snapshot_bitmap_follows_written_bytes(self):
        self.sim.login()
        body = {"name": "s1", "type": "CBTbackup", "description": "", "needMemoryShot": False,
                "isConsistent": False}
        first = self.ok("POST", VM1 + "/snapshots", body)
        self.assertEqual(self.wait_task(first["taskUri"]), "success")
        snap1 = self.ok("GET", first["uri"])
        vs1 = snap1["volsnapshots"][0]
        self.assertEqual(vs1["volumeUri"], VOL1)
        cbt = {"type": "DiffBitmapAndBit1Num", "snapUuid": vs1["snapUuid"],
               "volCBTCreateTime": vs1["volCBTCreateTime"], "startBlock": 0, "blockNum": 512}
        full = self.ok("POST", VOL1 + "/getcbt", cbt)
        self.assertEqual((full["bit1Num"], full["bitMap"][:2]), (1, "01"))  # block 0 has data
        # Write into blocks 3 and 9 (and block 9 again), then snapshot again.
        self.sim.control("POST", "disk", {"volume": "vol1", "offset": 3 * MIB2 + 5, "hex": "ff"})
        self.sim.control("POST", "disk", {"volume": "vol1", "offset": 9 * MIB2, "byte": 1, "length": 10})
        second = self.ok("POST", VM1 + "/snapshots", dict(body, name="s2"))
        vs2 = self.ok("GET", second["uri"])["volsnapshots"][0]
        diff = self.ok("POST", VOL1 + "/getcbt", dict(cbt, snapUuid=vs2["snapUuid"], chgID=vs1["chgID"]))
        self.assertEqual(diff["bit1Num"], 2)
        self.assertEqual(diff["bitMap"][:4], "0802")  # bits 3 and 9, least significant first
        self.assertEqual(len(diff["bitMap"]), 128)
        only_count = self.ok("POST", VOL1 + "/getcbt", dict(cbt, type="DiffBitmapBit1Num", snapUuid=vs2["snapUuid"],
                                                             chgID=vs1["chgID"]))
        self.assertEqual(only_count, {"bit1Num": 2})
        # Writing the old byte back makes block 3 equal again.
        self.sim.control("POST", "disk", {"volume": "vol1", "offset": 3 * MIB2 + 5, "hex": "00"})
        third = self.ok("POST", VM1 + "/snapshots", dict(body, name="s3"))
        vs3 = self.ok("GET", third["uri"])["volsnapshots"][0]
        # The base snapshot may be deleted: its change id still serves as the base.
        self.assertEqual(self.wait_task(self.ok("DELETE", first["uri"], {"Speed": 500})["taskUri"]), "success")
        self.refused("GET", first["uri"], None, "10300109")
        diff = self.ok("POST", VOL1 + "/getcbt", dict(cbt, snapUuid=vs3["snapUuid"], chgID=vs1["chgID"]))
        self.assertEqual(diff["bit1Num"], 1)
        # Until VRM forgets that change id: then the bitmap against it is refused.
        self.sim.control("POST", "forget_change_id", {"chgID": vs2["chgID"]})
        self.refused("POST", VOL1 + "/getcbt", dict(cbt, snapUuid=vs3["snapUuid"], chgID=vs2["chgID"]), "10300109")
        self.ok("POST", VOL1 + "/getcbt", dict(cbt, snapUuid=vs2["snapUuid"]))  # a live snapshot still answers
        # Revert to the second snapshot brings block 3 back.
        self.ok("POST", second["uri"] + "/action/resumevm", {})
        hexed = self.sim.control("GET", "disk?volume=vol1&offset=%d&length=1" % (3 * MIB2 + 5))["hex"]
        self.assertEqual(hexed, "ff")
        self.refused("DELETE", first["uri"], {"Speed": 500}, "10300109")
        self.refused("POST", VM1 + "/snapshots", dict(body, needMemoryShot="no"), "10000001")

    def test_disk_digest_is_the_digest_of_the_bytes(self):
        # A model of the volume's bytes: its 1 MiB blocks that were written, the rest zeros.
        model = {0: bytearray(b"\xab" * 4096 + bytes((1 << 20) - 4096))}  # the scenario's write

        def write(offset, data):
            self.sim.control("POST", "disk", {"volume": "vol1", "offset": offset, "hex": data.hex()})
            for i, byte in enumerate(data):
                model.setdefault((offset + i) >> 20, bytearray(1 << 20))[(offset + i) & ((1 << 20) - 1)] = byte

        def modelled():
            """testbed::disk_digest by its definition, over the model."""
            h = hashlib.sha256()
            for index in sorted(model):
                if any(model[index]):
                    h.update(b"%d:" % index + bytes(model[index]))
            h.update(b"size:%d" % (1 << 30))
            return {"digest": h.hexdigest(), "size": 1 << 30}

        def digest(snapshot=""):
            return self.sim.control("GET", "disk_digest?volume=vol1" + ("&snapshot=" + snapshot if snapshot else ""))

        before = digest()
        self.assertEqual(before, modelled())
        self.sim.login()
        body = {"name": "s1", "type": "CBTbackup", "description": "", "needMemoryShot": False,
                "isConsistent": False}
        snap = self.ok("POST", VM1 + "/snapshots", body)
        self.assertEqual(self.wait_task(snap["taskUri"]), "success")
        # Bytes across a block border and at the disk's end.
        write(5 * MIB2 - 2, b"\x01\x02\x03\x04\x05")
        write((1 << 30) - 1, b"\xee")
        self.assertEqual(digest(), modelled())
        self.assertNotEqual(digest(), before)
        # Back to zeros: a hole again to the digest, as to a hash of the whole disk.
        write(5 * MIB2 - 2, bytes(5))
        write((1 << 30) - 1, bytes(1))
        self.assertEqual(digest(), before)
        write(7, bytes(1))
        self.assertEqual(digest(), modelled())
        self.assertNotEqual(digest(), before)
        self.assertEqual(digest(snap["uri"]), before)  # the snapshot keeps the bytes it had

    def test_a_slow_control_answer_is_kept_alive_with_blanks(self):
        quick = self.sim.control("GET", "disk_digest?volume=vol1")
        self.sim.control("POST", "config", {"control_keepalive_ms": 20, "control_delay_ms": 600})
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.info["http_port"], timeout=10)
        try:
            conn.request("GET", "/control/disk_digest?volume=vol1")
            r = conn.getresponse()
            self.assertEqual((r.status, r.getheader("Transfer-Encoding")), (200, "chunked"))
            raw = r.read()
            # Blanks from the end of the wait on, then the answer.
            self.assertTrue(raw.startswith(b" "), raw)
            self.assertEqual(json.loads(raw), quick)
            # A failure found after the 200 went out ends the connection before the body does.
            conn.request("GET", "/control/disk_digest?volume=none")
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            with self.assertRaises(http.client.IncompleteRead):
                r.read()
        finally:
            conn.close()
        self.sim.control("POST", "config", {"control_keepalive_ms": 2000, "control_delay_ms": 0})
        status, reply, _ = self.sim.call("GET", "/control/disk_digest?volume=none", auth=False)
        self.assertEqual((status, reply["errorCode"]), (404, "10000003"))

    def test_scripted_and_failing_tasks(self):
        self.sim.login()
        self.sim.control("POST", "faults", {"action": "task", "path": "/action/stop$",
                                            "states": ["running", "running", "FAILED"]})
        task = self.ok("POST", VM1 + "/action/stop", {"mode": "safe"})["taskUri"]
        seen = [self.ok("GET", task)["status"] for _ in range(4)]
        self.assertEqual(seen, ["running", "running", "FAILED", "FAILED"])
        self.assertEqual(self.ok("GET", VM1)["status"], "running")  # a failed task changes nothing
        task = self.ok("POST", VM1 + "/action/stop", {"mode": "force"})["taskUri"]
        self.assertEqual(self.wait_task(task), "success")
        self.assertEqual(self.ok("GET", VM1)["status"], "stopped")
        self.refused("POST", VM1 + "/action/stop", {"mode": "hard"}, "10000001")

    def test_faults_and_request_log(self):
        self.sim.login()
        self.sim.control("DELETE", "log")
        self.sim.control("POST", "faults", {"faults": [
            {"action": "error", "path": "/sites$", "error_code": "10300015", "http_status": 403},
            {"action": "raw", "path": "/sites$", "body_text": "[1]", "http_status": 500, "skip": 0},
        ]})
        self.refused("GET", "/service/sites", None, "10300015")
        status, body, _ = self.sim.call("GET", "/service/sites")
        self.assertEqual((status, body), (500, [1]))
        self.ok("GET", "/service/sites")
        self.sim.control("POST", "faults", {"action": "drop", "path": "/sites$"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.sim.call("GET", "/service/sites")
        self.sim.conn.close()
        log = self.sim.control("GET", "log")["requests"]
        self.assertEqual([e["status"] for e in log], [403, 500, 200, "dropped"])
        self.assertEqual(len({e["conn"] for e in log[:3]}), 1)  # one kept-alive connection
        self.sim.login()
        login = self.sim.control("GET", "log")["requests"][-1]
        self.assertEqual(login["headers"]["X-Auth-Key"], "***")
        self.assertEqual(login["headers"]["X-Auth-UserType"], "2")

    def test_backup_resource_lifecycle_and_token_file(self):
        self.sim.control("POST", "config", {"cna": {"host": "127.0.0.1", "port": 7001, "tls_port": 7002,
                                                    "ca_file": self.sim.info["ca_file"]}})
        self.sim.login()
        snap = self.ok("POST", VM1 + "/snapshots", {"name": "s", "type": "CBTbackup", "description": "",
                                                    "needMemoryShot": False, "isConsistent": False})
        req = {"ip": "127.0.0.1", "delay": 7200, "taskType": "CBTBackup", "transMode": "lanssl",
               "snapUrn2": snap["urn"]}
        self.refused("POST", VOL1 + "/backupresources", dict(req, delay=30), "10000001")
        task = self.ok("POST", VOL1 + "/backupresources", req)["taskUri"]
        uri = VOL1 + "/backupresources/" + task.rsplit("/", 1)[1]
        res = self.ok("GET", uri)
        self.assertEqual((res["status"], res["hostPort"]), ("success", "7002"))
        self.assertIn("BEGIN CERTIFICATE", res["cacert"])
        self.assertTrue(res["targetFile"].startswith("/snapshots/"))
        with open(self.sim.info["data_dir"] + res["targetFile"], "rb") as f:
            self.assertEqual(f.read(4096), b"\xab" * 4096)
        with open(self.sim.info["token_file"]) as f:
            lines = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
        self.assertEqual(lines, [[res["token"], res["targetFile"], "r", lines[0][3]]])
        self.refused("DELETE", snap["uri"], None, "10300015")  # in use by the resource
        self.refused("PUT", uri, {"delay": 600}, "10300290")
        self.sim.control("POST", "clock", {"advance": 1000})
        self.sim.login()
        self.ok("PUT", uri, {"delay": 600})
        self.assertEqual(self.ok("GET", uri)["runningTime"], 1000)
        self.ok("DELETE", uri)
        self.refused("GET", uri, None, "10000003")
        with open(self.sim.info["token_file"]) as f:
            self.assertEqual([line for line in f if not line.startswith("#")], [])
        self.sim.control("POST", "config", {"resource_limit": 1})
        self.ok("POST", VOL1 + "/backupresources", dict(req, taskType="CBTRestore", transMode="lan"))
        self.refused("POST", VOL1 + "/backupresources", req, "10300412")

    def test_vm_volume_and_nic_creation(self):
        self.sim.login()
        body = {"name": "restored", "location": "urn:sites:4F1E2D3C:hosts:h2", "autoBoot": False,
                "isBindingHost": False, "osOptions": {"osType": "Linux", "osVersion": 88},
                "vmConfig": {"cpu": {"quantity": 2}, "memory": {"quantityMB": 2048},
                             "properties": {"bootFirmware": "BIOS"}, "nics": [],
                             "disks": [{"diskName": "d1", "pciType": "VIRTIO", "sequenceNum": 1, "quantityGB": 2,
                                        "isThin": True, "datastoreUrn": "urn:sites:4F1E2D3C:datastores:ds1"}]}}
        made = self.ok("POST", SITE + "/vms", body)
        vm = self.ok("GET", made["uri"])
        self.assertEqual((vm["hostUrn"], vm["vmConfig"]["disks"][0]["quantityGB"]), ("urn:sites:4F1E2D3C:hosts:h2", 2))
        self.ok("POST", made["uri"] + "/virtualNics", {"name": "n1", "portGroupUrn": "urn:sites:4F1E2D3C:portgroups:pg1",
                                                       "sequenceNum": 0})
        vol = self.ok("POST", SITE + "/volumes", {"name": "extra", "datastoreUrn": "urn:sites:4F1E2D3C:datastores:ds1",
                                                  "uuid": "", "type": "normal", "quantityGB": 1, "isThin": True})
        self.ok("POST", made["uri"] + "/action/attachvol", {"volUrn": vol["urn"], "pciType": "VIRTIO", "sequenceNum": 2})
        vm = self.ok("GET", made["uri"])
        self.assertEqual(len(vm["vmConfig"]["disks"]), 2)
        self.assertEqual(vm["vmConfig"]["nics"][0]["name"], "n1")
        # Detached, the volume stays free for another attachment; a second detach is refused.
        self.ok("POST", made["uri"] + "/action/detachvol", {"volUrn": vol["urn"]})
        vm = self.ok("GET", made["uri"])
        self.assertEqual([d["diskName"] for d in vm["vmConfig"]["disks"]], ["d1"])
        self.refused("POST", made["uri"] + "/action/detachvol", {"volUrn": vol["urn"]}, "10000001")
        self.ok("POST", made["uri"] + "/action/attachvol", {"volUrn": vol["urn"], "pciType": "VIRTIO", "sequenceNum": 2})
        self.assertEqual(len(self.ok("GET", made["uri"])["vmConfig"]["disks"]), 2)
        self.ok("DELETE", made["uri"])
        self.refused("GET", made["uri"], None, "10000003")

    def test_a_deletion_refused_as_busy_changes_nothing(self):
        """A VM deletion that a busy volume refuses ("ImageBusy") leaves the VM, every volume,
        their files and the VM's snapshots as they were; the next deletion removes them all."""
        self.sim.login()
        disk = {"pciType": "VIRTIO", "quantityGB": 1, "isThin": True,
                "datastoreUrn": "urn:sites:4F1E2D3C:datastores:ds1"}
        body = {"name": "two-disks", "location": "urn:sites:4F1E2D3C:hosts:h1", "autoBoot": False,
                "isBindingHost": False, "osOptions": {"osType": "Linux", "osVersion": 88},
                "vmConfig": {"cpu": {"quantity": 1}, "memory": {"quantityMB": 1024},
                             "properties": {"bootFirmware": "BIOS"}, "nics": [],
                             "disks": [dict(disk, diskName="d1", sequenceNum=1),
                                       dict(disk, diskName="d2", sequenceNum=2)]}}

        def of_vm(state, vid):
            return {"vms": [v for v in state["vms"] if v["id"] == vid],
                    "volumes": [v for v in state["volumes"] if v["vm"] == vid],
                    "snapshots": [v for v in state["snapshots"] if v["vm"] == vid],
                    "tasks": state["tasks"]}

        for busy in ("first", "last", "every"):
            with self.subTest(busy=busy):
                made = self.ok("POST", SITE + "/vms", body)
                vid = made["uri"].rsplit("/", 1)[1]
                self.ok("POST", made["uri"] + "/snapshots", {"name": "s", "type": "CBTbackup", "description": "",
                                                             "needMemoryShot": False, "isConsistent": False})
                before = of_vm(self.sim.control("GET", "state"), vid)
                vols = before["volumes"]
                self.assertEqual(len(vols), 2)
                self.assertEqual(len(before["snapshots"]), 1)
                for v in vols:
                    self.sim.control("POST", "disk", {"volume": v["id"], "offset": 0, "hex": "5a5a"})
                rule = {"action": "busy", "method": "DELETE", "path": "/vms/%s$" % vid}
                if busy != "every":
                    rule["volume"] = vols[0 if busy == "first" else 1]["id"]
                self.sim.control("POST", "faults", rule)

                status, reply, _ = self.sim.call("DELETE", made["uri"])
                self.assertEqual(status, 500, reply)
                self.assertEqual(reply["errorCode"], "10420001", reply)
                self.assertTrue(reply["errorDes"].startswith("ImageBusy"), reply)
                self.assertEqual(of_vm(self.sim.control("GET", "state"), vid), before)
                for v in vols:
                    self.assertTrue(os.path.exists(v["path"]), v)
                    self.assertEqual(self.sim.control("GET", "disk?volume=%s&offset=0&length=2" % v["id"])["hex"],
                                     "5a5a")
                self.ok("GET", made["uri"])

                task = self.ok("DELETE", made["uri"])["taskUri"]
                self.assertEqual(self.wait_task(task), "success")
                self.refused("GET", made["uri"], None, "10000003")
                after = of_vm(self.sim.control("GET", "state"), vid)
                self.assertEqual((after["vms"], after["volumes"], after["snapshots"]), ([], [], []))
                for v in vols:
                    self.assertFalse(os.path.exists(v["path"]), v)


class Large_Scenario_Test(unittest.TestCase):
    def test_large_scenario_loads_and_pages(self):
        sim = Sim(os.path.join(HERE, "scenarios", "large.json"))
        try:
            sim.call("GET", "/service/versions")
            _, body, headers = sim.call("POST", "/service/session", auth=False, headers={
                "X-Auth-User": "admin", "X-Auth-Key": "Admin@123", "X-Auth-UserType": "2",
                "X-Auth-AuthType": "0", "Accept": "application/json;charset=UTF-8;version=10.0"})
            sim.token = headers["X-Auth-Token"]
            _, body, _ = sim.call("GET", "/service/sites/S1/vms?offset=100&limit=50",
                                  headers={"Accept": "application/json;charset=UTF-8;version=10.0"})
            self.assertEqual(body["total"], 122)
            self.assertEqual(len(body["vms"]), 22)
        finally:
            sim.close()


class Other_Site_Test(unittest.TestCase):
    def test_site_override_moves_the_whole_inventory_to_another_site(self):
        sim = Sim(extra=["--site", "0THER001"])
        try:
            sim.login()
            _, body, _ = sim.call("GET", "/service/sites")
            self.assertEqual([s["uri"] for s in body["sites"]], ["/service/sites/0THER001"])
            status, vm, _ = sim.call("GET", "/service/sites/0THER001/vms/i-00000001")
            self.assertEqual(status, 200, vm)
            self.assertEqual(vm["urn"], "urn:sites:0THER001:vms:i-00000001")
            self.assertEqual(vm["vmConfig"]["disks"][0]["volumeUrn"], "urn:sites:0THER001:volumes:vol1")
            _, folders, _ = sim.call("GET", "/service/sites/0THER001/folder?type=1")
            self.assertEqual([f["parentObjUrn"] for f in folders["folders"]], ["urn:sites:0THER001"])
            status, _, _ = sim.call("GET", VM1)
            self.assertEqual(status, 404)
        finally:
            sim.close()


class Tls_Test(unittest.TestCase):
    def test_https_with_the_ca_file_and_refused_without(self):
        sim = Sim()
        try:
            ctx = ssl.create_default_context(cafile=sim.info["ca_file"])
            conn = http.client.HTTPSConnection("127.0.0.1", sim.info["https_port"], context=ctx, timeout=10)
            conn.request("GET", "/service/versions")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
            strict = ssl.create_default_context()
            conn = http.client.HTTPSConnection("127.0.0.1", sim.info["https_port"], context=strict, timeout=10)
            with self.assertRaises(ssl.SSLCertVerificationError):
                conn.request("GET", "/service/versions")
        finally:
            sim.close()


if __name__ == "__main__":
    unittest.main()
