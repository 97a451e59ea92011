#!/usr/bin/env python3
"""A shared stream cache server for tests and the benchmark: Debian's nginx
with WebDAV PUT, run as the current user on a free loopback port, with a
configuration, logs, temporary files and the stored entries all inside a
folder the caller gives. Standard library only, so that the host tests, the
Windows build's tests (the packer under Wine reaches the same loopback) and
scripts/bench can all use it.

Modes:
  plain    GET and PUT, no authentication
  throttled  as plain, but PUTs are answered at PUTS_PER_SECOND at most (the
           rest wait their turn), so that uploads are still under way when
           a client ends its work
  token    every request without "Authorization: Bearer TOKEN" gets 401
  basic    every request without basic authentication USER:PASSWORD gets 401
  error    every request gets 500
  slow     accepts connections and never answers (a Python process)
  stopped  a port that nothing listens on

As a library: start(folder, mode, ...) gives a Server record; stop(server)
ends its process by its pid and waits for it. store(server) is the folder
that holds the entry URL/KEY as the file KEY; replace_entry() writes one.

As a command, for shell tests:
  cache_server.py start DIR MODE [--token T] [--user U --password P]
                                 [--tls CERT KEY]
      prints "URL PID" (PID 0 for stopped) and leaves the server running
  cache_server.py stop DIR
  cache_server.py certificate DIR   writes DIR/cert.pem and DIR/key.pem

A start that fails raises ServerError (the command: exit status 1) with the
server's error log; nothing is left running then.
"""
import argparse
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

NGINX = "/usr/sbin/nginx"
MODES = ("plain", "throttled", "token", "basic", "error", "slow", "stopped")
PUTS_PER_SECOND = 8
# Entries live below a path, so that the client's joining of URL and key is
# exercised, not only a bare host.
URL_PATH = "/cache"
START_TIMEOUT = 10.0


class ServerError(Exception):
    pass


@dataclass
class Server:
    folder: Path
    mode: str
    url: str  # without credentials
    port: int
    pid: int  # 0 for stopped
    process: object = None  # the Popen handle when this process started it


def free_port():
    """A loopback port nothing listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def store(server):
    return server.folder / "root" / URL_PATH.lstrip("/")


def entries(server):
    """The names of the files stored on the server, sorted."""
    folder = store(server)
    return sorted(p.name for p in folder.iterdir() if p.is_file()) if folder.is_dir() else []


def replace_entry(server, key, data):
    """Stores `data` as the entry `key`, replacing what is there, in one rename."""
    folder = store(server)
    folder.mkdir(parents=True, exist_ok=True)
    part = folder / f".{key}.part"
    part.write_bytes(data)
    os.replace(part, folder / key)


def requests(server, at_least=0):
    """The access log's lines: one per request the server answered. nginx
    logs a request just after its answer, so a caller that knows of
    `at_least` answers waits up to 5 s for their lines."""
    log = server.folder / "access.log"
    deadline = time.monotonic() + 5
    while True:
        lines = log.read_text().splitlines() if log.exists() else []
        if len(lines) >= at_least or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


def make_certificate(folder):
    """A throwaway self-signed certificate for 127.0.0.1 and localhost:
    (cert.pem, key.pem) in `folder`."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def nginx_config(folder, port, mode, token, user, password, tls):
    folder = folder.resolve()
    for path in [folder] + [Path(p) for p in tls or ()]:
        if any(c in str(path) for c in '"\\$;{} \t\n'):
            raise ServerError(f"{path}: a path of nginx's configuration may not hold spaces, quotes, $, ; or braces")
    if mode == "token":
        guard = f'if ($http_authorization != "Bearer {token}") {{ return 401; }}'
    elif mode == "basic":
        credentials = base64.b64encode(f"{user}:{password}".encode()).decode()
        guard = f'if ($http_authorization != "Basic {credentials}") {{ return 401; }}'
    else:
        guard = ""
    location = "return 500;" if mode == "error" else f"""{guard}
            dav_methods PUT;
            create_full_put_path on;
            dav_access user:rw;
            client_max_body_size 0;"""
    if mode == "throttled":
        # A request whose key is empty is not counted: only PUTs are.
        throttle = f"""map $request_method $put_client {{ PUT $binary_remote_addr; default ""; }}
    limit_req_zone $put_client zone=puts:1m rate={PUTS_PER_SECOND}r/s;"""
        location = "limit_req zone=puts burst=10000;\n            " + location
    else:
        throttle = ""
    listen = f"127.0.0.1:{port}" + (" ssl" if tls else "")
    certificates = f"ssl_certificate {Path(tls[0]).resolve()};\n        ssl_certificate_key {Path(tls[1]).resolve()};" \
        if tls else ""
    # Run as root, nginx would hand its workers to nobody, who cannot write
    # into the caller's folder.
    user_line = "user root;" if os.geteuid() == 0 else ""
    return f"""{user_line}
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log info;
worker_processes 1;
events {{ worker_connections 256; }}
http {{
    access_log {folder}/access.log;
    client_body_temp_path {folder}/temp/body;
    proxy_temp_path {folder}/temp/proxy;
    fastcgi_temp_path {folder}/temp/fastcgi;
    uwsgi_temp_path {folder}/temp/uwsgi;
    scgi_temp_path {folder}/temp/scgi;
    default_type application/octet-stream;
    {throttle}
    server {{
        listen {listen};
        {certificates}
        root {folder}/root;
        location / {{
            {location}
        }}
    }}
}}
"""


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until_listening(process, port, log):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            text = log.read_text(errors="replace") if log.exists() else ""
            raise ServerError(f"the server ended at its start (status {process.returncode}):\n{text}")
        if answers(port):
            return
        time.sleep(0.02)
    end(process.pid, process)
    raise ServerError(f"nothing answered on port {port} within {START_TIMEOUT:.0f} s")


def start(folder, mode="plain", token=None, user=None, password=None, tls=None):
    """Starts a server of `mode` with its files in `folder` (made if missing;
    the entries in it are kept, so a server can be started again on them).
    `tls` is (cert, key) for https."""
    if mode not in MODES:
        raise ServerError(f"unknown mode {mode!r}: one of {', '.join(MODES)}")
    if mode == "token" and not token:
        raise ServerError("the token mode needs a token")
    if mode == "basic" and not (user and password):
        raise ServerError("the basic mode needs a user and a password")
    for secret in (token, user, password):
        if secret and not all(c.isascii() and (c.isalnum() or c in "-_.") for c in secret):
            raise ServerError("a token, user or password may hold only ASCII letters, digits, '-', '_' and '.'")
    folder = Path(folder).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    scheme = "https" if tls else "http"
    for attempt in range(5):
        port = free_port()
        url = f"{scheme}://127.0.0.1:{port}{URL_PATH}"
        if mode == "stopped":
            return Server(folder, mode, url, port, 0)
        log = folder / ("slow.log" if mode == "slow" else "error.log")
        log.unlink(missing_ok=True)
        if mode == "slow":
            args = [sys.executable, str(Path(__file__).resolve()), "_slow", str(port), str(folder)]
        else:
            for sub in ("root", "temp"):
                (folder / sub).mkdir(exist_ok=True)
            (folder / "nginx.conf").write_text(nginx_config(folder, port, mode, token, user, password, tls))
            args = [NGINX, "-p", str(folder), "-c", str(folder / "nginx.conf"), "-e", str(folder / "error.log")]
        with open(folder / "server.out", "w") as out:
            # A session of its own: the server outlives a command-line start,
            # and a terminal's Ctrl-C does not reach it.
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        try:
            wait_until_listening(process, port, log if mode != "slow" else folder / "server.out")
        except ServerError as failure:
            if "Address already in use" in str(failure) and attempt < 4:
                continue
            raise
        server = Server(folder, mode, url, port, process.pid, process)
        (folder / "server.json").write_text(json.dumps({"mode": mode, "url": url, "port": port, "pid": process.pid}))
        return server
    raise ServerError("no free port found")


def gone(pid):
    """True when `pid` has ended (a zombie that nobody reaps counts as ended)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return True
    return state in ("Z", "X")


def end(pid, process=None):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if process is not None:
        try:
            process.wait(timeout=10)
            return
        except subprocess.TimeoutExpired:
            os.kill(pid, signal.SIGKILL)
            process.wait()
            return
    deadline = time.monotonic() + 10
    while not gone(pid):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            deadline = time.monotonic() + 10
        time.sleep(0.02)


def ours(pid, folder):
    """Whether `pid` is still the server started on `folder`, not a process
    that took its number since (nginx rewrites its command line, but keeps
    its arguments in it)."""
    try:
        command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
    except FileNotFoundError:
        return False
    return str(Path(folder).resolve()).encode() in command


def stop(server):
    if server.pid:
        end(server.pid, server.process)
    (server.folder / "server.json").unlink(missing_ok=True)


def stop_folder(folder):
    """Stops the server a command-line start left running in `folder`."""
    record = Path(folder) / "server.json"
    if not record.exists():
        return
    fields = json.loads(record.read_text())
    if fields["pid"] and ours(fields["pid"], folder):
        end(fields["pid"])
    record.unlink()


def serve_slow(port):
    """Accepts every connection and answers none: each is held open until
    the client gives up."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def main():
    parser = argparse.ArgumentParser(description="A stream cache server (nginx WebDAV) for tests.")
    commands = parser.add_subparsers(dest="command", required=True)
    begin = commands.add_parser("start", help="start a server; prints its URL and pid")
    begin.add_argument("folder")
    begin.add_argument("mode", choices=MODES)
    begin.add_argument("--token")
    begin.add_argument("--user")
    begin.add_argument("--password")
    begin.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    commands.add_parser("stop", help="stop the server started in DIR").add_argument("folder")
    commands.add_parser("certificate", help="write DIR/cert.pem and DIR/key.pem").add_argument("folder")
    slow = commands.add_parser("_slow")
    slow.add_argument("port", type=int)
    slow.add_argument("folder", help="only named, so that stop knows its server")
    options = parser.parse_args()
    try:
        if options.command == "start":
            server = start(options.folder, options.mode, options.token, options.user, options.password, options.tls)
            print(server.url, server.pid)
        elif options.command == "stop":
            stop_folder(options.folder)
        elif options.command == "certificate":
            print(*make_certificate(options.folder))
        else:
            serve_slow(options.port)
    except (ServerError, subprocess.CalledProcessError) as failure:
        sys.exit(f"cache_server: {failure}")


if __name__ == "__main__":
    main()
