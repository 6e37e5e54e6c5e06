"""The REST interface of the simulated VRM: routing, tokens, tasks, snapshots, change bitmaps,
backup resources and the inventory queries. All state changes happen under one lock."""
import hashlib
import os
import re
import secrets
import shutil
import threading
import time

import checks
import disks
import errors
from errors import Vrm_Error
from inventory import Inventory, uri_of, urn_of

ID = r"([A-Za-z0-9_.\-]+)"
SITE = r"/service/sites/(\w+)"
DONE_STATES = ("success", "ready")
MAX_RESOURCE_LIFETIME = 7200
DIGEST_BLOCK = 1 << 20  # the block of testbed::disk_digest
DIGEST_READ_BLOCKS = 8


class Request:
    """One request as the handlers see it."""

    def __init__(self, method, path, query, headers, body, fault=None):
        self.method = method
        self.path = path
        self.query = query      # dict of first values
        self.headers = headers  # dict with lower-case names
        self.body = body        # parsed JSON, or None when there was no body
        self.fault = fault      # the fault rule that applies, or None

    def header(self, name):
        return self.headers.get(name.lower())


class Config:
    def __init__(self, scenario):
        self.token_validity_ms = int(scenario.get("token_validity_ms", 600000))
        self.lock_after = int(scenario.get("lock_after", 0))
        self.task_states = list(scenario.get("task_states", ["success"]))
        self.resource_states = list(scenario.get("resource_states", ["success"]))
        self.cbt_block_size = int(scenario.get("cbt_block_size", 2 * 1024 * 1024))
        self.bit_order = scenario.get("bitmap_bit_order", "lsb")
        self.page_limit_max = int(scenario.get("page_limit_max", 100))
        self.resource_limit = int(scenario.get("resource_limit", 0))
        # How long a control request works before its answer is kept alive with blanks, and a
        # pause before each one's work (a slow control answer, for the simulator's own tests).
        self.control_keepalive_ms = int(scenario.get("control_keepalive_ms", 2000))
        self.control_delay_ms = int(scenario.get("control_delay_ms", 0))
        cna = scenario.get("cna", {})
        self.cna_host = cna.get("host", "127.0.0.1")
        self.cna_port = int(cna.get("port", 0))
        self.cna_tls_port = int(cna.get("tls_port", 0))
        self.cna_ca_file = cna.get("ca_file", "")

    def update(self, d):
        for key in ("token_validity_ms", "lock_after", "cbt_block_size", "page_limit_max",
                    "resource_limit", "control_keepalive_ms", "control_delay_ms"):
            if key in d:
                setattr(self, key, int(d[key]))
        for key in ("task_states", "resource_states"):
            if key in d:
                setattr(self, key, list(d[key]))
        if "bitmap_bit_order" in d:
            self.bit_order = d["bitmap_bit_order"]
        cna = d.get("cna", {})
        if "host" in cna:
            self.cna_host = cna["host"]
        if "port" in cna:
            self.cna_port = int(cna["port"])
        if "tls_port" in cna:
            self.cna_tls_port = int(cna["tls_port"])
        if "ca_file" in cna:
            self.cna_ca_file = cna["ca_file"]


class Vrm:
    def __init__(self, scenario, data_dir, token_file, stores=None):
        self.lock = threading.RLock()
        self.inv = Inventory(scenario, data_dir, stores)
        self.cfg = Config(scenario)
        self.data_dir = data_dir
        self.token_file = token_file
        self.clock_offset = 0.0
        self.tokens = {}
        self.tasks = {}
        self.snapshots = {}
        self.vol_snaps = {}     # snapUuid -> volume snapshot entry (kept after deletion as CBT base)
        self.by_chg_id = {}     # chgID -> the same entries
        self.resources = {}
        self.login_uris = {v["loginUri"] for v in self.inv.versions}
        self.routes = self._routes()
        self.write_tokens()

    def now(self):
        return time.time() + self.clock_offset

    # --- routing -------------------------------------------------------------------------------

    def _routes(self):
        r = [
            ("GET", r"/service/sites", self.get_sites),
            ("GET", SITE + r"/clusters", self.get_clusters),
            ("GET", SITE + r"/hosts", self.get_hosts),
            ("GET", SITE + r"/hosts/" + ID, self.get_host),
            ("GET", SITE + r"/vms", self.get_vms),
            ("POST", SITE + r"/vms", self.create_vm),
            ("GET", SITE + r"/vms/" + ID, self.get_vm),
            ("DELETE", SITE + r"/vms/" + ID, self.delete_vm),
            ("POST", SITE + r"/vms/" + ID + r"/action/start", self.start_vm),
            ("POST", SITE + r"/vms/" + ID + r"/action/stop", self.stop_vm),
            ("POST", SITE + r"/vms/" + ID + r"/action/attachvol", self.attach_volume),
            ("POST", SITE + r"/vms/" + ID + r"/action/detachvol", self.detach_volume),
            ("POST", SITE + r"/vms/" + ID + r"/virtualNics", self.create_nic),
            ("POST", SITE + r"/vms/" + ID + r"/snapshots", self.create_snapshot),
            ("GET", SITE + r"/vms/" + ID + r"/snapshots/" + ID, self.get_snapshot),
            ("DELETE", SITE + r"/vms/" + ID + r"/snapshots/" + ID, self.delete_snapshot),
            ("POST", SITE + r"/vms/" + ID + r"/snapshots/" + ID + r"/action/resumevm", self.revert),
            ("GET", SITE + r"/datastores", self.get_datastores),
            ("GET", SITE + r"/datastores/" + ID, self.get_datastore),
            ("GET", SITE + r"/folder", self.get_folders),
            ("POST", SITE + r"/portgroups", self.get_portgroups),
            ("GET", SITE + r"/storageunits", self.get_storage_units),
            ("GET", SITE + r"/storageresources/" + ID, self.get_storage_resource),
            ("POST", SITE + r"/volumes", self.create_volume),
            ("GET", SITE + r"/volumes/" + ID, self.get_volume),
            ("POST", SITE + r"/volumes/" + ID + r"/getcbt", self.getcbt),
            ("POST", SITE + r"/volumes/" + ID + r"/backupresources", self.create_resource),
            ("GET", SITE + r"/volumes/" + ID + r"/backupresources/" + ID, self.get_resource),
            ("PUT", SITE + r"/volumes/" + ID + r"/backupresources/" + ID, self.prolong_resource),
            ("DELETE", SITE + r"/volumes/" + ID + r"/backupresources/" + ID, self.delete_resource),
            ("GET", SITE + r"/tasks/" + ID, self.get_task),
        ]
        return [(m, re.compile(p + r"/?$"), f) for m, p, f in r]

    def handle(self, req):
        """Returns (http status, JSON body, extra headers)."""
        with self.lock:
            try:
                return self._dispatch(req)
            except Vrm_Error as e:
                return e.http_status, e.body(), {}
            except Exception as e:  # the storage behind a volume failed
                err = Vrm_Error(errors.STORAGE, "%s: %s" % (type(e).__name__, e))
                return err.http_status, err.body(), {}

    def _dispatch(self, req):
        if req.path == "/service/versions" and req.method == "GET":
            return 200, {"versions": [dict(v) for v in self.inv.versions]}, {}
        if req.path in self.login_uris:
            if req.method == "POST":
                return self.login(req)
            if req.method == "DELETE":
                return self.logout(req)
            raise Vrm_Error(errors.METHOD, "method not allowed")
        found_path = False
        for method, pattern, fn in self.routes:
            m = pattern.match(req.path)
            if m is None:
                continue
            found_path = True
            if method != req.method:
                continue
            self.authorize(req)
            site = m.group(1) if m.groups() else None
            if site is not None and site not in self.inv.sites:
                raise Vrm_Error(errors.NOT_FOUND, "no site %s" % site)
            body = fn(req, *m.groups())
            return 200, body, {}
        if found_path:
            self.authorize(req)
            raise Vrm_Error(errors.METHOD, "method not allowed")
        self.authorize(req)
        raise Vrm_Error(errors.NOT_FOUND, "no object at %s" % req.path)

    # --- versions, login and tokens ------------------------------------------------------------

    def _check_version(self, req):
        accept = req.header("Accept") or ""
        m = re.search(r"version=([0-9.]+)", accept)
        if m is None or m.group(1) not in {v["version"] for v in self.inv.versions}:
            raise Vrm_Error(errors.VERSION, "Accept names no version of this VRM: %s" % accept)

    def login(self, req):
        self._check_version(req)
        name = req.header("X-Auth-User")
        key = req.header("X-Auth-Key")
        user_type = req.header("X-Auth-UserType") or ""
        auth_type = req.header("X-Auth-AuthType") or ""
        if not user_type.isdigit() or not auth_type.isdigit():
            raise Vrm_Error(errors.PARAM, "X-Auth-UserType and X-Auth-AuthType must be numbers")
        user = self.inv.users.get(name or "")
        if user is None or not key:
            raise Vrm_Error(errors.INVALID_AUTH, "invalid user name or password")
        state = user["state"]
        if state == "locked":
            raise Vrm_Error(errors.ACCOUNT_LOCKED, "the account is locked")
        if state == "disabled":
            raise Vrm_Error(errors.ACCOUNT_DISABLED, "the account is disabled")
        if state == "auto_locked":
            raise Vrm_Error(errors.ACCOUNT_AUTO_LOCKED, "the account is locked")
        if key != user["password"]:
            user["failures"] += 1
            if self.cfg.lock_after > 0 and user["failures"] >= self.cfg.lock_after:
                user["state"] = "locked"
                raise Vrm_Error(errors.LOCK_ACCOUNT, "too many failed logins: account locked")
            raise Vrm_Error(errors.INVALID_AUTH, "invalid user name or password")
        if int(user_type) != user["type"]:
            raise Vrm_Error(errors.USER_TYPE, "the user is not of user type %s" % user_type)
        user["failures"] = 0
        token = secrets.token_hex(24)
        validity_ms = self.cfg.token_validity_ms
        self.tokens[token] = {"user": name, "validity": validity_ms / 1000.0,
                              "expires": self.now() + validity_ms / 1000.0}
        return 200, {"validity": validity_ms}, {"X-Auth-Token": token}

    def logout(self, req):
        token = req.header("X-Auth-Token")
        if not token or token not in self.tokens:
            raise Vrm_Error(errors.TOKEN, "unknown token")
        del self.tokens[token]
        return 200, {}, {}

    def authorize(self, req):
        self._check_version(req)
        token = req.header("X-Auth-Token")
        t = self.tokens.get(token or "")
        if t is None:
            raise Vrm_Error(errors.TOKEN, "the token is missing or unknown")
        if req.fault is not None and req.fault.get("action") == "expire_token":
            t["expires"] = self.now()
        if self.now() >= t["expires"]:
            del self.tokens[token]
            raise Vrm_Error(errors.TOKEN, "the token has expired")
        t["expires"] = self.now() + t["validity"]

    # --- tasks ---------------------------------------------------------------------------------

    def new_task(self, req, site, task_type, on_done=None):
        """Starts a task; its effect (on_done) happens now when its states end in success."""
        f = req.fault
        states = list(f["states"]) if f is not None and f.get("action") == "task" else list(self.cfg.task_states)
        tid = self.inv.new_id("task-")
        task = {"type": task_type, "states": states, "polls": 0,
                "reason": (f or {}).get("reason", "10300999"),
                "reason_des": (f or {}).get("reason_des", "injected task failure")}
        if on_done is not None and states[-1] in DONE_STATES:
            on_done()  # a refusal raised here leaves no task behind
        self.tasks[tid] = task
        return uri_of(site, "tasks", tid)

    def get_task(self, req, site, tid):
        t = self.tasks.get(tid)
        if t is None:
            raise Vrm_Error(errors.NOT_FOUND, "no task %s" % tid)
        st = t["states"][min(t["polls"], len(t["states"]) - 1)]
        t["polls"] += 1
        body = {"type": t["type"], "status": st, "progress": 100 if st in DONE_STATES else 50}
        if st == "FAILED":
            body["reason"] = t["reason"]
            body["reasonDes"] = t["reason_des"]
        return body

    # --- inventory queries ---------------------------------------------------------------------

    def _int_query(self, req, key, default):
        text = req.query.get(key)
        if text is None:
            return default
        try:
            return int(text)
        except ValueError:
            raise Vrm_Error(errors.PARAM, "query %s is not a number" % key)

    def _page(self, req, items, key):
        offset = self._int_query(req, "offset", 0)
        limit = self._int_query(req, "limit", self.cfg.page_limit_max)
        if offset < 0 or limit < 1:
            raise Vrm_Error(errors.PARAM, "offset must be 0 or more and limit 1 or more")
        limit = min(limit, self.cfg.page_limit_max)
        if req.fault is not None and req.fault.get("action") == "ignore_offset":
            offset = 0
        return {"total": len(items), key: items[offset:offset + limit]}

    def _named(self, req, objs):
        name = req.query.get("name", "")
        return [o for o in objs if name in o["name"]]

    def get_sites(self, req, site=None):
        return {"sites": [self.inv.site_json(s) for s in self.inv.sites.values()]}

    def get_clusters(self, req, site):
        return {"clusters": [self.inv.cluster_json(c) for c in self.inv.clusters.values()
                             if c["site"] == site]}

    def _host_in_scope(self, h, scope):
        if not scope or scope == self.inv.sites[h["site"]]["urn"]:
            return True
        if scope == "default":
            return h["cluster_urn"] == ""
        return scope in (h["cluster_urn"], h["urn"])

    def get_hosts(self, req, site):
        scope = req.query.get("scope", "")
        hosts = [h for h in self.inv.hosts.values() if h["site"] == site and self._host_in_scope(h, scope)]
        return self._page(req, [self.inv.host_json(h) for h in self._named(req, hosts)], "hosts")

    def get_host(self, req, site, hid):
        h = self.inv.hosts.get(hid)
        if h is None or h["site"] != site:
            raise Vrm_Error(errors.NOT_FOUND, "no host %s" % hid)
        return self.inv.host_json(h)

    def _vm_in_scope(self, vm, scope):
        if not scope or scope == self.inv.sites[vm["site"]]["urn"]:
            return True
        if scope == "default":
            return vm["location"] == "default"
        if scope in (vm["location"], vm["host_urn"], vm["folder_urn"]):
            return True
        host = next((h for h in self.inv.hosts.values() if h["urn"] == vm["host_urn"]), None)
        return host is not None and host["cluster_urn"] == scope

    def get_vms(self, req, site):
        scope = req.query.get("scope", "")
        vms = [v for v in self.inv.vms.values() if v["site"] == site and self._vm_in_scope(v, scope)]
        return self._page(req, [self.inv.vm_json(v) for v in self._named(req, vms)], "vms")

    def _vm(self, site, vid):
        vm = self.inv.vms.get(vid)
        if vm is None or vm["site"] != site:
            raise Vrm_Error(errors.NOT_FOUND, "no VM %s" % vid)
        return vm

    def get_vm(self, req, site, vid):
        return self.inv.vm_json(self._vm(site, vid))

    def _datastore_in_scope(self, d, scope):
        if not scope or scope == self.inv.sites[d["site"]]["urn"]:
            return True
        if scope in d["host_urns"]:
            return True
        return any(h["cluster_urn"] == scope and h["urn"] in d["host_urns"] for h in self.inv.hosts.values())

    def get_datastores(self, req, site):
        scope = req.query.get("scope", "")
        ds = [d for d in self.inv.datastores.values() if d["site"] == site and self._datastore_in_scope(d, scope)]
        return self._page(req, [self.inv.datastore_json(d) for d in self._named(req, ds)], "datastores")

    def get_datastore(self, req, site, did):
        d = self.inv.datastores.get(did)
        if d is None or d["site"] != site:
            raise Vrm_Error(errors.NOT_FOUND, "no datastore %s" % did)
        return self.inv.datastore_json(d)

    def get_folders(self, req, site):
        parent = req.query.get("parentObjUrn", "") or self.inv.sites[site]["urn"]
        ftype = self._int_query(req, "type", None)
        return {"folders": [self.inv.folder_json(f) for f in self.inv.folders.values()
                            if f["site"] == site and f["parent_urn"] == parent
                            and (ftype is None or int(f["type"]) == ftype)]}

    def get_portgroups(self, req, site):
        body = checks.obj(req.body)
        offset = checks.req(body, "offset", int)
        limit = checks.req(body, "limit", int)
        names = checks.opt(body, "names", list, [])
        if offset < 0 or limit < 1 or not all(isinstance(n, str) for n in names):
            raise Vrm_Error(errors.PARAM, "bad offset, limit or names")
        pgs = [p for p in self.inv.portgroups.values() if p["site"] == site and (not names or p["name"] in names)]
        limit = min(limit, self.cfg.page_limit_max)
        if req.fault is not None and req.fault.get("action") == "ignore_offset":
            offset = 0
        return {"total": len(pgs), "portGroups": [self.inv.portgroup_json(p) for p in pgs[offset:offset + limit]]}

    def get_storage_units(self, req, site):
        host_urn = req.query.get("hostUrn", "")
        if not host_urn:
            raise Vrm_Error(errors.PARAM, "hostUrn is required")
        units = [{"sdName": d["name"], "sdUrn": d["urn"], "name": d["name"], "urn": d["urn"]}
                 for d in self.inv.devices.values() if d["site"] == site and host_urn in d["host_urns"]]
        return {"storageUnits": units}

    def get_storage_resource(self, req, site, did):
        d = self.inv.devices.get(did)
        if d is None or d["site"] != site:
            raise Vrm_Error(errors.NOT_FOUND, "no storage resource %s" % did)
        return {"name": d["name"], "urn": d["urn"], "uri": d["uri"], "managementIp": d["management_ip"]}

    # --- VMs, volumes and NICs -----------------------------------------------------------------

    def create_vm(self, req, site):
        body = checks.obj(req.body)
        name = checks.req(body, "name", str)
        location = checks.req(body, "location", str)
        checks.req(body, "autoBoot", bool)
        checks.req(body, "isBindingHost", bool)
        os_opts = checks.req(body, "osOptions", dict)
        cfg = checks.req(body, "vmConfig", dict)
        cpu = checks.req(cfg, "cpu", dict)
        mem = checks.req(cfg, "memory", dict)
        props = checks.req(cfg, "properties", dict)
        disk_bodies = checks.req(cfg, "disks", list)
        checks.req(cfg, "nics", list)
        fields = {"name": name, "site": site, "id": self.inv.new_id("i-"), "status": "stopped",
                "location": location, "osType": checks.req(os_opts, "osType", str),
                "osVersion": checks.req(os_opts, "osVersion", int),
                "cpu": checks.req(cpu, "quantity", int), "memoryMB": checks.req(mem, "quantityMB", int),
                "bootFirmware": checks.req(props, "bootFirmware", str), "disks": [],
                "description": checks.opt(body, "description", str, "")}
        target = self.inv.find_by_urn(location)
        if target is None:
            raise Vrm_Error(errors.NOT_FOUND, "no location %s" % location)
        if target in self.inv.hosts.values():
            fields["host"] = target["id"]
        for d in disk_bodies:
            checks.obj(d, "disk")
            ds_urn = checks.req(d, "datastoreUrn", str)
            ds = next((x for x in self.inv.datastores.values() if x["urn"] == ds_urn), None)
            if ds is None:
                raise Vrm_Error(errors.NOT_FOUND, "no datastore %s" % ds_urn)
            quantity = checks.req(d, "quantityGB", int)
            if quantity <= 0:
                raise Vrm_Error(errors.PARAM, "quantityGB must be positive")
            fields["disks"].append({"name": checks.req(d, "diskName", str), "datastore": ds["id"],
                                  "pciType": checks.req(d, "pciType", str),
                                  "sequenceNum": checks.req(d, "sequenceNum", int),
                                  "quantityGB": quantity, "thin": checks.req(d, "isThin", bool)})
        vm = self.inv.add_vm(fields)
        vm["location"] = location
        return {"uri": vm["uri"], "urn": vm["urn"], "taskUri": self.new_task(req, site, "createvm")}

    def _volume_busy(self, req, vol):
        f = req.fault
        if f is not None and f.get("action") == "busy":
            named = self.inv.find_volume(f["volume"]) if "volume" in f else vol
            if named is not None and named["id"] == vol["id"]:
                return True
        return vol["store"].busy(vol)

    def _remove_vm(self, req, vm):
        # A volume in use refuses the whole deletion before anything changes, so that the
        # VM, its volumes, their storage and its snapshots stay as they were for a retry.
        for vol_id in vm["disk_ids"]:
            vol = self.inv.volumes.get(vol_id)
            if vol is not None and self._volume_busy(req, vol):
                raise Vrm_Error(errors.IMAGE_BUSY, "ImageBusy: volume %s (%s) is busy" %
                                (vol_id, vol["device"]))
        for sid in [s for s, snap in self.snapshots.items() if snap["vm"] == vm["id"]]:
            self._drop_snapshot(sid)
        for vol_id in vm["disk_ids"]:
            self.inv.remove_volume(vol_id)
        self.inv.vms.pop(vm["id"], None)

    def delete_vm(self, req, site, vid):
        vm = self._vm(site, vid)
        return {"taskUri": self.new_task(req, site, "deletevm", lambda: self._remove_vm(req, vm))}

    def change_after_answer(self, req):
        """The faults "delete_vm_after" and "create_vm_after": once the answer to the request is
        built, a VM goes or comes, as another client's change between two pages of a list."""
        f = req.fault
        with self.lock:
            if f["action"] == "delete_vm_after":
                vm = self.inv.vms.get(str(f.get("vm", "")))
                if vm is not None:
                    self._remove_vm(req, vm)
                return
            fields = dict(f.get("vm", {}))
            m = re.match(SITE, req.path)
            fields.setdefault("site", m.group(1) if m else next(iter(self.inv.sites)))
            vid = self.inv.new_id("i-")
            while vid in self.inv.vms:  # every creation a VM of its own, none replaced
                vid = self.inv.new_id("i-")
            fields["id"] = vid
            self.inv.add_vm(fields)

    def start_vm(self, req, site, vid):
        vm = self._vm(site, vid)
        checks.obj(req.body)

        def done():
            vm["status"] = "running"
            vm["pvDriverStatus"] = "running"
        return {"taskUri": self.new_task(req, site, "startvm", done)}

    def stop_vm(self, req, site, vid):
        vm = self._vm(site, vid)
        body = checks.obj(req.body)
        if checks.req(body, "mode", str) not in ("safe", "force"):
            raise Vrm_Error(errors.PARAM, "mode must be safe or force")

        def done():
            vm["status"] = "stopped"
            vm["pvDriverStatus"] = "notRunning"
        return {"taskUri": self.new_task(req, site, "stopvm", done)}

    def attach_volume(self, req, site, vid):
        vm = self._vm(site, vid)
        body = checks.obj(req.body)
        vol = self.inv.find_volume(checks.req(body, "volUrn", str))
        pci = checks.req(body, "pciType", str)
        seq = checks.req(body, "sequenceNum", int)
        if vol is None:
            raise Vrm_Error(errors.NOT_FOUND, "no volume %s" % body["volUrn"])
        if vol["vm"] or seq < 1:
            raise Vrm_Error(errors.PARAM, "the volume is in use or the sequence number is not positive")

        def done():
            vol["vm"] = vid
            vol["pciType"] = pci
            vol["sequenceNum"] = seq
            vm["disk_ids"].append(vol["id"])
        return {"taskUri": self.new_task(req, site, "attachvol", done)}

    def detach_volume(self, req, site, vid):
        # The volume stays, with its bytes, free to be attached again.
        vm = self._vm(site, vid)
        body = checks.obj(req.body)
        vol = self.inv.find_volume(checks.req(body, "volUrn", str))
        if vol is None:
            raise Vrm_Error(errors.NOT_FOUND, "no volume %s" % body["volUrn"])
        if vol["vm"] != vid:
            raise Vrm_Error(errors.PARAM, "the volume is not attached to the VM")

        def done():
            vol["vm"] = ""
            vm["disk_ids"].remove(vol["id"])
        return {"taskUri": self.new_task(req, site, "detachvol", done)}

    def create_nic(self, req, site, vid):
        vm = self._vm(site, vid)
        body = checks.obj(req.body)
        name = checks.req(body, "name", str)
        pg_urn = checks.req(body, "portGroupUrn", str)
        mac = checks.opt(body, "mac", str)
        seq = checks.opt(body, "sequenceNum", int)
        pg = next((p for p in self.inv.portgroups.values() if p["urn"] == pg_urn), None)
        if pg is None:
            raise Vrm_Error(errors.NOT_FOUND, "no port group %s" % pg_urn)
        fields = {"id": "nic%d" % (len(vm["nics"]) + 1), "name": name, "portgroup": pg["id"]}
        if mac:
            fields["mac"] = mac
        if seq is not None:
            fields["sequenceNum"] = seq

        def done():
            vm["nics"].append(self.inv.make_nic(vm, fields, len(vm["nics"])))
        return {"taskUri": self.new_task(req, site, "createnic", done)}

    def create_volume(self, req, site):
        body = checks.obj(req.body)
        name = checks.req(body, "name", str)
        ds_urn = checks.req(body, "datastoreUrn", str)
        vol_uuid = checks.req(body, "uuid", str)
        checks.req(body, "type", str)
        quantity = checks.req(body, "quantityGB", int)
        thin = checks.req(body, "isThin", bool)
        ds = next((x for x in self.inv.datastores.values() if x["urn"] == ds_urn), None)
        if ds is None:
            raise Vrm_Error(errors.NOT_FOUND, "no datastore %s" % ds_urn)
        if quantity <= 0:
            raise Vrm_Error(errors.PARAM, "quantityGB must be positive")
        fields = {"name": name, "datastore": ds["id"], "quantityGB": quantity, "thin": thin}
        if vol_uuid:
            fields["uuid"] = vol_uuid
        vol = self.inv.add_volume(fields, site)
        return {"uri": vol["uri"], "urn": vol["urn"], "taskUri": self.new_task(req, site, "createvol")}

    def _volume(self, site, vol_id):
        vol = self.inv.volumes.get(vol_id)
        if vol is None or vol["site"] != site:
            raise Vrm_Error(errors.NOT_FOUND, "no volume %s" % vol_id)
        return vol

    def get_volume(self, req, site, vol_id):
        return self.inv.volume_json(self._volume(site, vol_id))

    # --- snapshots and change bitmaps ----------------------------------------------------------

    def _snapshot(self, site, vid, sid):
        snap = self.snapshots.get(sid)
        if snap is None or snap["vm"] != vid or snap["site"] != site:
            raise Vrm_Error(errors.SNAP_NOT_FOUND, "no snapshot %s" % sid)
        return snap

    def create_snapshot(self, req, site, vid):
        vm = self._vm(site, vid)
        body = checks.obj(req.body)
        name = checks.req(body, "name", str)
        stype = checks.req(body, "type", str)
        desc = checks.req(body, "description", str)
        checks.req(body, "needMemoryShot", bool)
        checks.req(body, "isConsistent", bool)
        sid = self.inv.new_id("snap-")
        snap = {"id": sid, "vm": vid, "site": site, "name": name, "type": stype, "description": desc,
                "status": "creating", "urn": vm["urn"] + ":snapshots:" + sid,
                "uri": vm["uri"] + "/snapshots/" + sid, "coreNum": int(vm["cpu"]),
                "memorySize": int(vm["memoryMB"]), "vols": []}
        for vol_id in vm["disk_ids"]:
            vol = self.inv.volumes[vol_id]
            path = os.path.join(self.data_dir, "snapshots", sid, vol_id + ".img")
            entry = {"volume": vol_id, "path": path, "snapUuid": secrets.token_hex(16),
                     "chgID": "chg-" + secrets.token_hex(8), "snapshot": sid,
                     "snapNameOnDev": "", "snapshotInner": "", "dev_name": ""}
            # The name the storage knows the snapshot by: DSWare by the volume snapshot's
            # uuid (which names it on the device too), RBD by VRM's inner snapshot id.
            if vol["store"].kind == "vbs":
                entry["dev_name"] = entry["snapNameOnDev"] = entry["snapUuid"]
            elif vol["store"].kind == "rbd":
                entry["dev_name"] = entry["snapshotInner"] = "snap-" + entry["snapUuid"][:16]
            vol["store"].snapshot(vol, entry)
            entry["live"] = True
            snap["vols"].append(entry)
            self.vol_snaps[entry["snapUuid"]] = entry
            self.by_chg_id[entry["chgID"]] = entry
        self.snapshots[sid] = snap

        def done():
            snap["status"] = "ready"
        return {"uri": snap["uri"], "urn": snap["urn"], "taskUri": self.new_task(req, site, "createsnapshot", done)}

    def _vol_snapshot_json(self, snap, entry):
        vol = self.inv.volumes.get(entry["volume"], {})
        return {"chgID": entry["chgID"], "snapUuid": entry["snapUuid"],
                "volumeUri": vol.get("uri", ""), "volumeUrn": vol.get("urn", ""),
                "storageType": vol.get("storageType", ""), "datastoreUrn": vol.get("datastore_urn", ""),
                "volCBTCreateTime": vol.get("cbt_create_time", ""),
                "snapNameOnDev": entry["snapNameOnDev"], "snapshotInner": entry["snapshotInner"]}

    def get_snapshot(self, req, site, vid, sid):
        snap = self._snapshot(site, vid, sid)
        return {"uri": snap["uri"], "urn": snap["urn"], "name": snap["name"], "type": snap["type"],
                "description": snap["description"], "status": snap["status"], "coreNum": snap["coreNum"],
                "memorySize": snap["memorySize"],
                "volsnapshots": [self._vol_snapshot_json(snap, e) for e in snap["vols"]]}

    def _drop_snapshot(self, sid):
        # The copies stay on disk: they are the change-tracking base of later bitmaps. The
        # storage's own snapshots go.
        snap = self.snapshots.pop(sid, None)
        for e in snap["vols"] if snap else []:
            vol = self.inv.volumes.get(e["volume"])
            if vol is not None and e.get("live"):
                vol["store"].delete_snapshot(vol, e)
            e["live"] = False

    def delete_snapshot(self, req, site, vid, sid):
        snap = self._snapshot(site, vid, sid)
        if req.body is not None:
            speed = checks.req(checks.obj(req.body), "Speed", int)
            if not 10 <= speed <= 500:
                raise Vrm_Error(errors.PARAM, "Speed must be within 10 and 500")
        if any(r["snap_urn"] == snap["urn"] for r in self.resources.values()):
            raise Vrm_Error(errors.SNAP_DELETE_FORBIDDEN, "the snapshot is in use by a backup resource")
        return {"taskUri": self.new_task(req, site, "deletesnapshot", lambda: self._drop_snapshot(sid))}

    def revert(self, req, site, vid, sid):
        snap = self._snapshot(site, vid, sid)
        checks.obj(req.body)

        def done():
            for e in snap["vols"]:
                vol = self.inv.volumes.get(e["volume"])
                if vol is not None:
                    vol["store"].revert(vol, e)
        return {"taskUri": self.new_task(req, site, "resumevm", done)}

    def getcbt(self, req, site, vol_id):
        vol = self._volume(site, vol_id)
        body = checks.obj(req.body)
        kind = checks.req(body, "type", str)
        snap_uuid = checks.req(body, "snapUuid", str)
        cbt_time = checks.req(body, "volCBTCreateTime", str)
        start = checks.req(body, "startBlock", int)
        count = checks.req(body, "blockNum", int)
        chg_id = checks.opt(body, "chgID", str, "")
        if kind not in ("DiffBitmapAndBit1Num", "DiffBitmapBit1Num") or start < 0 or count < 1:
            raise Vrm_Error(errors.PARAM, "bad type, startBlock or blockNum")
        entry = self.vol_snaps.get(snap_uuid)
        if entry is None or entry["volume"] != vol_id:
            raise Vrm_Error(errors.SNAP_NOT_FOUND, "no snapshot %s of this volume" % snap_uuid)
        if cbt_time and cbt_time != vol["cbt_create_time"]:
            raise Vrm_Error(errors.CBT_MISMATCH, "volCBTCreateTime is not the volume's")
        base = None
        if chg_id:
            base = self.by_chg_id.get(chg_id)
            if base is None or base["volume"] != vol_id:
                raise Vrm_Error(errors.SNAP_NOT_FOUND, "no change id %s of this volume" % chg_id)
        changed = disks.changed_blocks(entry["path"], base["path"] if base else None, self.cfg.cbt_block_size)
        text, ones = disks.bitmap_hex(changed, start, count, self.cfg.bit_order)
        reply = {"bit1Num": ones}
        if kind == "DiffBitmapAndBit1Num":
            reply["bitMap"] = text
        return reply

    # --- backup resources ----------------------------------------------------------------------

    def _purge_resources(self):
        now = self.now()
        gone = [rid for rid, r in self.resources.items() if r["expires"] <= now]
        for rid in gone:
            del self.resources[rid]
        if gone:
            self.write_tokens()

    def write_tokens(self):
        """Rewrites the token file that the CNA disk server reads (see docs/vrm_sim.md)."""
        if not self.token_file:
            return
        lines = ["# vrm-sim backup resource tokens v1\n"]
        skew = time.time() - self.now()
        for r in self.resources.values():
            lines.append("%s\t%s\t%s\t%d\n" % (r["token"], r["target"], r["mode"], int(r["expires"] + skew)))
        tmp = self.token_file + ".tmp"
        with open(tmp, "w") as f:
            f.writelines(lines)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.token_file)

    def create_resource(self, req, site, vol_id):
        vol = self._volume(site, vol_id)
        body = checks.obj(req.body)
        ip = checks.req(body, "ip", str)
        delay = checks.req(body, "delay", int)
        task_type = checks.req(body, "taskType", str)
        trans = checks.req(body, "transMode", str)
        snap1 = checks.opt(body, "snapUrn1", str, "")
        snap2 = checks.opt(body, "snapUrn2", str, "")
        if task_type not in ("CBTBackup", "CBTRestore", "SANBackup", "SANRestore"):
            raise Vrm_Error(errors.PARAM, "unknown taskType %s" % task_type)
        if trans not in ("lan", "lanssl", "san"):
            raise Vrm_Error(errors.PARAM, "unknown transMode %s" % trans)
        if not 60 <= delay <= MAX_RESOURCE_LIFETIME or not ip:
            raise Vrm_Error(errors.PARAM, "delay must be within 60 and 7200 and ip given")
        self._purge_resources()
        backup = task_type.endswith("Backup")
        if self.cfg.resource_limit and len(self.resources) >= self.cfg.resource_limit:
            raise Vrm_Error(errors.RESOURCE_LIMIT_BACKUP if backup else errors.RESOURCE_LIMIT_BOTH,
                            "too many backup resources")
        if backup:
            snap = next((s for s in self.snapshots.values() if s["urn"] == snap2), None)
            entry = next((e for e in snap["vols"] if e["volume"] == vol_id), None) if snap else None
            if entry is None:
                raise Vrm_Error(errors.SNAP_NOT_FOUND, "snapUrn2 names no snapshot of this volume")
            target = entry["path"]
        else:
            target = vol["path"]
            if not target:
                raise Vrm_Error(errors.PARAM, "volume %s is no file a CNA host can serve" % vol_id)
        f = req.fault
        states = list(f["states"]) if f is not None and f.get("action") == "resource" else list(self.cfg.resource_states)
        task_uri = self.new_task(req, site, "createbackupresource")
        rid = task_uri.rsplit("/", 1)[1]
        self.resources[rid] = {"id": rid, "volume": vol_id, "site": site, "uri": vol["uri"] + "/backupresources/" + rid,
                               "states": states, "polls": 0, "task_type": task_type, "trans": trans,
                               "mode": "r" if backup else "w", "token": secrets.token_hex(24),
                               "target": "/" + os.path.relpath(target, self.data_dir), "created": self.now(),
                               "expires": self.now() + delay, "delay": delay, "ip": ip,
                               "snap_urn": snap2, "base_snap_urn": snap1}
        self.write_tokens()
        return {"taskUri": task_uri}

    def _resource(self, site, vol_id, rid):
        self._purge_resources()
        r = self.resources.get(rid)
        # A resource outlives its volume (a VM deleted under it) until it is released or expires.
        if r is None or r["volume"] != vol_id or r["site"] != site:
            raise Vrm_Error(errors.NOT_FOUND, "no backup resource %s" % rid)
        return r

    def get_resource(self, req, site, vol_id, rid):
        r = self._resource(site, vol_id, rid)
        st = r["states"][min(r["polls"], len(r["states"]) - 1)]
        r["polls"] += 1
        body = {"status": st, "taskType": r["task_type"], "transMode": r["trans"],
                "runningTime": int(self.now() - r["created"]), "delay": r["delay"]}
        if st == "success":
            tls = r["trans"] == "lanssl"
            body.update({"hostIP": self.cfg.cna_host,
                         "hostPort": str(self.cfg.cna_tls_port if tls else self.cfg.cna_port),
                         "targetFile": r["target"], "token": r["token"]})
            if tls and self.cfg.cna_ca_file:
                with open(self.cfg.cna_ca_file) as f:
                    body["cacert"] = f.read()
        return body

    def prolong_resource(self, req, site, vol_id, rid):
        r = self._resource(site, vol_id, rid)
        delay = checks.req(checks.obj(req.body), "delay", int)
        if delay <= 0:
            raise Vrm_Error(errors.PARAM, "delay must be positive")
        if r["expires"] - self.now() + delay > MAX_RESOURCE_LIFETIME:
            raise Vrm_Error(errors.PROLONG_TOO_LONG, "the lifetime would pass 7200 seconds")
        r["expires"] += delay
        r["delay"] += delay
        self.write_tokens()
        return {}

    def delete_resource(self, req, site, vol_id, rid):
        self._resource(site, vol_id, rid)

        def done():
            self.resources.pop(rid, None)
            self.write_tokens()
        return {"taskUri": self.new_task(req, site, "deletebackupresource", done)}

    # --- control helpers -----------------------------------------------------------------------

    def forget_change_id(self, chg_id):
        """VRM no longer knows the change id (its volume snapshot is gone for good): bitmaps
        against it are refused with 10300109."""
        with self.lock:
            entry = self.by_chg_id.pop(chg_id, None)
            if entry is None:
                raise Vrm_Error(errors.SNAP_NOT_FOUND, "no change id %s" % chg_id)
            if not entry.get("live"):
                self.vol_snaps.pop(entry["snapUuid"], None)

    def state(self):
        with self.lock:
            inv = self.inv
            return {
                "clock_offset": self.clock_offset,
                "vms": [{"id": v["id"], "uri": v["uri"], "urn": v["urn"], "name": v["name"],
                         "status": v["status"], "volumes": list(v["disk_ids"]),
                         "nics": [dict(n) for n in v["nics"]]} for v in inv.vms.values()],
                "volumes": [{"id": v["id"], "name": v.get("name", v["id"]), "uri": v["uri"], "urn": v["urn"],
                             "path": v["path"],
                             "vm": v["vm"], "quantityGB": v["quantityGB"], "uuid": v["uuid"],
                             "storageType": v["storageType"], "backend": v["store"].kind,
                             "device": v["device"], "volumeUrl": v["volumeUrl"],
                             "size": v["store"].size(v)}
                            for v in inv.volumes.values()],
                "snapshots": [{"id": s["id"], "uri": s["uri"], "urn": s["urn"], "name": s["name"], "type": s["type"],
                               "status": s["status"], "vm": s["vm"],
                               "volumes": [{"volume": e["volume"], "path": e["path"], "snapUuid": e["snapUuid"],
                                            "chgID": e["chgID"], "snapNameOnDev": e["snapNameOnDev"],
                                            "snapshotInner": e["snapshotInner"]} for e in s["vols"]]}
                              for s in self.snapshots.values()],
                "resources": [{"uri": r["uri"], "token": r["token"], "target": r["target"], "mode": r["mode"],
                               "expires": r["expires"], "delay": r["delay"], "transMode": r["trans"]}
                              for r in self.resources.values()],
                "tokens": [{"token": t, "user": v["user"], "expires": v["expires"]} for t, v in self.tokens.items()],
                "users": [{"name": u["name"], "type": u["type"], "state": u["state"], "failures": u["failures"]}
                          for u in inv.users.values()],
                "tasks": len(self.tasks),
            }

    def inventory_state(self):
        """The inventory as VRM's list answers show it, every object with its "site" and the VMs
        with "template", "group" and "folderUrn", for tests that compare answers with it."""
        with self.lock:
            inv = self.inv

            def with_site(o, view):
                d = view(o)
                d["site"] = o["site"]
                return d

            def vm(v):
                d = with_site(v, inv.vm_json)
                d["template"] = bool(v["template"])
                d["folderUrn"] = v["folder_urn"]
                return d
            return {
                "sites": [inv.site_json(s) for s in inv.sites.values()],
                "clusters": [with_site(c, inv.cluster_json) for c in inv.clusters.values()],
                "hosts": [with_site(h, inv.host_json) for h in inv.hosts.values()],
                "datastores": [with_site(d, inv.datastore_json) for d in inv.datastores.values()],
                "folders": [with_site(f, inv.folder_json) for f in inv.folders.values()],
                "portgroups": [with_site(p, inv.portgroup_json) for p in inv.portgroups.values()],
                "vms": [vm(v) for v in inv.vms.values()],
            }

    def set_user(self, fields):
        with self.lock:
            u = self.inv.users.setdefault(fields["name"], {"name": fields["name"], "password": "", "type": 2,
                                                         "state": "normal", "failures": 0})
            for key in ("password", "state"):
                if key in fields:
                    u[key] = fields[key]
            for key in ("type", "failures"):
                if key in fields:
                    u[key] = int(fields[key])

    def _control_volume(self, ref):
        vol = self.inv.find_volume(ref)
        if vol is None:
            raise Vrm_Error(errors.NOT_FOUND, "no volume %s" % ref)
        return vol

    def _checked_range(self, vol, offset, length):
        if offset < 0 or length < 0 or offset + length > int(vol["quantityGB"]) * (1 << 30):
            raise Vrm_Error(errors.PARAM, "range [%d, +%d) is not inside volume %s" % (offset, length, vol["id"]))

    def attach_shared(self, ref, vid, move):
        """Attaches a volume to another VM as well (a shared volume, listed by both), or with
        `move` to that VM only (detached from every other VM first)."""
        with self.lock:
            vol = self._control_volume(ref)
            vm = self.inv.vms.get(vid)
            if vm is None:
                raise Vrm_Error(errors.NOT_FOUND, "no VM %s" % vid)
            if move:
                for other in self.inv.vms.values():
                    if vol["id"] in other["disk_ids"]:
                        other["disk_ids"].remove(vol["id"])
                vol["vm"] = vid
            if vol["id"] not in vm["disk_ids"]:
                vm["disk_ids"].append(vol["id"])
            return {"volume": vol["id"], "vms": [v["id"] for v in self.inv.vms.values()
                                                 if vol["id"] in v["disk_ids"]]}

    def set_vm_status(self, vid, status):
        """Puts a VM into any state VRM may report ("pause", "hibernated", "migrating", ...), as
        a user or VRM would, without a task."""
        if not isinstance(status, str) or not status:
            raise Vrm_Error(errors.PARAM, "status must be a non-empty string")
        with self.lock:
            vm = self.inv.vms.get(vid)
            if vm is None:
                raise Vrm_Error(errors.NOT_FOUND, "no VM %s" % vid)
            vm["status"] = status
            return {"vm": vid, "status": status}

    def write_disk(self, ref, offset, data):
        with self.lock:
            vol = self._control_volume(ref)
            self._checked_range(vol, offset, len(data))
            vol["store"].write(vol, offset, data)

    def _disk_entry(self, vol, snapshot):
        """The live snapshot entry of the volume that `snapshot` names (caller holds the lock)."""
        entry = self.vol_snaps.get(snapshot)
        if entry is None:
            snap = next((s for s in self.snapshots.values() if snapshot in (s["id"], s["urn"], s["uri"])), None)
            entry = next((e for e in snap["vols"] if e["volume"] == vol["id"]), None) if snap else None
        if entry is None or entry["volume"] != vol["id"] or not entry.get("live"):
            raise Vrm_Error(errors.SNAP_NOT_FOUND, "no live snapshot %s of volume %s" % (snapshot, vol["id"]))
        return entry

    def read_disk(self, ref, offset, length, snapshot=""):
        """Bytes of a live volume, or with `snapshot` (a VM snapshot's id, URN or URI, or a
        volume snapshot's snapUuid) of that snapshot as the storage keeps it."""
        with self.lock:
            vol = self._control_volume(ref)
            self._checked_range(vol, offset, length)
            if not snapshot:
                return vol["store"].read(vol, offset, length)
            return vol["store"].read_snapshot(vol, self._disk_entry(vol, snapshot), offset, length)

    def disk_sha256(self, ref, snapshot=""):
        """SHA-256 of a whole volume (or of its snapshot), read the way read_disk reads it. Only
        the ranges the storage holds data in are read; the rest hashes as the zeros it reads as,
        so a sparse disk of GiBs is hashed well within a control client's time-out."""
        with self.lock:
            vol = self._control_volume(ref)
            size = int(vol["quantityGB"]) * (1 << 30)
            entry = self._disk_entry(vol, snapshot) if snapshot else None
            extents = vol["store"].data_extents(vol, entry, size)
        h = hashlib.sha256()
        step = 8 << 20
        zeros = bytes(step)
        at = 0
        for start, length in extents + [(size, 0)]:
            while at < start:
                n = min(step, start - at)
                h.update(zeros if n == step else bytes(n))
                at += n
            end = min(start + length, size)
            while at < end:
                n = min(step, end - at)
                h.update(self.read_disk(ref, at, n, snapshot))
                at += n
        return {"sha256": h.hexdigest(), "size": size}

    def disk_digest(self, ref, snapshot=""):
        """The digest testbed::disk_digest makes of a disk file (testbed/fixtures/disk_digest.h),
        of a whole volume (or its snapshot) read the way read_disk reads it: SHA-256 over every
        1 MiB block that holds a non-zero byte, in order, each as "<index>:" and its bytes, then
        "size:<bytes>". Two volumes of one size get one digest exactly when they hold the same
        bytes (a block of zeros and a hole alike), and only the blocks the storage holds data in
        are read, so a sparse disk of GiBs costs what its data costs."""
        with self.lock:
            vol = self._control_volume(ref)
            size = int(vol["quantityGB"]) * (1 << 30)
            entry = self._disk_entry(vol, snapshot) if snapshot else None
            extents = vol["store"].data_extents(vol, entry, size)
        block = DIGEST_BLOCK
        zeros = bytes(block)
        h = hashlib.sha256()
        done = 0  # the blocks below it are hashed or hold no data
        for start, length in extents:
            at = max(start // block, done)
            end = min(-(-(start + length) // block), -(-size // block))
            while at < end:
                # A few blocks per read: a read of a VBS snapshot runs the VBS tool.
                n = min(DIGEST_READ_BLOCKS, end - at)
                want = min(n * block, size - at * block)
                data = self.read_disk(ref, at * block, want, snapshot)
                if len(data) < want:
                    data += bytes(want - len(data))  # past the storage's end: zeros
                for i in range(0, want, block):
                    piece = data[i:i + block]
                    if piece != (zeros if len(piece) == block else bytes(len(piece))):
                        h.update(b"%d:" % (at + i // block))
                        h.update(piece)
                at += n
            done = max(done, end)
        h.update(b"size:%d" % size)
        return {"digest": h.hexdigest(), "size": size}

    def advance_clock(self, seconds):
        with self.lock:
            self.clock_offset += seconds
            self._purge_resources()

    def close(self):
        """Releases the storage this simulator made outside its data folder (RBD images)."""
        with self.lock:
            self.inv.stores.close()

    def remove_data(self):
        shutil.rmtree(os.path.join(self.data_dir, "snapshots"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.data_dir, "volumes"), ignore_errors=True)


__all__ = ["Vrm", "Request", "urn_of"]
