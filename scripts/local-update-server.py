#!/usr/bin/env python3
"""A local stand-in for the maker's web site, for trying the tool on a machine without internet.

Serves over HTTPS on 127.0.0.1 the information file /info2/Kestrano.info (announcing no newer
build and naming a news page) and, over plain HTTP, the news page itself. The certificate comes
from a small certificate authority made on first use in STATE_DIR; the tool trusts it through
KESTRANO_CA_CERTS, with every certificate check still on.

Usage: local-update-server.py STATE_DIR
Writes STATE_DIR/env (lines KESTRANO_HOST=... and KESTRANO_CA_CERTS=...) once it listens, then
serves until it is stopped.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading

BUILD = 1600  # the tool's own build: no newer build is announced


def make_certificates(state):
    ca_key, ca_crt = os.path.join(state, "ca.key"), os.path.join(state, "ca.pem")
    key, crt = os.path.join(state, "server.key"), os.path.join(state, "server.pem")
    if os.path.exists(crt):
        return ca_crt, crt, key
    run = lambda *args: subprocess.run(args, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "365",
        "-subj", "/CN=Kestrano local test CA", "-keyout", ca_key, "-out", ca_crt,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    csr = os.path.join(state, "server.csr")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", key, "-out", csr)
    ext = os.path.join(state, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
        "-CAcreateserial", "-days", "365", "-extfile", ext, "-out", crt)
    return ca_crt, crt, key


def handler(pages):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            page = pages.get(self.path.split("?")[0])
            if page is None:
                self.send_error(404)
                return
            content_type, body = page
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            sys.stderr.write("local server: " + (fmt % args) + "\n")

    return Handler


def main():
    state = sys.argv[1]
    os.makedirs(state, mode=0o700, exist_ok=True)
    ca_crt, crt, key = make_certificates(state)

    news = http.server.ThreadingHTTPServer(("127.0.0.1", 0), None)
    news_url = "http://127.0.0.1:%d/news.html" % news.server_address[1]
    news.RequestHandlerClass = handler({"/news.html": ("text/html; charset=utf-8", (
        "<!doctype html><html><head><meta charset='utf-8'><title>Neuigkeiten</title></head>"
        "<body style='font-family:sans-serif'><h1>Neuigkeiten</h1>"
        "<p>Diese Seite kommt vom lokalen Testserver.</p></body></html>").encode())})

    info = ("[Kestrano 1.0]\nBuild=%d\nVersion=1.6\nUpdateMsg=\nFileName=\nNewsUrl=%s\nUpPage=\n"
            % (BUILD, news_url)).encode()
    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                           handler({"/info2/Kestrano.info": ("text/plain", info)}))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    site.socket = context.wrap_socket(site.socket, server_side=True)

    with open(os.path.join(state, "env.tmp"), "w") as f:
        f.write("KESTRANO_HOST=127.0.0.1:%d\nKESTRANO_CA_CERTS=%s\n" % (site.server_address[1], ca_crt))
    os.replace(os.path.join(state, "env.tmp"), os.path.join(state, "env"))
    threading.Thread(target=news.serve_forever, daemon=True).start()
    site.serve_forever()


if __name__ == "__main__":
    main()
