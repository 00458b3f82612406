"""An https release server for the updater's tests: serves the files of --root over TLS on a free loopback port.

The port is written to --port-file once the server listens. Besides plain files it answers:
  /stall/...            accepts the request and never answers (a time-out)
  /stall-body/NAME      sends the headers and half of NAME, then nothing more
  /nolength/NAME        sends NAME without a Content-Length (the body ends when the connection closes)
  /to-http/NAME         redirects to http://127.0.0.1:PORT/NAME (an https client must refuse to follow)
  /to-https/NAME        redirects to /NAME on this server
  /endless/NAME         sends bytes without a Content-Length and never ends (until the client goes)
  /trickle/NAME         sends NAME one byte every 20 ms
Runs until it is killed.
"""
import argparse, http.server, os, ssl, time


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def file_bytes(self, name):
        with open(os.path.join(self.server.root, os.path.basename(name)), "rb") as f:
            return f.read()

    def do_GET(self):
        path = self.path
        if path.startswith("/stall/"):
            time.sleep(60)
            return
        if path.startswith("/stall-body/"):
            data = self.file_bytes(path[len("/stall-body/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            time.sleep(60)
            return
        if path.startswith("/nolength/"):
            data = self.file_bytes(path[len("/nolength/"):])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        if path.startswith("/endless/"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = os.urandom(1 << 16)
            try:
                while True:
                    self.wfile.write(block)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            self.close_connection = True
            return
        if path.startswith("/trickle/"):
            data = self.file_bytes(path[len("/trickle/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.02)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            self.close_connection = True
            return
        for prefix, scheme in (("/to-http/", "http"), ("/to-https/", "https")):
            if path.startswith(prefix):
                self.send_response(302)
                self.send_header("Location", "%s://127.0.0.1:%d/%s" % (scheme, self.server.server_port, path[len(prefix):]))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        super().do_GET()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()

    handler = lambda *a, **kw: Handler(*a, directory=args.root, **kw)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.root = args.root
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_port))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
