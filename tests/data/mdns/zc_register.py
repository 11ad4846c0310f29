#!/usr/bin/python3
"""Registers one _tervin._udp.local. service with python3-zeroconf.
Arguments: instance, address, port, then TXT "key=value" entries in order.
Withdraws it (goodbye) on SIGTERM."""
import signal
import socket
import sys
import threading

from zeroconf import ServiceInfo, Zeroconf

TYPE = "_tervin._udp.local."


def main():
    instance, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    props = {}
    for entry in sys.argv[4:]:
        k, _, v = entry.partition("=")
        props[k] = v
    info = ServiceInfo(TYPE, f"{instance}.{TYPE}", addresses=[socket.inet_aton(address)], port=port,
                       properties=props, server=f"{instance}.local.")
    zc = Zeroconf()
    zc.register_service(info)
    print("registered", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait(60)
    zc.unregister_service(info)
    zc.close()
    print("unregistered", flush=True)


main()
