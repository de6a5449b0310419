#!/usr/bin/env python3
# What a secure port offers, seen by Python's own TLS stack: TLS 1.2 is refused, TLS 1.3 without a
# client certificate is refused, and TLS 1.3 with any self-signed certificate, saying hello, gets the
# station's hello back. Usage: tls_versions.py PORT FOLDER (FOLDER holds c.pem and k.pem).
import socket
import ssl
import sys

port = int(sys.argv[1])
folder = sys.argv[2]


def attempt(label, version, with_cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = version
    ctx.maximum_version = version
    if with_cert:
        ctx.load_cert_chain(folder + "/c.pem", folder + "/k.pem")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with ctx.wrap_socket(raw) as tls:
                tls.sendall(bytes([1, 0, 0, 0, 3, 1]) + b"py")
                data = b""
                while len(data) < 5 or len(data) < 5 + int.from_bytes(data[1:5], "big"):
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                if len(data) >= 7 and data[0] == 1:
                    name = data[6:5 + int.from_bytes(data[1:5], "big")].decode()
                    print(f"{label}: {tls.version()} hello {name}")
                else:
                    print(f"{label}: recusado (sem hello)")
    except (ssl.SSLError, OSError) as e:
        print(f"{label}: recusado ({e})")


attempt("tls1.2", ssl.TLSVersion.TLSv1_2, True)
attempt("tls1.3 sem certificado", ssl.TLSVersion.TLSv1_3, False)
attempt("tls1.3 com certificado", ssl.TLSVersion.TLSv1_3, True)
