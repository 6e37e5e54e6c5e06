"""The simulated VRM's inventory, loaded from a scenario file (see docs/vrm_sim.md).

Every object is a plain dict with its scenario fields plus "id", "site", "urn" and "uri".
"""
import copy
import time
import uuid as uuidlib

from storage import Stores

DEFAULT_VERSIONS = [{"version": "6.3", "loginUri": "/service/session"},
                    {"version": "8.0", "loginUri": "/service/session"}]
GIB = 1 << 30


def urn_of(site, kind, oid):
    return "urn:sites:%s:%s:%s" % (site, kind, oid)


def uri_of(site, kind, oid):
    return "/service/sites/%s/%s/%s" % (site, kind, oid)


def urn_to_uri(urn):
    if not urn.startswith("urn:"):
        return ""
    return "/service/" + urn[4:].replace(":", "/")


def uri_to_urn(uri):
    if not uri.startswith("/service/"):
        return ""
    return "urn:" + uri[9:].replace("/", ":")


def with_first_site(scenario, site):
    """The scenario with its first site's id replaced by `site`, in the objects that name it too:
    the same inventory as another VRM would hold it."""
    sites = scenario.get("sites") or [{"id": "site1", "name": "site1"}]
    old = sites[0]["id"]

    def renamed(v):
        if isinstance(v, dict):
            return {k: (site if k == "site" and x == old else renamed(x)) for k, x in v.items()}
        if isinstance(v, list):
            return [renamed(x) for x in v]
        if isinstance(v, str) and (v == "urn:sites:" + old or v.startswith("urn:sites:" + old + ":")):
            return "urn:sites:" + site + v[len("urn:sites:" + old):]
        return v

    out = renamed(scenario)
    out["sites"] = [dict(sites[0], id=site)] + [renamed(s) for s in sites[1:]]
    return out


def _expand(entries):
    """An entry with "count": n stands for n entries whose ids and names get "-1" ... "-n"."""
    out = []
    for e in entries:
        n = int(e.get("count", 1))
        if n == 1 and "count" not in e:
            out.append(e)
            continue
        for i in range(1, n + 1):
            c = copy.deepcopy(e)
            c.pop("count", None)
            c["id"] = "%s-%d" % (e["id"], i)
            c["name"] = "%s-%d" % (e.get("name", e["id"]), i)
            for d in c.get("disks", []):
                d["id"] = "%s-%d" % (d["id"], i)
            if "uuid" in c:
                c["uuid"] = "%s-%d" % (e["uuid"], i)
            out.append(c)
    return out


class Inventory:
    def __init__(self, scenario, data_dir, stores=None):
        self.data_dir = data_dir
        self.stores = stores if stores is not None else Stores(data_dir)
        self.cbt_create_time = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        self.versions = scenario.get("versions", DEFAULT_VERSIONS)
        self.sites = {}
        self.clusters = {}
        self.hosts = {}
        self.devices = {}      # storage devices (storage resources)
        self.datastores = {}
        self.folders = {}
        self.portgroups = {}
        self.vms = {}
        self.volumes = {}
        self.users = {}
        self.next_id = 1
        for u in scenario.get("users", [{"name": "admin", "password": "Admin@123", "type": 2}]):
            self.users[u["name"]] = {"name": u["name"], "password": u["password"],
                                     "type": int(u.get("type", 2)),
                                     "state": u.get("state", "normal"), "failures": 0}
        for s in scenario.get("sites", [{"id": "site1", "name": "site1"}]):
            self.sites[s["id"]] = {"id": s["id"], "name": s.get("name", s["id"]),
                                   "status": s.get("status", "normal"), "ip": s.get("ip", ""),
                                   "urn": "urn:sites:" + s["id"], "uri": "/service/sites/" + s["id"]}
        first_site = next(iter(self.sites))
        for c in _expand(scenario.get("clusters", [])):
            self._add(self.clusters, c, "clusters", first_site)
        for h in _expand(scenario.get("hosts", [])):
            o = self._add(self.hosts, h, "hosts", first_site)
            o.setdefault("ip", "")
            o.setdefault("status", "normal")
            o["cluster_urn"] = self.clusters[h["cluster"]]["urn"] if h.get("cluster") else ""
        for d in scenario.get("storage", []):
            o = self._add(self.devices, d, "storageresources", first_site)
            o.setdefault("management_ip", "127.0.0.1")
            o["host_urns"] = [self.hosts[x]["urn"] for x in d.get("hosts", [])]
        for d in _expand(scenario.get("datastores", [])):
            o = self._add(self.datastores, d, "datastores", first_site)
            o.setdefault("storageType", "normal")
            o["host_urns"] = [self.hosts[x]["urn"] for x in d.get("hosts", [])]
        for f in scenario.get("folders", []):
            self._add(self.folders, f, "folders", first_site)
        for f in self.folders.values():
            parent = f.get("parent", "")
            f["parent_urn"] = self.folders[parent]["urn"] if parent else self.sites[f["site"]]["urn"]
            f.setdefault("type", 1)
        for p in _expand(scenario.get("portgroups", [])):
            self._add(self.portgroups, p, "portgroups", first_site)
        for v in _expand(scenario.get("vms", [])):
            self.add_vm(v, first_site)

    def new_id(self, prefix):
        n = self.next_id
        self.next_id += 1
        return "%s%08X" % (prefix, n)

    def _add(self, table, entry, kind, first_site):
        o = copy.deepcopy(entry)
        o.setdefault("site", first_site)
        if o["site"] not in self.sites:
            raise ValueError("unknown site %r of %s %r" % (o["site"], kind, o["id"]))
        o.setdefault("name", o["id"])
        o["urn"] = urn_of(o["site"], kind, o["id"])
        o["uri"] = uri_of(o["site"], kind, o["id"])
        table[o["id"]] = o
        return o

    # --- VMs and volumes ----------------------------------------------------------------------

    def add_vm(self, v, first_site=None):
        o = self._add(self.vms, v, "vms", v.get("site", first_site or next(iter(self.sites))))
        o.setdefault("uuid", str(uuidlib.uuid4()))
        o.setdefault("status", "stopped")
        o.setdefault("template", False)
        o.setdefault("group", "")
        o.setdefault("pvDriverStatus", "running" if o["status"] == "running" else "notRunning")
        o.setdefault("osType", "Linux")
        o.setdefault("osVersion", 1)
        o.setdefault("cpu", 1)
        o.setdefault("memoryMB", 1024)
        o.setdefault("bootFirmware", "BIOS")
        host = self.hosts.get(o.get("host", "")) if o.get("host") else None
        o["host_urn"] = host["urn"] if host else ""
        if "location" not in o:
            if host is not None:
                o["location"] = host["cluster_urn"] or host["urn"]
            else:
                o["location"] = "default"
        o["folder_urn"] = self.folders[o["folder"]]["urn"] if o.get("folder") else ""
        o["disk_ids"] = []
        for d in o.pop("disks", []):
            vol = self.add_volume(d, o["site"])
            vol["vm"] = o["id"]
            o["disk_ids"].append(vol["id"])
        nics = []
        for i, n in enumerate(o.pop("nics", [])):
            nics.append(self.make_nic(o, n, i))
        o["nics"] = nics
        return o

    def make_nic(self, vm, n, index):
        pg = self.portgroups.get(n.get("portgroup", "")) if n.get("portgroup") else None
        nid = n.get("id", "nic%d" % (index + 1))
        return {"name": n.get("name", nid), "mac": n.get("mac", "28:6e:d4:00:%02x:%02x" % (self.next_id % 256, index)),
                "ip": n.get("ip", ""), "portGroupUrn": pg["urn"] if pg else n.get("portGroupUrn", ""),
                "portGroupName": pg["name"] if pg else "", "sequenceNum": int(n.get("sequenceNum", index)),
                "urn": vm["urn"] + ":virtualNics:" + nid, "uri": vm["uri"] + "/virtualNics/" + nid}

    def add_volume(self, d, site):
        d = dict(d)
        d.setdefault("id", self.new_id("vol-"))
        o = self._add(self.volumes, d, "volumes", site)
        ds = self.datastores.get(d.get("datastore", "")) if d.get("datastore") else None
        o["datastore_urn"] = ds["urn"] if ds else d.get("datastoreUrn", "")
        o["datastore_name"] = ds["name"] if ds else ""
        o.setdefault("storageType", ds["storageType"] if ds else "normal")
        o.setdefault("uuid", str(uuidlib.uuid4()))
        o.setdefault("quantityGB", 1)
        o.setdefault("sequenceNum", 1)
        o.setdefault("pciType", "VIRTIO")
        o.setdefault("thin", True)
        o.setdefault("indep", False)
        if not o.get("volumeUrl"):
            o.pop("volumeUrl", None)
        o["cbt_create_time"] = self.cbt_create_time
        o["vm"] = ""
        store = self.stores.for_type(o["storageType"])
        o["store"] = store
        try:
            store.create(o, int(o["quantityGB"]) * GIB)
        except Exception:
            self.volumes.pop(o["id"], None)
            raise
        try:
            for w in d.get("writes", []):
                if "hex" in w:
                    data = bytes.fromhex(w["hex"])
                else:
                    data = bytes([int(w.get("byte", 0xA5)) & 0xFF]) * int(w["length"])
                store.write(o, int(w["offset"]), data)
        except Exception:
            self.remove_volume(o["id"])
            raise
        return o

    def remove_volume(self, vid):
        # The record goes only once the storage is gone: a removal that fails (a busy image)
        # leaves the volume known, so that a later removal still finds and removes it.
        vol = self.volumes.get(vid)
        if vol is not None:
            vol["store"].remove(vol)
            self.volumes.pop(vid, None)

    # --- lookups ------------------------------------------------------------------------------

    def find_by_urn(self, urn):
        for table in (self.clusters, self.hosts, self.folders, self.vms, self.datastores,
                      self.volumes, self.portgroups):
            for o in table.values():
                if o["urn"] == urn:
                    return o
        for s in self.sites.values():
            if s["urn"] == urn:
                return s
        return None

    def find_volume(self, ref):
        """A volume by id, URN or URI."""
        if ref in self.volumes:
            return self.volumes[ref]
        for v in self.volumes.values():
            if ref in (v["urn"], v["uri"]):
                return v
        return None

    # --- JSON views ---------------------------------------------------------------------------

    def site_json(self, s):
        d = {"name": s["name"], "uri": s["uri"], "urn": s["urn"], "status": s["status"]}
        if s["ip"]:
            d["ip"] = s["ip"]
        return d

    def cluster_json(self, c):
        return {"name": c["name"], "urn": c["urn"], "uri": c["uri"]}

    def host_json(self, h):
        return {"name": h["name"], "uri": h["uri"], "urn": h["urn"], "status": h["status"],
                "ip": h["ip"], "clusterUrn": h["cluster_urn"]}

    def datastore_json(self, d):
        units = [{"suName": u.get("name", u["id"]), "urn": urn_of(d["site"], "storageunits", u["id"]),
                  "sdName": u.get("sdName", "")} for u in d.get("storageUnits", [])]
        cap = int(d.get("capacityGB", 1024))
        free = int(d.get("freeGB", cap // 2))
        return {"name": d["name"], "uri": d["uri"], "urn": d["urn"],
                "actualCapacityGB": cap, "actualFreeSizeGB": free, "usedSizeGB": cap - free,
                "isThin": bool(d.get("thin", True)), "status": d.get("status", "NORMAL"),
                "storageType": d["storageType"],
                "suName": units[0]["suName"] if units else "", "suUrn": units[0]["urn"] if units else "",
                "thinRate": int(d.get("thinRate", 100)), "hosts": list(d["host_urns"]),
                "storageUnits": units}

    def folder_json(self, f):
        return {"urn": f["urn"], "uri": f["uri"], "name": f["name"], "parentObjUrn": f["parent_urn"],
                "type": int(f["type"])}

    def portgroup_json(self, p):
        return {"uri": p["uri"], "urn": p["urn"], "name": p["name"]}

    def volume_json(self, v):
        return {"urn": v["urn"], "uri": v["uri"], "uuid": v["uuid"], "name": v["name"] if "name" in v else v["id"],
                "quantityGB": int(v["quantityGB"]), "datastoreUrn": v["datastore_urn"],
                "storageType": v["storageType"], "isThin": bool(v["thin"]), "volumeUrl": v["volumeUrl"],
                "status": "USE" if v["vm"] else "FREE"}

    def disk_json(self, v):
        d = {"diskName": v.get("name", v["id"]), "volumeUrn": v["urn"], "volumeUuid": v["uuid"],
             "indepDisk": bool(v["indep"]), "quantityGB": int(v["quantityGB"]),
             "sequenceNum": int(v["sequenceNum"]), "storageType": v["storageType"],
             "pciType": v["pciType"], "datastoreUrn": v["datastore_urn"],
             "datastoreName": v["datastore_name"], "isThin": bool(v["thin"])}
        if v["volumeUrl"]:
            d["volumeUrl"] = v["volumeUrl"]
        return d

    def vm_json(self, vm):
        loc = self.find_by_urn(vm["location"])
        host = next((h for h in self.hosts.values() if h["urn"] == vm["host_urn"]), None)
        d = {"uri": vm["uri"], "urn": vm["urn"], "uuid": vm["uuid"], "name": vm["name"],
             "status": vm["status"], "pvDriverStatus": vm["pvDriverStatus"],
             "isTemplate": bool(vm["template"]), "location": vm["location"],
             "locationName": loc["name"] if loc else "", "group": vm["group"],
             "hostUrn": vm["host_urn"], "hostName": host["name"] if host else "",
             "description": vm.get("description", ""),
             "osOptions": {"osType": vm["osType"], "osVersion": int(vm["osVersion"])},
             "vmConfig": {"cpu": {"quantity": int(vm["cpu"])},
                          "memory": {"quantityMB": int(vm["memoryMB"])},
                          "properties": {"bootFirmware": vm["bootFirmware"]},
                          "disks": [self.disk_json(self.volumes[i]) for i in vm["disk_ids"] if i in self.volumes],
                          "nics": [dict(n) for n in vm["nics"]]}}
        return d
