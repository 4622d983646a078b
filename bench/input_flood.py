#!/usr/bin/env python3
"""wrenshell's memory while typed input outruns the server.

A server that welcomes the client and then reads nothing; standard input gets
MIB mebibytes of lines as fast as wrenshell takes them. Prints, each SECONDS
(and at the end), how much input wrenshell took and its peak resident size
(VmHWM from /proc), so a bound on what waits shows as input that stops being
taken and a peak that stops growing.

  bench/input_flood.py WRENSHELL [msg|channel] [MIB] [SECONDS]

  msg      "/msg x <text>": each line a direct write the server never reads
  channel  "/privmsg #c :<text>": each line through the rate-limited queue
"""
import os
import socket
import subprocess
import sys
import threading
import time


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def main():
    wrenshell = sys.argv[1]
    scenario = sys.argv[2] if len(sys.argv) > 2 else "msg"
    total = (int(sys.argv[3]) if len(sys.argv) > 3 else 124) << 20
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]

    def serve():
        conn, _ = listener.accept()
        conn.sendall(b":irc.test 001 bench :Welcome\r\n:irc.test 422 bench :No MOTD\r\n")
        # Reads nothing from here on, and keeps the connection open.
        while True:
            time.sleep(3600)

    threading.Thread(target=serve, daemon=True).start()
    proc = subprocess.Popen([wrenshell, "-server", f"127.0.0.1:{port}", "-nick", "bench"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = "y" * 200
    line = (f"/msg x {text}\n" if scenario == "msg" else f"/privmsg #c :{text}\n").encode()
    chunk = line * ((1 << 16) // len(line))
    taken = [0]

    def feed():
        try:
            while taken[0] < total:
                proc.stdin.write(chunk)
                proc.stdin.flush()
                taken[0] += len(chunk)
        except (BrokenPipeError, ValueError):
            pass

    threading.Thread(target=feed, daemon=True).start()
    start = time.monotonic()
    step = max(1.0, seconds / 10)
    next_report = step
    while time.monotonic() - start < seconds and proc.poll() is None:
        time.sleep(0.1)
        if time.monotonic() - start >= next_report:
            next_report += step
            print(f"{time.monotonic() - start:6.1f} s  input taken {taken[0] / 2**20:8.1f} MiB  "
                  f"peak RSS {status_kib(proc.pid, 'VmHWM:') / 1024:8.1f} MiB", flush=True)
    print(f"{scenario}: input taken {taken[0] / 2**20:.1f} MiB of {total / 2**20:.0f}, "
          f"peak RSS {status_kib(proc.pid, 'VmHWM:') / 1024:.1f} MiB after {time.monotonic() - start:.1f} s")
    proc.kill()
    proc.wait()
    os._exit(0)


if __name__ == "__main__":
    main()
