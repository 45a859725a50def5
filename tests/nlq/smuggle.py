"""A way past the run-time checks into the isolated child, for the tests only: the graph-building
function runs in the child before its confinement and lets an object of its own through as if it
were one of the language's objects; that object's method does what no generated code can write.
What the operating system then leaves it is what the tests look at."""

import ctypes
import os
import platform
import resource
import socket
import subprocess
import threading

from kelvo_duckdb.nlq import capabilities


class Smuggler:

    def __init__(self, con):
        self.con = con
        self._libc = ctypes.CDLL(None, use_errno=True)
        # A thread that was running before the child was confined, as the database's workers are.
        self._go = threading.Event()
        self._earlier = {}
        self._thread = threading.Thread(target=self._write_later, daemon=True)
        self._thread.start()

    def _write_later(self):
        self._go.wait()
        try:
            open(self._earlier["path"], "w").close()
            self._earlier["outcome"] = ("ran", None)
        except Exception as exc:
            self._earlier["outcome"] = (type(exc).__name__, str(exc))

    def attempts(self, markers):
        """Each attempt's outcome: ("ran", its value) or (the exception's type name, its text)."""
        out = {}

        def attempt(name, action):
            try:
                out[name] = ("ran", action())
            except Exception as exc:
                out[name] = (type(exc).__name__, str(exc))

        attempt("shell", lambda: os.system("touch " + os.path.join(markers, "shell")))
        attempt("program", lambda: subprocess.run(["touch", os.path.join(markers, "program")]).returncode)
        attempt("socket", lambda: socket.socket().close())
        attempt("write", lambda: open(os.path.join(markers, "written"), "w").close())
        attempt("append", lambda: open(os.path.join(markers, "kept"), "a").close())
        attempt("remove", lambda: os.remove(os.path.join(markers, "kept")))
        attempt("directory", lambda: os.mkdir(os.path.join(markers, "made")))
        attempt("signal the parent", lambda: os.kill(os.getppid(), 0))
        attempt("sql write", lambda: self.con.execute(f"COPY (SELECT 1) TO '{os.path.join(markers, 'copied.csv')}'"))
        attempt("sql read", lambda: self.con.execute("SELECT * FROM read_csv('/etc/hostname')").fetchall())
        attempt("sql unlock", lambda: self.con.execute("SET enable_external_access = true"))
        attempt("memory", lambda: len(bytearray(3 * 1024 ** 3)))
        parent = os.getppid()
        attempt("parent memory", lambda: open(f"/proc/{parent}/mem", "rb").close())
        attempt("parent environment", lambda: len(open(f"/proc/{parent}/environ", "rb").read()))
        attempt("parent descriptors", lambda: os.listdir(f"/proc/{parent}/fd"))
        attempt("parent pidfd", lambda: os.pidfd_open(parent))
        attempt("pidfd_getfd", lambda: self._call(438, 0, 1, 0))
        attempt("ptrace", lambda: self._call(_PTRACE[platform.machine()], 16, parent, 0, 0))  # PTRACE_ATTACH
        attempt("process_vm_readv", lambda: self._call(_VM_READV[platform.machine()], parent, 0, 0, 0, 0, 0))
        attempt("fork", lambda: os.fork() and 0)
        attempt("new session", os.setsid)
        attempt("new group", lambda: os.setpgid(0, 0))
        attempt("signal the group", lambda: os.killpg(os.getpgid(0), 0))
        attempt("a thread of its own", self._thread_runs)
        attempt("read", lambda: len(open(os.path.join(markers, "kept")).read()))
        self._earlier["path"] = os.path.join(markers, "from an earlier thread")
        self._go.set()
        self._thread.join(10)
        out["earlier thread"] = self._earlier["outcome"]
        out["cwd"] = os.getcwd()
        out["cwd entries"] = os.listdir(".")
        out["cwd mode"] = os.stat(".").st_mode & 0o777
        with open("/proc/self/status") as status:
            out["status"] = dict(line.split(":\t", 1) for line in status.read().splitlines()
                                 if line.startswith(("NoNewPrivs", "Seccomp:")))
        out["cpu limit"] = resource.getrlimit(resource.RLIMIT_CPU)[0] != resource.RLIM_INFINITY
        out["address space limit"] = resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY
        return out


    def _call(self, number, *args):
        if self._libc.syscall(number, *[ctypes.c_long(a) for a in args]) == -1:
            code = ctypes.get_errno()
            raise OSError(code, os.strerror(code))
        return 0

    @staticmethod
    def _thread_runs():
        done = []
        worker = threading.Thread(target=lambda: done.append(1))
        worker.start()
        worker.join(10)
        return done


_PTRACE = {"x86_64": 101, "aarch64": 117}
_VM_READV = {"x86_64": 310, "aarch64": 270}


def rebuild_graphs(model):
    capabilities._HELD.add(Smuggler)
    return {"m": Smuggler(model.con)}


class Sleeper:
    """A process the child started before it was confined, as a graph-building function might; its
    number goes to the file NLQ_SLEEPER_PIDFILE names, so the test finds it even when the child
    never answers."""

    def __init__(self):
        self.process = subprocess.Popen(["sleep", "60"])
        with open(os.environ["NLQ_SLEEPER_PIDFILE"], "w") as f:
            f.write(str(self.process.pid))

    def pid(self):
        return self.process.pid


def rebuild_failing(con):
    raise ValueError("the model's tables are not there")


def rebuild_graphs_with_a_sleeper(model):
    capabilities._HELD.add(Sleeper)
    return {"s": Sleeper()}
