#!/usr/bin/env python3
"""A stand-in for the maker's version server, for the window tests: serves on
127.0.0.1:PORT, answers every GET with the body "9.9.9" and appends one line
"path|user agent" per request to LOG.

    version_server.py PORT LOG
"""
import http.server
import sys

log = sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, 'a') as f:
            f.write('%s|%s\n' % (self.path, self.headers.get('User-Agent')))
        body = b'9.9.9'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
