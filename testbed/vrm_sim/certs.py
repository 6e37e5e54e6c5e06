"""Test certificates made at start-up with the openssl command: a CA and a server certificate
signed by it for 127.0.0.1 and localhost. Clients trust the CA file to reach the simulator."""
import os
import subprocess


def _run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder, name="ca"):
    """Writes <name>.pem and <name>.key into folder; returns the two paths."""
    os.makedirs(folder, exist_ok=True)
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=vrm-sim test CA",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    return cert, key


def make_server_cert(folder, ca_cert, ca_key, name="server"):
    """Writes <name>.pem (signed by the CA) and <name>.key; returns the two paths."""
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    csr = os.path.join(folder, name + ".csr")
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost"])
    _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
          "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext])
    os.remove(csr)
    os.remove(ext)
    return cert, key
