"""Sparse disk files of the simulated VRM: volumes, their snapshot copies and change bitmaps.

A volume is one sparse file of its full size. A snapshot copies the data extents of each
volume file into a file of its own, so later writes to the volume do not change it. Change
bitmaps compare two such copies block by block, visiting only the extents that hold data.
"""
import os

COPY_CHUNK = 1 << 20


def data_extents(fd, size):
    """Yields (offset, length) of the ranges of an open file that hold data."""
    off = 0
    while off < size:
        try:
            start = os.lseek(fd, off, os.SEEK_DATA)
        except OSError:  # ENXIO: no data after off
            return
        if start >= size:
            return
        try:
            end = os.lseek(fd, start, os.SEEK_HOLE)
        except OSError:
            end = size
        end = min(end, size)
        yield start, end - start
        off = end


def create_sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def write_at(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def read_at(path, offset, length):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def _copy_range(fi, fo, start, length):
    """Copies [start, start + length) in the kernel (a shared-extent clone where the file system
    has them, as a real copy-on-write snapshot costs), else through a buffer."""
    left = length
    try:
        while left > 0:
            n = os.copy_file_range(fi.fileno(), fo.fileno(), min(left, 1 << 30), start + length - left,
                                   start + length - left)
            if n == 0:
                return
            left -= n
        return
    except OSError:
        pass  # not across these file systems: copy the rest by hand
    fi.seek(start + length - left)
    fo.seek(start + length - left)
    while left > 0:
        buf = fi.read(min(COPY_CHUNK, left))
        if not buf:
            break
        fo.write(buf)
        left -= len(buf)
    fo.flush()


def copy_sparse(src, dst):
    """Copies src to dst keeping holes; dst gets src's size. Not synced: the copy only has to
    outlive the simulator's process, not the machine."""
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    tmp = dst + ".tmp"
    size = os.path.getsize(src)
    with open(src, "rb") as fi, open(tmp, "wb") as fo:
        fo.truncate(size)
        for start, length in data_extents(fi.fileno(), size):
            _copy_range(fi, fo, start, length)
    os.replace(tmp, dst)


def _blocks_with_data(path, block_size):
    """Set of block indexes that may hold data (touch an extent of the file)."""
    size = os.path.getsize(path)
    blocks = set()
    with open(path, "rb") as f:
        for start, length in data_extents(f.fileno(), size):
            first = start // block_size
            last = (start + length - 1) // block_size
            blocks.update(range(first, last + 1))
    return blocks


def _read_block(f, index, block_size):
    f.seek(index * block_size)
    return f.read(block_size)


def changed_blocks(new_path, base_path, block_size):
    """Block indexes whose bytes differ between base_path and new_path; with base_path None,
    the blocks of new_path that hold any non-zero byte."""
    candidates = _blocks_with_data(new_path, block_size)
    if base_path is not None:
        candidates |= _blocks_with_data(base_path, block_size)
    changed = set()
    zero = bytes(block_size)  # a compare with it is a memcmp, far cheaper than counting zero bytes
    with open(new_path, "rb") as fn:
        fb = open(base_path, "rb") if base_path is not None else None
        try:
            for index in sorted(candidates):
                a = _read_block(fn, index, block_size)
                if fb is None:
                    if a != (zero if len(a) == block_size else bytes(len(a))):
                        changed.add(index)
                    continue
                b = _read_block(fb, index, block_size)
                # A block past the shorter file's end reads as zeros.
                if a.ljust(block_size, b"\0") != b.ljust(block_size, b"\0"):
                    changed.add(index)
        finally:
            if fb is not None:
                fb.close()
    return changed


def bitmap_hex(changed, start_block, block_num, bit_order="lsb"):
    """Hex text of the bitmap of blocks [start_block, start_block + block_num): bit i of the
    range is bit (i % 8) of byte i // 8, counted from the least significant bit ("lsb") or the
    most significant one ("msb"). Returns (hex text, number of set bits)."""
    out = bytearray((block_num + 7) // 8)
    ones = 0
    for index in changed:
        i = index - start_block
        if 0 <= i < block_num:
            bit = (i % 8) if bit_order == "lsb" else (7 - i % 8)
            out[i // 8] |= 1 << bit
            ones += 1
    return out.hex(), ones
