#!/usr/bin/env python3
# A secure station played with Python's own TLS stack, frame by frame, against the installed kvt.
#
#   secure_peer.py send HOST PORT CERTDIR NAME ARCHIVE
#       delivers ARCHIVE to the secure port at HOST:PORT; prints the receiver's hello, and
#       "verdict 0 TEXT" (delivered) or "verdict 1 TEXT"; exit 0 only when delivered.
#   secure_peer.py receive HOST PORT CERTDIR NAME SENDERPEM OUTFILE
#       takes one delivery on HOST:PORT from the station whose certificate is in SENDERPEM, stores
#       the archive in OUTFILE and answers "Download encerrado!"; prints the sender's hello.
#
#   secure_peer.py stall-send HOST PORT CERTDIR NAME SIZE
#       offers SIZE bytes, sends the first 64 KiB, then sends nothing more; prints "stalled" then how
#       the connection ended ("ended: ...").
#   secure_peer.py stall-receive HOST PORT CERTDIR NAME SENDERPEM
#       takes the offer and one data frame, then reads nothing more; prints "stalled" then how the
#       connection ended.
#   secure_peer.py packed-send HOST PORT CERTDIR NAME PACKED SIZE MOST
#       speaks the third version: offers a streamed archive of at most MOST bytes, sends the zstd
#       stream in the file PACKED in packed frames and then says the archive had SIZE bytes; prints
#       as send does.
#
# CERTDIR holds c.pem and k.pem, this peer's self-signed certificate and key.
import os
import socket
import ssl
import sys
import time

HELLO, OFFER, DATA, PROGRESS, VERDICT, STREAMED, END, PACKED = 1, 2, 3, 4, 5, 6, 7, 8
TIMEOUT = 30


def frame(kind, payload):
    return bytes([kind]) + len(payload).to_bytes(4, "big") + payload


class Frames:
    def __init__(self, tls):
        self.tls = tls
        self.buffer = b""

    def next(self):
        while True:
            if len(self.buffer) >= 5:
                length = int.from_bytes(self.buffer[1:5], "big")
                if len(self.buffer) >= 5 + length:
                    kind, payload = self.buffer[0], self.buffer[5:5 + length]
                    self.buffer = self.buffer[5 + length:]
                    return kind, payload
            chunk = self.tls.recv(65536)
            if not chunk:
                return None, b""
            self.buffer += chunk


def client_context(certdir):
    # The receiver's key is not checked: these scripts play stations that trust whoever answers.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(certdir + "/c.pem", certdir + "/k.pem")
    return ctx


def await_verdict(frames):
    # Progress reports are passed over; the verdict is printed and decides the exit status.
    while True:
        kind, payload = frames.next()
        if kind == PROGRESS:
            continue
        if kind == VERDICT:
            print(f"verdict {payload[0]} {payload[1:].decode(errors='replace')}")
            return 0 if payload[0] == 0 else 1
        print(f"unexpected {kind}")
        return 1


def send(host, port, certdir, name, archive):
    ctx = client_context(certdir)
    data = open(archive, "rb").read()
    with socket.create_connection((host, port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw) as tls:
            frames = Frames(tls)
            tls.sendall(frame(HELLO, bytes([1]) + name.encode()))
            kind, payload = frames.next()
            if kind == VERDICT:
                print(f"verdict {payload[0]} {payload[1:].decode(errors='replace')}")
                return 1
            if kind != HELLO:
                print(f"no hello: {kind}")
                return 1
            print(f"hello {payload[1:].decode()}")
            tls.sendall(frame(OFFER, len(data).to_bytes(8, "big")))
            for at in range(0, len(data), 65536):
                tls.sendall(frame(DATA, data[at:at + 65536]))
            return await_verdict(frames)


def receive(host, port, certdir, name, senderpem, outfile):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(certdir + "/c.pem", certdir + "/k.pem")
    # The sender must show a certificate: its own, self-signed, is the only one taken here.
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(senderpem)
    with socket.create_server((host, port)) as server:
        server.settimeout(TIMEOUT)
        print("listening", flush=True)
        raw, _ = server.accept()
        raw.settimeout(TIMEOUT)
        with ctx.wrap_socket(raw, server_side=True) as tls:
            frames = Frames(tls)
            kind, payload = frames.next()
            if kind != HELLO:
                print(f"no hello: {kind}")
                return 1
            print(f"hello {payload[1:].decode()}")
            tls.sendall(frame(HELLO, bytes([1]) + name.encode()))
            kind, payload = frames.next()
            if kind != OFFER:
                print(f"no offer: {kind}")
                return 1
            left = int.from_bytes(payload, "big")
            tls.sendall(frame(PROGRESS, left.to_bytes(8, "big")))
            with open(outfile, "wb") as out:
                while left > 0:
                    kind, payload = frames.next()
                    if kind != DATA:
                        print(f"no data: {kind}")
                        return 1
                    out.write(payload)
                    left -= len(payload)
            tls.sendall(frame(PROGRESS, (0).to_bytes(8, "big")))
            tls.sendall(frame(VERDICT, bytes([0]) + b"Download encerrado!"))
            try:
                tls.unwrap()
            except (ssl.SSLError, OSError):
                pass
            print("stored")
            return 0


def packed_send(host, port, certdir, name, packed, size, most):
    ctx = client_context(certdir)
    data = open(packed, "rb").read()
    with socket.create_connection((host, port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw) as tls:
            frames = Frames(tls)
            tls.sendall(frame(HELLO, bytes([3]) + name.encode()))
            kind, payload = frames.next()
            if kind != HELLO or payload[0] != 3:
                print(f"no hello of version 3: {kind} {payload[:1]}")
                return 1
            print(f"hello {payload[1:].decode()}")
            tls.sendall(frame(STREAMED, most.to_bytes(8, "big")))
            try:
                for at in range(0, len(data), 65536):
                    tls.sendall(frame(PACKED, data[at:at + 65536]))
                tls.sendall(frame(END, size.to_bytes(8, "big")))
            except (ssl.SSLError, OSError):
                pass  # a receiver that refused has its verdict waiting
            return await_verdict(frames)


def wait_end(tls):
    # Whatever comes now is read and dropped until the other side ends the connection.
    try:
        while tls.recv(65536):
            pass
        return "closed"
    except ConnectionResetError:
        return "reset"
    except (ssl.SSLError, OSError) as e:
        return f"error {e}"


def stall_send(host, port, certdir, name, size):
    ctx = client_context(certdir)
    with socket.create_connection((host, port), timeout=TIMEOUT) as raw:
        raw.settimeout(120)
        with ctx.wrap_socket(raw) as tls:
            frames = Frames(tls)
            tls.sendall(frame(HELLO, bytes([1]) + name.encode()))
            kind, _ = frames.next()
            if kind != HELLO:
                print(f"no hello: {kind}")
                return 1
            tls.sendall(frame(OFFER, size.to_bytes(8, "big")))
            tls.sendall(frame(DATA, bytes(65536)))
            print("stalled", flush=True)
            print("ended:", wait_end(tls), flush=True)
            return 0


def stall_receive(host, port, certdir, name, senderpem):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certdir + "/c.pem", certdir + "/k.pem")
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(senderpem)
    with socket.create_server((host, port)) as server:
        server.settimeout(TIMEOUT)
        raw, _ = server.accept()
        raw.settimeout(120)
        with ctx.wrap_socket(raw, server_side=True) as tls:
            frames = Frames(tls)
            frames.next()
            tls.sendall(frame(HELLO, bytes([1]) + name.encode()))
            kind, _ = frames.next()
            if kind != OFFER:
                print(f"no offer: {kind}")
                return 1
            frames.next()
            # Nothing more is read: the sender's bytes pile up until TCP stops it. How the
            # connection stands is asked of the kernel, so the stream stays stalled.
            print("stalled", flush=True)
            probe = socket.socket(fileno=os.dup(tls.fileno()))
            deadline = time.time() + 120
            while time.time() < deadline:
                state = probe.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                if state == 7:  # TCP_CLOSE: reset
                    print("ended: reset", flush=True)
                    return 0
                if state == 8:  # TCP_CLOSE_WAIT: the other side closed in order
                    print("ended: closed", flush=True)
                    return 0
                time.sleep(0.05)
            print("ended: never", flush=True)
            return 1


if __name__ == "__main__":
    try:
        if sys.argv[1] == "send":
            sys.exit(send(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]))
        if sys.argv[1] == "packed-send":
            sys.exit(packed_send(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6],
                                 int(sys.argv[7]), int(sys.argv[8])))
        if sys.argv[1] == "stall-send":
            sys.exit(stall_send(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])))
        if sys.argv[1] == "stall-receive":
            sys.exit(stall_receive(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]))
        sys.exit(receive(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7]))
    except (ssl.SSLError, OSError) as e:
        print(f"failed: {e}")
        sys.exit(1)
