"""Error codes the simulated VRM answers with. Each refusal carries the body
{"errorCode": "<digits>", "errorDes": "<text>"} and the HTTP status given here."""

PARAM = ("10000001", 400)            # a body or query value is missing or of the wrong kind
# No object at this path. VRMs differ in this code (10000004 is seen too); clients must go by
# the HTTP status and the error body, never by the code.
NOT_FOUND = ("10000003", 404)
METHOD = ("10000005", 405)           # the path does not take this method
TOKEN = ("10000040", 401)            # token missing, unknown or expired
VERSION = ("10000041", 406)          # Accept carries no version this VRM offers
INVALID_AUTH = ("10100103", 401)     # wrong user name or password
# The user exists but is of another user type: VRM cannot tell this from a wrong password and
# answers with the same code.
USER_TYPE = ("10100103", 401)
LOCK_ACCOUNT = ("10100113", 403)     # this failed login locked the account
ACCOUNT_LOCKED = ("10100116", 403)   # the account was locked before
ACCOUNT_DISABLED = ("10100117", 403)
ACCOUNT_AUTO_LOCKED = ("10100118", 403)
SNAP_DELETE_FORBIDDEN = ("10300015", 403)
SNAP_NOT_FOUND = ("10300109", 404)
PROLONG_TOO_LONG = ("10300290", 400)  # the lifetime would pass the 7200-second bound
RESOURCE_LIMIT_BOTH = ("10300410", 403)
RESOURCE_LIMIT_BACKUP = ("10300412", 403)
CBT_MISMATCH = ("10300420", 400)     # volCBTCreateTime is not the volume's
STORAGE = ("10000500", 500)          # the storage behind a volume failed (the simulator's own code)
# A volume's storage is in use (an RBD image that a client still watches): it cannot be removed
# now, and the deletion that would remove it changes nothing.
IMAGE_BUSY = ("10420001", 500)


class Vrm_Error(Exception):
    def __init__(self, err, des):
        super().__init__(des)
        self.code, self.http_status = err
        self.des = des

    def body(self):
        return {"errorCode": self.code, "errorDes": self.des}
