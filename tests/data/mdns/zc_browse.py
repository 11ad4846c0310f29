#!/usr/bin/python3
"""Browses _tervin._udp.local. with python3-zeroconf and prints one JSON line
per resolved service: its name, server, port, addresses and TXT keys and
values in the order they were sent."""
import json
import sys
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_tervin._udp.local."


def txt_pairs(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        s = raw[i + 1:i + 1 + n].decode("utf-8", "replace")
        i += 1 + n
        if s:
            k, _, v = s.partition("=")
            out.append([k, v])
    return out


def main():
    zc = Zeroconf()
    seen = set()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added or name in seen:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        seen.add(name)
        print(json.dumps({"name": info.name, "server": info.server, "port": info.port,
                          "addresses": info.parsed_addresses(), "txt": txt_pairs(info.text)}), flush=True)

    ServiceBrowser(zc, TYPE, handlers=[on_change])
    print("browsing", flush=True)
    try:
        time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 20)
    finally:
        zc.close()


main()
