#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run again after changing a seed; libFuzzer reads these and the inputs of
past findings (named finding-*) on every run."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(dstid, event, content=b"", type_=0, srcid=0, length=None, alias=b"", acklen=0):
    n = len(content) if length is None else length
    head = struct.pack(">IIIIHHH", 0x55555555, 0x66666666, dstid, srcid, type_, event, n)
    head += b"\0" * 8 + struct.pack(">H", acklen) + b"\0" * 6 + bytes([len(alias)])
    assert len(head) == 39
    return head + content + alias


def app(a, i):
    return (a << 16) | i


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


stream_seeds = {
    "one-post": frame(app(9, 1), 300, b"hello"),
    "empty-post": frame(app(9, 2), 301),
    "alias": frame(app(9, 0xFFFB), 302, b"x", alias=b"name"),
    "largest": frame(app(9, 1), 303, b"y" * 32768),
    "length-error": frame(app(9, 1), 304, length=32769, alias=b"zz") + b"\0" * 40 + frame(app(9, 1), 305, b"after"),
    "several": b"".join(frame(app(9, 1 + k % 4), 310 + k, bytes([k]) * k) for k in range(12)),
    "call-reply": frame(app(9, 1), 60001, b"reply", type_=4, acklen=5),
    "unknown-app": frame(app(600, 1), 306) + frame(app(77, 1), 307),
    "partial-tail": frame(app(9, 1), 308, b"abc")[:30],
    # Past findings: timer records from a peer ran the heartbeat check and
    # cut sends short; a remote quit must not end an application.
    "finding-timer-to-node-manager": b"".join(frame(app(122, 1), 1, type_=5) for _ in range(60)),
    "finding-timer-to-instance": frame(app(9, 1), 0xfffa, struct.pack("<I", 7), type_=5),
    "finding-remote-quit": frame(app(9, 1), 288) + frame(app(122, 1), 288),
}
for name, data in stream_seeds.items():
    write("receive_path", name, data)
    write("frame_assembler", name, bytes([len(name)]) + data)

log_seeds = {
    "plain": bytes([1, 2]) + b"app.log\0" + b"first record\n\0" + b"x" * 600 + b"\0" + b"last\n",
    "one-archive": bytes([0, 0]) + b"rot.log\0" + (b"y" * 900 + b"\0") * 3,
    "long-name": bytes([2, 5]) + b"n" * 199 + b"\0" + b"r\0" * 20,
    "too-long": bytes([2, 5]) + b"n" * 200 + b"\0" + b"r\0",
    "dotdot": bytes([1, 1]) + b"..\0rec\0",
    "control": bytes([1, 1]) + b"a\nb\0rec\0",
    # Past findings: a folder in the name made every rotation fail.
    "finding-subfolder": bytes([0, 2]) + b"sub/rot.log\0" + (b"z" * 1000 + b"\0") * 4,
    "finding-rooted": bytes([0, 2]) + b"/rot.log\0" + (b"z" * 1000 + b"\0") * 4,
}
for name, data in log_seeds.items():
    write("log_file", name, data)


def alias_op(op, inst, alias=None):
    out = bytes([op, inst])
    if alias is not None:
        out += bytes([len(alias)]) + alias
    return out


alias_seeds = {
    "set-find": alias_op(0, 1, b"abc") + alias_op(2, 0, b"abc") + alias_op(2, 0, b"abd"),
    "held": alias_op(0, 1, b"abc") + alias_op(0, 2, b"abc"),
    "delete-reset": alias_op(0, 1, b"a") + alias_op(1, 1) + alias_op(0, 2, b"a"),
    "one-bucket": b"".join(alias_op(0, k, b"k%d" % (k * 16)) for k in range(16)),
    "churn": b"".join(alias_op(k % 3, k % 16, b"q%d" % (k % 5)) for k in range(64)),
    "too-long": alias_op(0, 3, b"1234567"),
}
for name, data in alias_seeds.items():
    write("alias_table", name, data)
