#!/usr/bin/env python3
"""A tiny local webhook receiver for the demo.

Listens on 127.0.0.1 (port from the first argument, 0 picks a free one), answers every POST
with 200 and prints the request (path, headers, body) to standard output, one block per
request. The chosen port is written to the file named by the second argument, if given.
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        lines = [f"receiver: POST {self.path}"]
        lines += [f"receiver:   {k}: {v}" for k, v in self.headers.items()]
        lines.append("receiver:   body: " + body.decode("utf-8", "replace"))
        print("\n".join(lines), flush=True)

    def log_message(self, fmt, *args):  # the request is printed above
        pass


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            f.write(str(server.server_address[1]))
    print(f"receiver: listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
