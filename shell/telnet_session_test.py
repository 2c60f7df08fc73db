#!/usr/bin/env python3
"""The debug shell end to end: Debian's telnet client (driven by pexpect)
and raw sockets against shell_testhost on 127.0.0.1.

Usage: telnet_session_test.py HOST_PROGRAM PORT [CASE]
Every wait has a deadline; exits 0 when every case passes.
"""
import socket
import subprocess
import sys
import time

import pexpect

HOST, PORT = sys.argv[1], int(sys.argv[2])
ONLY = sys.argv[3] if len(sys.argv) > 3 else None
PROMPT = b"shell_testhost->"
FRAME = b"*" + b"=" * 63 + b"\n\r"
WELCOME = (b"\xbb\xb6\xd3\xad\xb5\xc7\xc2\xbc lyr telnet \xb7\xfe\xce\xf1\xc6\xf7!\n\r")
NEGOTIATION = [b"\xff\xfd\x01", b"\xff\xfd\x22", b"\xff\xfd\x21", b"\xff\xfb\x01", b"\xff\xfb\x03"]
WAIT = 10


def without_negotiation(data):
    for n in NEGOTIATION:
        data = data.replace(n, b"")
    return data


class Raw:
    """A plain TCP client that collects everything the shell sends."""

    def __init__(self, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", PORT))
        self.data = b""

    def until(self, needle, timeout=WAIT):
        end = time.time() + timeout
        while needle not in self.data:
            left = end - time.time()
            if left <= 0:
                raise AssertionError("no %r within %ss; got %r" % (needle, timeout, self.data[-400:]))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError("closed before %r; got %r" % (needle, self.data[-400:]))
            self.data += chunk
        return self.data

    def collect(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self.sock.settimeout(max(0.01, end - time.time()))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            self.data += chunk
        return self.data

    def take(self):
        data, self.data = self.data, b""
        return data

    def send(self, data):
        self.sock.sendall(data)

    def login(self):
        self.until(b"Username:")
        self.take()
        self.send(b"oper\r\n")
        self.until(b"Password:")
        self.send(b"s3cret\r\n")
        self.until(PROMPT)
        # Nothing typed at "Password:" is echoed, but the return is. The
        # greeting's negotiation goes through the log queue while its frame
        # is written at once, so on a slow machine its bytes may still be
        # arriving here.
        assert without_negotiation(self.data).split(b"Password:")[-1] == b"\r\n\r" + PROMPT, self.data
        self.take()

    def close(self):
        self.sock.close()


def telnet():
    child = pexpect.spawn("telnet", ["127.0.0.1", str(PORT)], timeout=WAIT)
    return child


def expect(child, pattern):
    child.expect_exact(pattern)
    return child.before


def case_greeting():
    """Negotiation bytes, frame and GB2312 welcome, then "Username:"."""
    c = Raw()
    data = c.until(b"Username:")
    positions = [data.find(n) for n in NEGOTIATION]
    assert -1 not in positions and positions == sorted(positions), data
    assert FRAME + WELCOME + FRAME in data, data
    c.close()


def case_telnet_session():
    """A whole session with the real telnet client."""
    t = telnet()
    expect(t, "Username:")
    # A failed login prints nothing and asks again after a pause.
    t.send("oper\r")
    expect(t, "Password:")
    t.send("wrong\r")
    started = time.time()
    expect(t, "Username:")
    assert time.time() - started >= 0.9, "no pause after a failed password"
    assert "wrong" not in t.before.decode("latin-1")
    t.send("oper\r")
    expect(t, "Password:")
    t.send("s3cret\r")
    expect(t, PROMPT.decode())
    # Backspace: the echo erases the character on the screen.
    t.send("abc\x08d\r")
    expect(t, "abc\x08 \x08d")
    expect(t, "function 'abd' doesn't exist!")
    expect(t, PROMPT.decode())
    # A host function with arguments, found in the main program.
    t.send("HostAdd(40, 2)\r")
    expect(t, "value=42")
    t.send("LyrInstShow 3\r")
    expect(t, "application: hostapp")
    expect(t, "Instance num in this application is : 4")
    expect(t, PROMPT.decode())
    # A command of the platform that returns nothing shows no value.
    t.send("LyrSetLogLevel(5, 255, 255)\r")
    expect(t, "LyrSetLogLevel(5, 255, 255)")
    assert "value=" not in expect(t, PROMPT.decode()).decode("latin-1")
    t.send('HostStrLen "a b c"\r')
    expect(t, "value=5")
    # libc is loaded in the process but is no module of the search.
    t.send('system "true"\r')
    expect(t, "function 'system' doesn't exist!")
    t.send("NoSuchFunction 1 2\r")
    expect(t, "function 'NoSuchFunction' doesn't exist!")
    t.send('HostStrLen "open\r')
    expect(t, "input error.")
    # The 101st character: the first 100 run (cut to 99), the 101st is lost.
    t.send("x" * 101)
    expect(t, "function '" + "x" * 99 + "' doesn't exist!")
    t.send("\r")
    expect(t, PROMPT.decode())
    t.send("bye\r")
    expect(t, "  bye......")
    t.expect(pexpect.EOF)
    # The next client starts at the login again.
    t2 = telnet()
    expect(t2, "Username:")
    t2.send("oper\r")
    expect(t2, "Password:")
    t2.send("s3cret\r")
    expect(t2, PROMPT.decode())
    t2.send("bye\r")
    t2.expect(pexpect.EOF)


def case_replaced_client_needs_login():
    """A new client's lines in the second after accept never run as commands,
    and the previous client's half-typed line is not carried over."""
    a = Raw()
    a.login()
    b = Raw()
    b.send(b"HostAdd(1, 1)\r\n")
    # Typed ahead of the first prompt, the line is taken as a user name; a
    # failed login's pause should it have been taken for a password.
    data = b.collect(3.0)
    assert b"value=2" not in data and b"Password:" in data, data
    a.collect(0.5)
    a.close()
    b.close()

    a = Raw()
    a.login()
    a.send(b"HostAd")  # half a line, left behind
    a.collect(0.3)
    c = Raw()
    c.login()  # would fail as "HostAdoper"
    c.send(b"d(2, 3)\r\n")
    c.until(PROMPT)
    assert b"function 'd' doesn't exist!" in c.data, c.data
    c.send(b"bye\r\n")
    c.collect(2.0)
    a.close()
    c.close()


def case_screen_switch():
    """^S stops the normal screen output but not the replies; ^R resumes it.
    (The telnet client keeps ^S and ^Q for its own flow control, so these
    bytes go on a plain connection.)"""
    c = Raw()
    c.login()
    c.send(b"\x13")
    c.until(b"Screen log disabled temporarily. Use ^R to resume it if necessary.\n\r\n\r")
    c.send(b'HostLog "hidden-text"\r\n')
    c.until(b"value=7")
    c.send(b"\x12")
    c.until(b"Screen log resumed again.\n\r")
    c.send(b'HostLog "shown-text"\r\n')
    c.until(b"host log: shown-text")
    assert b"hidden-text" not in c.data.replace(b'HostLog "hidden-text"', b""), c.data
    c.send(b"bye\r\n")
    c.collect(2.0)
    c.close()


def case_hostile_bytes():
    """Telnet commands in any order and long garbage do not upset the shell."""
    c = Raw()
    c.until(b"Username:")
    c.send(b"\xff\xf0\xff\xfa" + b"z" * 150 + b"\xff\xff\xff\xfb\x01\xff\xfd" + bytes(range(256)) * 2 + b"\r\n")
    c.send(b"\r\n")
    data = c.collect(3.0)
    assert b"value=" not in data and b"doesn't exist" not in data, data
    c.close()
    c = Raw()
    c.login()
    c.send(b"HostAdd(20, 22)\r\n")
    c.until(b"value=42")
    c.send(b"bye\r\n")
    c.collect(2.0)
    c.close()


def case_client_that_stops_reading():
    """A client that stops reading while the shell floods it with output is
    dropped; the next client is greeted and served."""
    a = Raw(rcvbuf=4096)
    a.login()
    a.send(b"HostFlood(50000)\r\n")
    time.sleep(1.0)  # the flood fills both sides' buffers; a never reads again
    b = Raw()
    b.until(b"Username:", timeout=20)
    b.take()
    b.send(b"oper\r\n")
    b.until(b"Password:")
    b.send(b"s3cret\r\n")
    b.until(PROMPT)
    b.send(b"HostAdd(2, 3)\r\n")
    b.until(b"value=5")
    b.send(b"bye\r\n")
    b.collect(2.0)
    a.close()
    b.close()


def case_typed_before_the_first_prompt():
    """A user name typed before the first prompt is kept: that prompt asks
    for the password, and the password typed next is never echoed."""
    c = Raw()
    start = time.time()
    time.sleep(0.3)
    c.send(b"oper\r\n")
    time.sleep(max(0.0, 1.5 - (time.time() - start)))
    c.send(b"s3cret\r\n")
    c.until(PROMPT)
    data = without_negotiation(c.data)
    assert b"s3cret" not in data, data
    assert b"Username:" not in data, data
    assert data.count(b"Password:") == 1, data
    c.send(b"HostAdd(2, 2)\r\n")
    c.until(b"value=4")
    c.send(b"bye\r\n")
    c.collect(2.0)
    c.close()


def case_ordinary_terminal():
    """What a Linux terminal or a script sends: DEL for backspace, lone LF
    line ends; help and ?; no value after a command that returns nothing."""
    c = Raw()
    c.until(b"Username:")
    c.take()
    c.send(b"oper\n")
    c.until(b"Password:")
    c.send(b"s3cret\n")
    c.until(PROMPT)
    c.take()
    c.send(b"lyrverX\x7f\n")
    data = c.until(PROMPT)
    assert b"Lyr version: " in data and b"doesn't exist" not in data, data
    assert b"value=" not in data, data
    c.take()
    for word in (b"help", b"?"):
        c.send(word + b"\n")
        data = c.until(b"\n\rbye:\n\r")
        c.until(PROMPT)
        assert b"LyrMemShow:" in data and b"doesn't exist" not in data, data
        c.take()
    c.send(b"IsLyrInitd\r\n")
    c.until(b"value=1")
    c.until(PROMPT)
    c.take()
    c.send(b"bye\n")
    c.collect(2.0)
    c.close()


CASES = [case_greeting, case_telnet_session, case_screen_switch, case_replaced_client_needs_login,
         case_hostile_bytes, case_client_that_stops_reading, case_typed_before_the_first_prompt,
         case_ordinary_terminal]


def main():
    host = subprocess.Popen([HOST, str(PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = host.stdout.readline()
        assert line.startswith(b"READY"), line
        for case in CASES:
            if ONLY and case.__name__ != ONLY:
                continue
            print("case", case.__name__, flush=True)
            case()
        out, _ = host.communicate(input=b"", timeout=20)
        assert b"QUIT DONE" in out, out
        assert host.returncode == 0, host.returncode
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    print("telnet session: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
