"""Fault rules that tests install through the control interface.

A rule matches a request by method and path (a regular expression searched in the path
without its query string), lets `skip` matching requests pass, then applies its action to the
next `count` matching requests (count <= 0: to every one). Rules are tried in the order they
were added; the first one that applies wins.
"""
import re
import threading

ACTIONS = {
    "error",          # refuse with http_status and an error body of error_code / error_des
    "raw",            # answer http_status with body_text as it is (not an error record)
    "drop",           # close the connection without an answer
    "lose",           # carry the request out, wait hold_ms, then close without an answer
    "delay",          # wait delay_ms, then answer normally
    "expire_token",   # the token of the request expires now; the request is then refused
    "task",           # answer normally; the task it starts follows `states`
    "resource",       # answer normally; the backup resource it creates follows `states`
    "modify",         # answer normally, then drop `remove_keys`, add `set`, drop `remove_headers`
    "ignore_offset",  # a paged list answers as if offset were 0
    "busy",           # the volumes a VM deletion removes (or only `volume`) are in use: refused
    "delete_vm_after",  # answer normally, then delete the VM `vm` (an id)
    "create_vm_after",  # answer normally, then make a VM from the fields `vm` under a new id
}


class Fault_Error(ValueError):
    pass


class Rule:
    def __init__(self, desc):
        if not isinstance(desc, dict):
            raise Fault_Error("a fault must be an object")
        self.desc = dict(desc)
        self.action = desc.get("action")
        if self.action not in ACTIONS:
            raise Fault_Error("unknown fault action: %r" % (self.action,))
        self.method = str(desc.get("method", "*")).upper()
        try:
            self.path = re.compile(desc.get("path", ""))
        except re.error as e:
            raise Fault_Error("bad path pattern: %s" % e)
        self.skip = int(desc.get("skip", 0))
        self.count = int(desc.get("count", 1))
        self.applied = 0
        self.seen = 0

    def matches(self, method, path):
        if self.method not in ("*", method):
            return False
        return self.path.search(path) is not None

    def exhausted(self):
        return self.count > 0 and self.applied >= self.count

    def describe(self):
        d = dict(self.desc)
        d["applied"] = self.applied
        return d


class Fault_Table:
    def __init__(self):
        self.lock_ = threading.Lock()  # guards rules_
        self.rules_ = []

    def add(self, descs):
        rules = [Rule(s) for s in descs]
        with self.lock_:
            self.rules_.extend(rules)

    def clear(self):
        with self.lock_:
            self.rules_ = []

    def list(self):
        with self.lock_:
            return [r.describe() for r in self.rules_]

    def take(self, method, path):
        """The description of the rule that applies to this request, or None; counts it as used."""
        with self.lock_:
            for r in self.rules_:
                if r.exhausted() or not r.matches(method, path):
                    continue
                r.seen += 1
                if r.seen <= r.skip:
                    continue
                r.applied += 1
                return r.desc
        return None
