"""Checks of request bodies: each refuses a missing key or a value of the wrong JSON kind
with the parameter error, so a client that sends a wrong body learns it at once."""
import errors
from errors import Vrm_Error


def _kind_ok(value, kind):
    if kind is int:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind is bool:
        return isinstance(value, bool)
    if kind is str:
        return isinstance(value, str)
    if kind is dict:
        return isinstance(value, dict)
    if kind is list:
        return isinstance(value, list)
    raise TypeError(kind)


def obj(body, what="body"):
    if not isinstance(body, dict):
        raise Vrm_Error(errors.PARAM, "%s is not a JSON object" % what)
    return body


def req(body, key, kind):
    if key not in body:
        raise Vrm_Error(errors.PARAM, "missing key \"%s\"" % key)
    if not _kind_ok(body[key], kind):
        raise Vrm_Error(errors.PARAM, "key \"%s\" has the wrong type" % key)
    return body[key]


def opt(body, key, kind, default=None):
    if key not in body:
        return default
    return req(body, key, kind)


def only(body, keys):
    extra = sorted(set(body) - set(keys))
    if extra:
        raise Vrm_Error(errors.PARAM, "unexpected keys: %s" % ", ".join(extra))
