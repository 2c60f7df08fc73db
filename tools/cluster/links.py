"""The links of a cluster: one bridge in the hub namespace, a veth pair from
it to the controller and to every host (10.77.0.<i+1>/16, static
neighbours), and the topology that says which hosts connect to which."""

from common import CTL_IP, NFT_TABLE, run
from host import Host


class Topology:
    """Which hosts a host connects to (--connect) in a mesh, a star or a ring."""

    def __init__(self, kind, n):
        self.kind, self.n = kind, n

    def __str__(self):
        return self.kind

    def targets_of(self, i):
        if self.kind == "star":
            return [0] if i > 0 else []
        if self.kind == "ring":
            t = [i - 1] if i > 0 else []
            if i == self.n - 1 and self.n > 2:
                t.append(0)
            return t
        return list(range(i))

    def neighbours(self, i):
        """Hosts that host i is linked to in the topology."""
        return sorted({j for j in range(self.n) if j != i and (j in self.targets_of(i) or i in self.targets_of(j))})


class Links:
    def __init__(self, namespaces, tag):
        self.ns = namespaces
        self.hub = tag + "-hub"
        self.ctl = tag + "-ctl"
        self.tag = tag

    @staticmethod
    def mac(i):
        return "02:77:00:00:%02x:%02x" % (i >> 8, i & 0xFF)

    def _attach(self, ns, ifname, ip, mac, hub_if):
        run(["ip", "-n", self.hub, "link", "add", hub_if, "type", "veth", "peer", "name", ifname, "netns", ns])
        self.ns.batch(self.hub, ["link set %s master br0 up" % hub_if])
        self.ns.batch(ns, ["link set lo up", "link set %s address %s" % (ifname, mac),
                           "addr add %s/16 dev %s" % (ip, ifname), "link set %s up" % ifname])

    def build(self, n, host_dir):
        """The hub, the controller and n hosts, each host in a namespace of its
        own with the fault table loaded; returns the hosts."""
        self.ns.add(self.hub)
        self.ns.batch(self.hub, ["link set lo up", "link add br0 type bridge", "link set br0 up"])
        self.ns.add(self.ctl)
        self._attach(self.ctl, "eth0", CTL_IP, self.mac(0xFFFF), "vctl")
        hosts = []
        for i in range(n):
            ns = "%s-h%d" % (self.tag, i)
            self.ns.add(ns)
            ip = "10.77.%d.%d" % ((i + 1) >> 8, (i + 1) & 0xFF)
            self._attach(ns, "eth0", ip, self.mac(i + 1), "v%d" % i)
            hosts.append(Host(i, ns, ip, host_dir(i)))
            self.ns.nft(ns, NFT_TABLE)
        # Static neighbours: no ARP storms when many hosts start at once or
        # links are slow.
        every = [(CTL_IP, self.mac(0xFFFF))] + [(h.ip, self.mac(h.index + 1)) for h in hosts]
        for ns in [self.ctl] + [h.ns for h in hosts]:
            self.ns.batch(ns, ["neigh replace %s lladdr %s dev eth0 nud permanent" % e for e in every])
        return hosts
