# test_arrays_signals.py: kelmor_arrays and the interpreter around a read: a signal handler that
# raises ends a read that waits or takes long, one that returns lets it go on, and a daemon
# thread that is reading when the interpreter shuts down leaves the process to exit normally.
import os

import pytest

from conftest import SANITIZED, plot_text, run_python

# Daemon threads that read in a loop while the main thread ends the interpreter. CPython 3.12
# and 3.13 end such a thread when it takes the lock back (3.14 on hangs it): whether that
# happens when the read ends or inside the read, when it looks for signals, the process must
# exit with status 0 and write nothing.
DAEMONS = r"""
import sys, threading, time, kelmor_arrays
path, threads, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

def loop():
    while True:
        try:
            kelmor_arrays.read(path, 12)
        except kelmor_arrays.PlotFileError:
            pass

for _ in range(threads):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(pause)
print("exiting", flush=True)
"""


@pytest.fixture
def long_file(tmp_path):
    """A plot file of about 30 MB that takes a read some tens of milliseconds."""
    block = " TIME\n" + "".join(f"{p * 1.5:12.5E}" for p in range(10)) + "\n"
    path = tmp_path / "long.plt"
    path.write_text("10\n" + "".join(f"p{p}\n" for p in range(10)) + block * 240_000)
    return str(path)


@pytest.mark.parametrize("source, threads, pause, runs", [
    ("tiny", 1, 0.1, 12),
    ("long", 3, 0.15, 20),
    # An endless line: every thread is inside its read, looking for signals, at the end.
    ("/dev/zero", 1, 0.25, 6),
], ids=["tiny file", "long file", "endless line"])
def test_daemon_threads_reading_at_exit(tmp_path, long_file, source, threads, pause, runs):
    if source == "tiny":
        source = str(tmp_path / "tiny.plt")
        with open(source, "w") as f:
            f.write("1\nA\nH\n 1.00000E+00\n")
    elif source == "long":
        source = long_file
    script = tmp_path / "daemons.py"
    code = DAEMONS.replace("sys.argv[1], int(sys.argv[2]), float(sys.argv[3])",
                           f"{source!r}, {threads}, {pause}")
    outcomes = set()
    for _ in range(runs):
        result = run_python(code, script=script)
        outcomes.add((result.returncode, result.stdout, result.stderr[-500:]))
    assert outcomes == {(0, b"exiting\n", b"")}


# A read of a FIFO that no writer opens, or that a writer leaves waiting, and a read of an
# endless line, under a signal: each scenario prints what came of it.
SIGNALS = r"""
import faulthandler, os, signal, sys, threading, time, kelmor_arrays
faulthandler.dump_traceback_later(60, exit=True)
fifo, scenario = sys.argv[1], sys.argv[2]

class Alarm(Exception):
    pass

def raise_alarm(signum, frame):
    raise Alarm("from the handler")

calls = []

def write_later(text, delay):
    def write():
        time.sleep(delay)
        with open(fifo, "w") as f:
            f.write(text)
    threading.Thread(target=write, daemon=True).start()

if scenario == "handler raises":
    signal.signal(signal.SIGALRM, raise_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
elif scenario == "Ctrl-C":
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
elif scenario == "handler returns":
    signal.signal(signal.SIGALRM, lambda signum, frame: calls.append(signum))
    signal.setitimer(signal.ITIMER_REAL, 0.1, 0.1)
    write_later("1\nA\nH\n 1.00000E+00\n", 0.5)
elif scenario == "waiting for data":
    # The writer opens the FIFO at once but writes nothing: the read waits in read(), not open().
    signal.signal(signal.SIGALRM, raise_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    def hold_open():
        with open(fifo, "w"):
            time.sleep(5)
    threading.Thread(target=hold_open, daemon=True).start()
elif scenario == "endless line":
    fifo = "/dev/zero"
    signal.signal(signal.SIGALRM, raise_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
start = time.monotonic()
try:
    result = kelmor_arrays.read(fifo, 12)
    outcome = f"read {memoryview(result.values).tolist()}"
except BaseException as exc:
    outcome = f"{type(exc).__name__}: {exc}"
signal.setitimer(signal.ITIMER_REAL, 0)
print(outcome, len(calls) > 0, round(time.monotonic() - start, 2), flush=True)
"""


# The latest times leave room for a loaded machine: before the reader looked for signals, the
# waits ended only when a writer came (never, here) and the endless line after 1 GiB.
@pytest.mark.parametrize("scenario, outcome, earliest, latest", [
    ("handler raises", "Alarm: from the handler", 0.2, 1.0),
    ("Ctrl-C", "KeyboardInterrupt: ", 0.2, 1.0),
    ("handler returns", "read [[1.0]]", 0.5, 5),
    ("waiting for data", "Alarm: from the handler", 0.3, 1.1),
    # Nothing interrupts the reads of an endless line: the reader looks between them.
    ("endless line", "Alarm: from the handler", 0.3, 1.3),
])
def test_signal_handlers_run_while_reading(tmp_path, scenario, outcome, earliest, latest):
    if scenario == "endless line" and SANITIZED:
        pytest.skip("the sanitizer's allocator makes the endless line's gathering slow")
    fifo = tmp_path / "plot.fifo"
    os.mkfifo(fifo)
    code = SIGNALS.replace("sys.argv[1], sys.argv[2]", f"{str(fifo)!r}, {scenario!r}")
    result = run_python(code, script=tmp_path / "signals.py")
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b""
    text, handler_ran, elapsed = result.stdout.decode().rsplit(" ", 2)
    assert text == outcome
    assert handler_ran == str(scenario == "handler returns")
    # The clock starts after the alarm was set: a few milliseconds early is on time.
    assert earliest - 0.05 <= float(elapsed) <= latest


def test_plot_file_of_a_fifo_read_after_a_signal_is_whole(tmp_path):
    # A handler that returns changes nothing read: the whole file, as without the signal.
    fifo = tmp_path / "plot.fifo"
    os.mkfifo(fifo)
    text = plot_text([[f"{s + p / 4:.4E}" for p in range(13)] for s in range(200)])
    code = r"""
import signal, sys, threading, time, kelmor_arrays
fifo, text = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGALRM, lambda *args: None)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
def write():
    time.sleep(0.2)
    with open(fifo, "w") as f:
        for start in range(0, len(text), 1000):
            f.write(text[start:start + 1000])
            f.flush()
            time.sleep(0.002)
threading.Thread(target=write).start()
result = kelmor_arrays.read(fifo, 12)
signal.setitimer(signal.ITIMER_REAL, 0)
print(memoryview(result.values).tolist() == [[s + p / 4 for p in range(13)] for s in range(200)])
""".replace("sys.argv[1], sys.argv[2]", f"{str(fifo)!r}, {text!r}")
    result = run_python(code, script=tmp_path / "whole.py")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"True\n", b"")
