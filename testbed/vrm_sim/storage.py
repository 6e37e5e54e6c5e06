"""Where the simulated VRM keeps the bytes of a volume, by the storage type of its datastore.

- "normal" (NFS): a sparse file <data>/volumes/<id>.img, served to backup resources by the CNA
  disk server.
- "DSWARE": a volume of the VBS fake (testbed/vbs_fake) named by the volume's uuid; a VM
  snapshot makes a VBS snapshot named by the volume snapshot's "snapUuid", which is what the
  plug-in attaches and queries.
- "FusionOneStorage": an RBD image "volume-<uuid>" in a Ceph pool; "volumeUrl" is
  "<pool>/<image>" and a VM snapshot makes the RBD snapshot that "snapshotInner" names.

Without the VBS fake (--vbs-cli) or a Ceph cluster (--ceph-conf) such volumes fall back to
plain files, as all volumes were before. Every store also answers the change bitmaps of VRM
itself from sparse copies that the snapshots leave (disks.py).
"""
import os
import subprocess

import disks
import errors
from errors import Vrm_Error

READ_CHUNK = 4 << 20


class File_Store:
    kind = "file"

    def __init__(self, data_dir):
        self.data_dir = data_dir

    def create(self, vol, size):
        vol["path"] = os.path.join(self.data_dir, "volumes", vol["id"] + ".img")
        vol["device"] = vol["path"]
        vol.setdefault("volumeUrl", "/" + os.path.relpath(vol["path"], self.data_dir))
        disks.create_sparse(vol["path"], size)

    def write(self, vol, offset, data):
        disks.write_at(vol["path"], offset, data)

    def read(self, vol, offset, length):
        return disks.read_at(vol["path"], offset, length)

    def size(self, vol):
        return os.path.getsize(vol["path"])

    def copy_to(self, vol, dst):
        disks.copy_sparse(vol["path"], dst)

    def snapshot(self, vol, entry):
        self.copy_to(vol, entry["path"])

    def read_snapshot(self, vol, entry, offset, length):
        return disks.read_at(entry["path"], offset, length)

    def _extents_of_file(self, path, size):
        with open(path, "rb") as f:
            return [(o, n) for o, n in disks.data_extents(f.fileno(), size)]

    def data_extents(self, vol, entry, size):
        """Sorted (offset, length) ranges outside which the volume (or, with entry, its
        snapshot) reads as zeros, up to size."""
        return self._extents_of_file(entry["path"] if entry else vol["path"], size)

    def delete_snapshot(self, vol, entry):
        pass  # the copy stays: it is the base of later change bitmaps

    def revert(self, vol, entry):
        disks.copy_sparse(entry["path"], vol["path"])

    def busy(self, vol):
        """Whether the volume's storage is in use and cannot be removed now."""
        return False

    def remove(self, vol):
        try:
            os.remove(vol["path"])
        except OSError:
            pass

    def close(self):
        pass


class Vbs_Store(File_Store):
    """Volumes of the VBS fake. The fake keeps a volume as the file that `attach` names, so the
    bytes written here are the ones the plug-in reads through the VBS tool."""
    kind = "vbs"

    def __init__(self, data_dir, cli, root, block_size=None):
        super().__init__(data_dir)
        self.cli = cli
        self.root = root
        self.block_size = block_size
        os.makedirs(root, exist_ok=True)

    def _run(self, *args):
        env = dict(os.environ, VBS_FAKE_ROOT=self.root)
        env.pop("VBS_FAKE_FAULT", None)
        r = subprocess.run([self.cli] + list(args), env=env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise Vrm_Error(errors.STORAGE, "the VBS tool failed (%s): %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def _device(self, name):
        out = self._run("attach", "--name", name)
        self._run("detach", "--name", name)
        for line in out.splitlines():
            if line.startswith("dev_addr="):
                return line[len("dev_addr="):]
        raise Vrm_Error(errors.STORAGE, "the VBS tool named no device for %s" % name)

    def create(self, vol, size):
        name = vol["uuid"]
        args = ["create", "--name", name, "--size", str(size)]
        if self.block_size:
            args += ["--block-size", str(self.block_size)]
        self._run(*args)
        vol["path"] = self._device(name)
        vol["device"] = name
        vol.setdefault("volumeUrl", name)

    def snapshot(self, vol, entry):
        self._run("snapshot", "--volume", vol["device"], "--name", entry["dev_name"])
        disks.copy_sparse(self._device(entry["dev_name"]), entry["path"])

    def read_snapshot(self, vol, entry, offset, length):
        return disks.read_at(self._device(entry["dev_name"]), offset, length)

    def data_extents(self, vol, entry, size):
        return self._extents_of_file(self._device(entry["dev_name"]) if entry else vol["path"], size)

    def delete_snapshot(self, vol, entry):
        self._run("delete", "--name", entry["dev_name"])

    def remove(self, vol):
        self._run("remove", "--name", vol["device"])


class Rbd_Store:
    """RBD images in a Ceph pool, through the python3-rados and python3-rbd bindings."""
    kind = "rbd"

    def __init__(self, conf, pool, client_id="admin"):
        import rados  # noqa: F401 (checked by the caller)
        import rbd
        self.rbd = rbd
        self.pool = pool
        self.cluster = rados.Rados(conffile=conf, rados_id=client_id)
        self.cluster.conf_set("client_mount_timeout", "30")
        self.cluster.conf_set("rados_osd_op_timeout", "60")
        self.cluster.connect(timeout=30)
        self.io = self.cluster.open_ioctx(pool)
        self.images = set()  # made by this simulator, removed when it stops

    def _image(self, vol, snapshot=None, read_only=False):
        try:
            return self.rbd.Image(self.io, vol["device"], snapshot=snapshot, read_only=read_only)
        except self.rbd.ImageNotFound:
            raise Vrm_Error(errors.SNAP_NOT_FOUND if snapshot else errors.NOT_FOUND,
                            "no RBD image %s%s" % (vol["device"], "@" + snapshot if snapshot else ""))

    def create(self, vol, size):
        url = vol.get("volumeUrl") or "%s/volume-%s" % (self.pool, vol["uuid"])
        pool, _, image = url.partition("/")
        if pool != self.pool or not image or "/" in image:
            raise Vrm_Error(errors.PARAM, "volumeUrl %s names no image of pool %s" % (url, self.pool))
        self.rbd.RBD().create(self.io, image, size, old_format=False,
                              features=self.rbd.RBD_FEATURE_LAYERING)
        self.images.add(image)
        vol["volumeUrl"] = url
        vol["device"] = image
        vol["path"] = ""

    def write(self, vol, offset, data):
        with self._image(vol) as img:
            if img.write(data, offset) != len(data):
                raise Vrm_Error(errors.STORAGE, "short write to RBD image %s" % vol["device"])
            img.flush()

    def read(self, vol, offset, length):
        with self._image(vol, read_only=True) as img:
            return self._read(img, offset, length)

    def _read(self, img, offset, length):
        end = min(offset + length, img.size())
        out = bytearray()
        while offset < end:
            n = min(READ_CHUNK, end - offset)
            out += img.read(offset, n)
            offset += n
        return bytes(out)

    def size(self, vol):
        with self._image(vol, read_only=True) as img:
            return img.size()

    def _copy(self, img, dst):
        """A sparse file of the image's size holding its data extents."""
        extents = []
        img.diff_iterate(0, img.size(), None, lambda off, length, exists: extents.append((off, length, exists)))
        disks.create_sparse(dst, img.size())
        with open(dst, "r+b") as f:
            for off, length, exists in extents:
                if exists:
                    f.seek(off)
                    f.write(self._read(img, off, length))

    def copy_to(self, vol, dst):
        with self._image(vol, read_only=True) as img:
            self._copy(img, dst)

    def snapshot(self, vol, entry):
        with self._image(vol) as img:
            img.create_snap(entry["dev_name"])
        with self._image(vol, snapshot=entry["dev_name"], read_only=True) as img:
            self._copy(img, entry["path"])

    def read_snapshot(self, vol, entry, offset, length):
        with self._image(vol, snapshot=entry["dev_name"], read_only=True) as img:
            return self._read(img, offset, length)

    def data_extents(self, vol, entry, size):
        extents = []
        with self._image(vol, snapshot=entry["dev_name"] if entry else None, read_only=True) as img:
            end = min(size, img.size())
            img.diff_iterate(0, end, None,
                             lambda off, length, exists: extents.append((off, length)) if exists else None)
        return sorted(extents)

    def delete_snapshot(self, vol, entry):
        with self._image(vol) as img:
            try:
                img.remove_snap(entry["dev_name"])
            except self.rbd.ImageNotFound:
                pass

    def revert(self, vol, entry):
        with self._image(vol) as img:
            img.discard(0, img.size())
            size = os.path.getsize(entry["path"])
            with open(entry["path"], "rb") as f:
                for off, length in disks.data_extents(f.fileno(), size):
                    f.seek(off)
                    img.write(f.read(length), off)
            img.flush()

    def busy(self, vol):
        # A client that has the image open watches it (a killed client's watch lingers for a
        # while); opened read-only, this check adds no watch of its own.
        try:
            with self.rbd.Image(self.io, vol["device"], read_only=True) as img:
                return any(True for _ in img.watchers_list())
        except self.rbd.ImageNotFound:
            return False

    def remove(self, vol):
        image = vol["device"]
        # Checked before the snapshots go, so that a busy image is left whole.
        if self.busy(vol):
            raise Vrm_Error(errors.IMAGE_BUSY, "ImageBusy: RBD image %s is busy" % image)
        try:
            with self.rbd.Image(self.io, image) as img:
                for s in list(img.list_snaps()):
                    img.remove_snap(s["name"])
            self.rbd.RBD().remove(self.io, image)
        except self.rbd.ImageNotFound:
            pass
        except self.rbd.ImageBusy:
            raise Vrm_Error(errors.IMAGE_BUSY, "ImageBusy: RBD image %s is busy" % image)
        self.images.discard(image)

    def close(self):
        for image in list(self.images):
            self.remove({"device": image})
        self.io.close()
        self.cluster.shutdown()


class Stores:
    """The store of each storage type, chosen once at start-up."""

    def __init__(self, data_dir, vbs_cli=None, vbs_root=None, vbs_block_size=None,
                 ceph_conf=None, ceph_pool="rbd"):
        self.file = File_Store(data_dir)
        self.vbs = Vbs_Store(data_dir, vbs_cli, vbs_root or os.path.join(data_dir, "vbs"),
                             vbs_block_size) if vbs_cli else None
        self.rbd = Rbd_Store(ceph_conf, ceph_pool) if ceph_conf else None

    def for_type(self, storage_type):
        if storage_type == "DSWARE" and self.vbs is not None:
            return self.vbs
        if storage_type == "FusionOneStorage" and self.rbd is not None:
            return self.rbd
        return self.file

    def info(self):
        d = {}
        if self.vbs is not None:
            d.update({"vbs_cli": self.vbs.cli, "vbs_root": self.vbs.root})
        if self.rbd is not None:
            d["ceph_pool"] = self.rbd.pool
        return d

    def close(self):
        if self.rbd is not None:
            self.rbd.close()
