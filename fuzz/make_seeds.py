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


# Telnet input: a flags byte (bit 0 the password prompt), then the client's bytes.
IAC = 255
telnet_seeds = {
    "login-and-call": b"\0" + b"admin\r\0secret\r\0lyrver\r\n",
    "password-prompt": b"\1" + b"hidden words\r",
    "arguments": b"\0" + b'fn 1, -2, "two words", \'c\', 0x10, word(3)\r',
    "quotes-unbalanced": b"\0" + b'fn "open\rfn \'ab\'\r',
    "backspace": b"\0" + b"lyrhx\belp\r\b\b\bx\r",
    "long-line": b"\0" + b"a" * 130 + b"\r",
    "ten-and-more-arguments": b"\0" + b"f " + b" ".join(b"%d" % k for k in range(14)) + b"\r",
    "negotiation": b"\6" + bytes([IAC, 251, 1, IAC, 253, 3, IAC, 250, 24, 0, ord("x"), IAC, 240]) + b"ls\r",
    "controls": b"\0" + bytes([19, 18, 27, 28, 29, 30, 10, 0]) + b"x\r",
    "malformed-commands": b"\0" + bytes([IAC, 240, IAC, IAC, IAC, 7, IAC, 250, IAC, 251, 1]) + b"k\r",
    "long-subnegotiation": b"\0" + bytes([IAC, 250]) + b"s" * 120 + b"\r",
}
for name, data in telnet_seeds.items():
    write("telnet_input", name, data)


def dump_record(srcnode=0, dstnode=0, dstid=0, srcid=0, type_=0, event=0, length=0, aliaslen=0, flags=0,
                buflen=6000, body=b""):
    return struct.pack("<IIIIHHHBBH", srcnode, dstnode, dstid, srcid, type_, event, length, aliaslen, flags,
                       buflen + 2) + body


dump_seeds = {
    "no-content": dump_record(dstid=app(5, 9), srcid=app(7, 1), event=7000),
    "short-content": dump_record(dstnode=2, dstid=app(5, 9), event=288, length=2, body=b"AB"),
    "row-and-a-byte": dump_record(event=301, length=17, body=bytes(range(17))),
    "alias": dump_record(dstid=app(9, 0xFFFB), length=3, aliaslen=4, body=b"xyzname"),
    "long-dump": dump_record(length=1500, flags=4, body=bytes(k % 256 for k in range(1500))),
    "null-content": dump_record(length=5, flags=1, body=b"hello"),
    "null-alias": dump_record(aliaslen=3, flags=2, body=b"abc"),
    "small-buffer": dump_record(length=40, buflen=7, body=b"z" * 40),
    "one-byte-buffer": dump_record(length=4, buflen=1, body=b"abcd"),
    "zero-buffer": dump_record(buflen=0),
    "too-long-buffer": dump_record(buflen=6001),
    "largest-ids": dump_record(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 200),
}
for name, data in dump_seeds.items():
    write("msg_dump", name, data)


# SOCKS5: the methods offered (bit 0 none, bit 1 user and password, bit 2
# 0x80), the user name and password lengths, then the proxy's replies.
def relay(ip=b"\x7f\x00\x00\x01", port=1080):
    return b"\x05\x00\x00\x01" + ip + struct.pack(">H", port)


socks_seeds = {
    "no-auth": bytes([1, 0, 0]) + b"\x05\x00" + relay(),
    "password": bytes([2, 4, 6]) + b"\x05\x02\x01\x00" + relay(b"\x0a\x01\x02\x03", 40000),
    "password-refused": bytes([2, 4, 6]) + b"\x05\x02\x01\x01",
    "denied": bytes([3, 1, 1]) + b"\x05\xff",
    "wrong-version": bytes([1, 0, 0]) + b"\x04\x00" + relay(),
    "unoffered-password": bytes([1, 3, 3]) + b"\x05\x02\x01\x00" + relay(),
    "too-long-credential": bytes([2, 65, 1]) + b"\x05\x02\x01\x00",
    "unoffered-too-long": bytes([1, 65, 1]) + b"\x05\x02\x01\x00",
    "association-failed": bytes([1, 0, 0]) + b"\x05\x00\x05\x01\x00\x01" + b"\0" * 6,
    "domain-address": bytes([1, 0, 0]) + b"\x05\x00\x05\x00\x00\x03\x09localhost\x04\x38",
    "short-reply": bytes([1, 0, 0]) + b"\x05\x00\x05\x00\x00",
    "trailing-bytes": bytes([5, 0, 0]) + b"\x05\x00" + relay() + b"extra",
    "empty": bytes([1, 0, 0]),
}
for name, data in socks_seeds.items():
    write("socks5_reply", name, data)


# Agent configurations: a selector (0 message, 1 log, 2 timer, 3 kind),
# then the content (four unread bytes, then the block).
def msg_config(aliaslen=0, alias=b"", bursts=10, lens=(16, 64, 32)):
    b = bytearray(64)
    struct.pack_into(">I", b, 0, app(9, 1))
    b[4] = aliaslen
    b[5:5 + len(alias)] = alias
    struct.pack_into(">I", b, 40, bursts)
    struct.pack_into(">HH", b, 48, lens[0], lens[1])
    struct.pack_into(">H", b, 60, lens[2])
    return b"\0" * 4 + bytes(b)


def timer_config(count, mode, interval, date=(2026, 12, 22, 11, 30, 0)):
    return b"\0" * 4 + struct.pack(">IBxxxI6H", count, mode, interval, *date)


def log_config(count, pad=2024):
    b = bytearray(pad)
    b[0], b[1] = 0, 3
    struct.pack_into(">I", b, 4, 64)
    struct.pack_into(">I", b, 12, count)
    return b"\0" * 4 + bytes(b)


agent_seeds = {
    "msg": b"\0" + msg_config(),
    "msg-alias": b"\0" + msg_config(20, b"a" * 20),
    "msg-alias-too-long": b"\0" + msg_config(21, b"a" * 20),
    "msg-huge": b"\0" + msg_config(0, b"", 0xFFFFFFFF, (0xFFFF, 0xFFFF, 0xFFFF)),
    "msg-short": b"\0" + msg_config()[:67],
    "log": b"\1" + log_config(100),
    "log-fields-only": b"\1" + log_config(0xFFFFFFFF, 24),
    "log-too-short": b"\1" + log_config(5, 23),
    "log-empty": b"\1",
    "timer-date": b"\2" + timer_config(3, 0, 1000),
    "timer-mode2": b"\2" + timer_config(0xFFFFFFFF, 2, 0xFFFFFFFF),
    "timer-too-short": b"\2" + timer_config(1, 1, 10)[:27],
    "kind": b"\3" + struct.pack(">I", 8),
    "kind-short": b"\3\0\0",
}
for name, data in agent_seeds.items():
    write("agent_config", name, data)

# secure_accept: what a peer without the key may send first.
def client_hello():
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        ctx.wrap_bio(incoming, outgoing).do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


for name, data in [
    ("client-hello", client_hello()),
    ("plain-frame", bytes(39)),
    ("record-header", b"\x16\x03\x01\x00\x05hello"),
]:
    write("secure_accept", name, data)
