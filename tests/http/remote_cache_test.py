#!/usr/bin/env python3
"""The shared stream cache of pack and build, against nginx on loopback
(cache_server.py): a second machine takes every stream from the server, a
fault of the server costs one warning and never a byte of the output, the
credentials are never shown, a read-only cache uploads nothing, and https
works with a certificate given by --cache-ca.

Usage: remote_cache_test.py TARNWICK_PACK [unittest options]

`build` is tested beside `pack` when TARNWICK_TEST_WINDOWS_BUILD names a
Windows build folder (its launcher stub); otherwise `pack` alone.
"""
import json
import os
import random
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cache_server  # noqa: E402

PACK = ""
STUB = None
WARNING = "tarnwick-pack: warning: remote cache "
# Fast enough for the few MB of the folder; the cache keys carry it.
COMMON = ["--quality", "5"]


def windows_program(rest):
    """A Windows program as far as pack's main-program check reads it: the DOS
    header, the PE signature and a COFF header of an x86-64 executable image."""
    head = bytearray(0x40 + 24)
    head[0:2] = b"MZ"
    head[0x3C] = 0x40
    head[0x40:0x44] = b"PE\0\0"
    head[0x44:0x46] = b"\x64\x86"
    head[0x40 + 22] = 0x22
    return bytes(head) + rest


def make_app(folder):
    """A folder of a dozen files, three of them identical and one of 3 MB,
    more distinct ones than a pack uploads at a time. Returns the number of
    distinct contents: the streams a pack encodes."""
    rng = random.Random(7)
    text = "".join(f"line {i}: {rng.choice(['alpha', 'beta', 'gamma'])} {rng.random():.6f}\n"
                   for i in range(60000)).encode()
    files = {
        "tarnwick.exe": windows_program(rng.randbytes(5000)),
        "data/a.txt": b"alpha\n" * 1000,
        "data/copy/a.txt": b"alpha\n" * 1000,
        "data/again/a.txt": b"alpha\n" * 1000,
        "data/b.txt": b"beta\n" * 3000,
        "lib/big.bin": rng.randbytes(1_000_000) + text[:2_000_000],
    }
    for i in range(6):
        files[f"share/part{i}.txt"] = text[i * 20000:(i + 1) * 20000]
    for relative, content in files.items():
        path = folder / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return len(set(files.values()))


def brotli(data):
    return subprocess.run(["brotli", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def remote_lines(err):
    return [line for line in err.splitlines() if "warning: remote cache" in line]


class RemoteCache(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="tarnwick-remote-cache-"))
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        cls.app = cls.scratch / "app"
        cls.streams = make_app(cls.app)
        cls.forms = ["pack"] + (["build"] if STUB else [])
        cls.counter = 0
        cls.reference = {}
        for form in cls.forms:
            done, out = cls.run_tool(form, None)
            assert done.returncode == 0, done.stderr
            cls.reference[form] = out.read_bytes()
        # The entries a first machine stored, for the servers of the fault
        # cases to start with.
        server = cache_server.start(cls.fresh("filled"))
        try:
            done, _ = cls.run_tool("pack", cls.fresh("cache"), server.url)
            assert done.returncode == 0, done.stderr
            cls.filled = {name: (cache_server.store(server) / name).read_bytes()
                          for name in cache_server.entries(server)}
        finally:
            cache_server.stop(server)
        assert len(cls.filled) == cls.streams, cls.filled.keys()

    @classmethod
    def fresh(cls, name):
        cls.counter += 1
        return cls.scratch / f"{name}-{cls.counter}"

    @classmethod
    def run_tool(cls, form, cache, url=None, extra=(), env=None, depfile=None):
        """One run of `form` (pack or build) on the folder into a new output,
        with the local cache folder `cache` (None: --no-cache) and the cache
        URL `url`. Returns the finished process and the output's path."""
        out = cls.fresh("out") / ("app.exe" if form == "build" else "app.bin")
        out.parent.mkdir()
        args = [PACK, form, str(cls.app), "--main", "tarnwick.exe", "-o", str(out)] + COMMON
        if form == "build":
            args += ["--stub", str(STUB), "--folder", "RemoteCacheTest"]
        args += ["--no-cache"] if cache is None else ["--cache", str(cache)]
        if url:
            args += ["--cache-url", url]
        if depfile:
            args += ["--depfile", str(depfile)]
        args += list(extra)
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_CACHE")}
        environment["XDG_CACHE_HOME"] = str(cls.scratch / "cache-home")
        environment.update(env or {})
        done = subprocess.run(args, env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=240)
        return done, out

    def cache_command(self, cache, env, extra=()):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_CACHE")}
        environment.update(env)
        done = subprocess.run([PACK, "cache", "--cache", str(cache)] + list(extra), env=environment,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout + done.stderr

    def server(self, mode="plain", seed=None, **options):
        server = cache_server.start(self.fresh(mode), mode, **options)
        self.addCleanup(cache_server.stop, server)
        for name, data in (seed or {}).items():
            cache_server.replace_entry(server, name, data)
        return server

    def assert_clean_run(self, done, out, form):
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("warning", done.stderr)
        self.assertEqual(out.read_bytes(), self.reference[form], "output differs from a --no-cache run")

    def test_second_machine_takes_every_stream_from_the_server(self):
        n = self.streams
        for form in self.forms:
            with self.subTest(form=form):
                # Uploads still under way when the streams are all written.
                server = self.server("throttled")
                cache_a, cache_b, cache_c = self.fresh("a"), self.fresh("b"), self.fresh("c")
                done, out = self.run_tool(form, cache_a, server.url, ["--json"])
                self.assert_clean_run(done, out, form)
                summary = json.loads(done.stdout)
                self.assertEqual((summary["cached_streams"], summary["remote_cached_streams"],
                                  summary["uploaded_streams"]), (0, 0, n))
                # Every upload is done when the run ends, under the local key.
                local = sorted(p.name for p in cache_a.iterdir() if p.name.endswith(".br"))
                self.assertEqual(cache_server.entries(server), local)
                self.assertEqual(len(local), n)

                done, out = self.run_tool(form, cache_b, server.url, ["--json"])
                self.assert_clean_run(done, out, form)
                summary = json.loads(done.stdout)
                self.assertEqual((summary["cached_streams"], summary["remote_cached_streams"],
                                  summary["uploaded_streams"]), (0, n, 0))
                # What came from the server is kept locally.
                self.assertEqual(sorted(p.name for p in cache_b.iterdir() if p.name.endswith(".br")), local)

                # The URL from the environment; the text summary.
                done, out = self.run_tool(form, cache_c, None, env={"TARNWICK_CACHE_URL": server.url})
                self.assert_clean_run(done, out, form)
                self.assertIn(f"; 0 streams encoded, 0 from the cache, {n} from the remote cache, 0 uploaded",
                              done.stderr)
                shown = self.cache_command(cache_c, {"TARNWICK_CACHE_URL": server.url})
                self.assertIn(f"remote cache: {server.url}\n", shown)
                self.assertIn(f"last run with a remote cache: {server.url}: {n} streams from it, 0 uploaded\n", shown)
                self.assertIn(f"last run with a remote cache: {server.url}: 0 streams from it, {n} uploaded\n",
                              self.cache_command(cache_a, {"TARNWICK_CACHE_URL": server.url}))
                self.assertIn("remote cache: none", self.cache_command(cache_a, {}))

    def test_a_fault_of_the_server_costs_one_warning_and_no_byte(self):
        big = next(name for name, data in self.filled.items() if len(data) > 500_000)

        def filled(change):
            entries = dict(self.filled)
            entries[big] = change(entries[big])
            return lambda: self.server(seed=entries)

        # (case, the server, extra options, the streams still taken from it)
        cases = [
            ("no server", lambda: self.server("stopped"), [], 0),
            ("a server that never answers", lambda: self.server("slow"), ["--cache-timeout", "2s"], 0),
            ("every request answered 500", lambda: self.server("error"), ["-j", "1"], 0),
            ("401 without the token", lambda: self.server("token", token="t-" + secrets.token_hex(8)), [], 0),
            ("an entry holding another content's stream",
             filled(lambda _: brotli(b"another content\n" * 5000)), [], self.streams - 1),
            ("an entry replaced by garbage", filled(lambda data: random.Random(3).randbytes(len(data))), [],
             self.streams - 1),
            ("an entry cut short", filled(lambda data: data[:len(data) // 2]), [], self.streams - 1),
            ("an entry with bytes after its end", filled(lambda data: data + b"\0more"), [], self.streams - 1),
        ]
        for name, make_server, extra, taken in cases:
            with self.subTest(name):
                server = make_server()
                done, out = self.run_tool("pack", self.fresh("b"), server.url, ["--json"] + extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = remote_lines(done.stderr)
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith(WARNING + server.url), lines[0])
                self.assertEqual(out.read_bytes(), self.reference["pack"], "output differs from a --no-cache run")
                self.assertEqual(json.loads(done.stdout)["remote_cached_streams"], taken)
                if server.mode == "error":
                    # One answer of 500 and the remote is not asked again.
                    self.assertEqual(len(cache_server.requests(server, at_least=1)), 1, cache_server.requests(server))

    def test_credentials_are_sent_and_never_shown(self):
        n = self.streams
        token = "tok-" + secrets.token_hex(12)
        password = "pw-" + secrets.token_hex(12)
        user = "cacheuser"
        token_server = self.server("token", token=token)
        basic_server = self.server("basic", user=user, password=password)
        with_password = basic_server.url.replace("://", f"://{user}:{password}@")
        wrong_password = basic_server.url.replace("://", f"://{user}:wrong-{password}@")
        # (case, URL given, URL shown, environment, secret)
        cases = [
            ("token", token_server.url, token_server.url, {"TARNWICK_CACHE_TOKEN": token}, token),
            ("user and password", with_password, basic_server.url, {}, password),
        ]
        for name, url, shown_url, env, secret in cases:
            with self.subTest(name):
                shown = []
                done, _ = self.run_tool("pack", self.fresh("a"), url, ["--json"], env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout)["uploaded_streams"], n, done.stderr)
                shown += [done.stdout, done.stderr]
                cache_b = self.fresh("b")
                depfile = self.fresh("deps") / "app.d"
                depfile.parent.mkdir()
                done, out = self.run_tool("pack", cache_b, url, env=env, depfile=depfile)
                self.assert_clean_run(done, out, "pack")
                self.assertIn(f"{n} from the remote cache", done.stderr)
                shown += [done.stdout, done.stderr, depfile.read_text()]
                done, out = self.run_tool("pack", self.fresh("b"), url, ["--json"], env=env)
                self.assert_clean_run(done, out, "pack")
                self.assertEqual(json.loads(done.stdout)["remote_cached_streams"], n)
                shown += [done.stdout, done.stderr]
                for listing in (self.cache_command(cache_b, dict(env, TARNWICK_CACHE_URL=url)),
                                self.cache_command(cache_b, env, ["--cache-url", url])):
                    self.assertIn(f"remote cache: {shown_url}\n", listing)
                    self.assertIn(f"last run with a remote cache: {shown_url}: {n} streams from it", listing)
                    shown.append(listing)
                for text in shown:
                    self.assertNotIn(secret, text)
                    self.assertNotIn(f"{user}:", text)

        # Refused credentials: the warning names the URL without them.
        done, out = self.run_tool("pack", self.fresh("b"), wrong_password)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = remote_lines(done.stderr)
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith(WARNING + basic_server.url), lines[0])
        self.assertNotIn(password, done.stderr)
        self.assertNotIn(f"{user}:", done.stderr)
        self.assertEqual(out.read_bytes(), self.reference["pack"])

    def test_the_option_wins_over_the_environment_and_no_cache_turns_it_off(self):
        stopped = self.server("stopped")
        # (case, --cache-url given: the seeded server's URL, the environment
        # (None: the seeded server's URL), --no-cache, the streams taken)
        cases = [
            ("the option over the environment", True, {"TARNWICK_CACHE_URL": stopped.url}, False, self.streams),
            ("an empty TARNWICK_CACHE_URL is none", False, {"TARNWICK_CACHE_URL": ""}, False, 0),
            ("--no-cache turns it off", False, None, True, 0),
        ]
        for name, give_url, env, no_cache, taken in cases:
            with self.subTest(name):
                seeded = self.server(seed=self.filled)
                done, out = self.run_tool("pack", None if no_cache else self.fresh("b"),
                                          seeded.url if give_url else None, ["--json"],
                                          env={"TARNWICK_CACHE_URL": seeded.url} if env is None else env)
                self.assert_clean_run(done, out, "pack")
                self.assertEqual(json.loads(done.stdout)["remote_cached_streams"], taken)
                if not taken:
                    self.assertEqual(cache_server.requests(seeded), [])

    def test_a_read_only_cache_uploads_nothing(self):
        cases = [
            ("option", ["--cache-url-read-only"], {}),
            ("environment", [], {"TARNWICK_CACHE_URL_READ_ONLY": "1"}),
        ]
        for name, extra, env in cases:
            with self.subTest(name):
                empty = self.server()
                done, out = self.run_tool("pack", self.fresh("a"), empty.url, ["--json"] + extra, env=env)
                self.assert_clean_run(done, out, "pack")
                self.assertEqual(json.loads(done.stdout)["uploaded_streams"], 0)
                self.assertEqual([p for p in (empty.folder / "root").rglob("*") if p.is_file()], [])
                self.assertFalse(any('"PUT ' in line for line in cache_server.requests(empty)))

                filled = self.server(seed=self.filled)
                done, out = self.run_tool("pack", self.fresh("b"), filled.url, ["--json"] + extra, env=env)
                self.assert_clean_run(done, out, "pack")
                summary = json.loads(done.stdout)
                self.assertEqual((summary["remote_cached_streams"], summary["uploaded_streams"]),
                                 (self.streams, 0))
                self.assertFalse(any('"PUT ' in line for line in cache_server.requests(filled)))

    def test_https_with_the_certificate_given(self):
        cert, key = cache_server.make_certificate(self.fresh("certificate"))
        server = self.server(tls=(cert, key))
        self.assertTrue(server.url.startswith("https://"))
        done, out = self.run_tool("pack", self.fresh("a"), server.url, ["--json", "--cache-ca", str(cert)])
        self.assert_clean_run(done, out, "pack")
        self.assertEqual(json.loads(done.stdout)["uploaded_streams"], self.streams)
        done, out = self.run_tool("pack", self.fresh("b"), server.url, ["--json", "--cache-ca", str(cert)])
        self.assert_clean_run(done, out, "pack")
        self.assertEqual(json.loads(done.stdout)["remote_cached_streams"], self.streams)

        # Without it the server is not trusted.
        done, out = self.run_tool("pack", self.fresh("c"), server.url, ["--json"])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = remote_lines(done.stderr)
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith(WARNING + server.url), lines[0])
        self.assertEqual(json.loads(done.stdout)["remote_cached_streams"], 0)
        self.assertEqual(out.read_bytes(), self.reference["pack"])


def main():
    global PACK, STUB
    if len(sys.argv) < 2:
        sys.exit("usage: remote_cache_test.py TARNWICK_PACK [unittest options]")
    PACK = str(Path(sys.argv.pop(1)).resolve())
    windows_build = os.environ.get("TARNWICK_TEST_WINDOWS_BUILD")
    if windows_build:
        STUB = Path(windows_build) / "libs" / "portable" / "tarnwick-stub.exe"
        if not STUB.is_file():
            sys.exit(f"remote_cache_test: no launcher stub at {STUB}")
    else:
        print("remote_cache_test: build is not tested: set TARNWICK_TEST_WINDOWS_BUILD to a Windows build folder",
              file=sys.stderr)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
