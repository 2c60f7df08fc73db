"""The network namespaces of one cluster run: made by name, configured with
ip batches, and removed with whatever still runs in them."""

import os
import signal
import subprocess

from common import run


class Namespaces:
    def __init__(self):
        self.names = []

    def add(self, name):
        run(["ip", "netns", "add", name])
        self.names.append(name)

    @staticmethod
    def batch(ns, lines):
        run(["ip", "-n", ns, "-batch", "-"], inp="\n".join(lines) + "\n")

    @staticmethod
    def nft(ns, text):
        run(["ip", "netns", "exec", ns, "nft", "-f", "-"], inp=text)

    def remove_all(self):
        for ns in reversed(self.names):
            # What is left in a namespace of this run was started by it.
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.names = []
