#!/usr/bin/python3
"""Writes the seed corpus of each fuzz target under fuzz/corpus/<target>/.

Text readers get the string literals of their own tests (the inputs the tests already hold to be
interesting); binary readers get messages built here the way the tests build them. Run it again
after a reader's tests change; the output is committed, small, and named by content.
"""
import hashlib
import os
import re
import struct
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
corpus = os.path.join(root, "fuzz", "corpus")
max_seeds = 48
max_seed_size = 4096

# Each text target and the tests whose literals seed it.
literal_sources = {
    "config_ini": ["core/tests/settings/settings_text_test.cpp", "core/tests/settings/settings_file_test.cpp",
                   "core/tests/settings/settings_samples.h"],
    "json_reader": ["core/tests/text/json_reader_test.cpp"],
    "paired_json": ["stream-host/tests/state/paired_clients_test.cpp"],
    "apps_json": ["stream-host/tests/state/app_store_test.cpp"],
    "link_store": ["client-vh/tests/link/link_store_test.cpp"],
    "update_reply": ["client-vh/tests/update/update_check_test.cpp"],
    "rendezvous_lines": ["stream-host/tests/rendezvous/rendezvous_message_test.cpp",
                         "rendezvous-server/tests/caller_lines_test.cpp"],
    "nvhttp_head": ["stream-host/tests/service/nvhttp_format_test.cpp"],
    "rtsp": ["stream-host/tests/session/rtsp_test.cpp", "stream-host/tests/session/stream_description_test.cpp"],
    "ui_request": ["client-vh/tests/web/ui_request_test.cpp"],
}

escape = re.compile(r'\\(x[0-9A-Fa-f]+|[0-7]{1,3}|u[0-9A-Fa-f]{4}|.)', re.S)
simple_escapes = {"n": "\n", "r": "\r", "t": "\t", "0": "\0", "\\": "\\", '"': '"', "'": "'", "v": "\v",
                  "f": "\f", "a": "\a", "b": "\b", "?": "?"}


def unescape(body):
    out = bytearray()
    pos = 0
    for m in escape.finditer(body):
        out += body[pos:m.start()].encode()
        e = m.group(1)
        if e[0] == "x":
            out.append(int(e[1:], 16) & 0xFF)
        elif e[0] in "01234567" and e != "0":
            out.append(int(e, 8) & 0xFF)
        elif e[0] == "u":
            out += chr(int(e[1:], 16)).encode()
        else:
            out += simple_escapes.get(e, e).encode()
        pos = m.end()
    out += body[pos:].encode()
    return bytes(out)


class MissingSource(Exception):
    pass


def source_bytes(path):
    """The file at `path` (from the repository's root); MissingSource names it when it is not there."""
    full = os.path.join(root, path)
    if not os.path.isfile(full):
        raise MissingSource(path)
    with open(full, "rb") as f:
        return f.read()


def literals(path):
    text = source_bytes(path).decode("utf-8")
    found = []
    for m in re.finditer(r'R"\((.*?)\)"', text, re.S):
        found.append(m.group(1).encode())
    text = re.sub(r'R"\((.*?)\)"', "", text, flags=re.S)
    # Adjacent literals join, as the compiler joins them.
    for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"(?:\s*"((?:[^"\\\n]|\\.)*)")*', text):
        parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group(0))
        found.append(b"".join(unescape(p) for p in parts))
    return [f for f in found if 3 <= len(f) <= max_seed_size]


def write(target, seeds):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        # Inputs a fuzz run found (crash-, leak-, timeout-, oom-) stay: they hold mended faults.
        if not name.startswith(("crash-", "leak-", "timeout-", "oom-")):
            os.remove(os.path.join(folder, name))
    unique = list(dict.fromkeys(seeds))[:max_seeds]
    for seed in unique:
        with open(os.path.join(folder, hashlib.sha1(seed).hexdigest()[:16]), "wb") as f:
            f.write(seed)


def lz4_literals(data):
    """One LZ4 block holding `data` as literals only."""
    n = len(data)
    out = bytearray()
    if n < 15:
        out.append(n << 4)
    else:
        out.append(0xF0)
        rest = n - 15
        while rest >= 255:
            out.append(255)
            rest -= 255
        out.append(rest)
    return bytes(out + data)


def lz4_zero_tail(prefix, total):
    """One LZ4 block of `prefix`, then zeros up to `total` bytes: the zeros as one long match."""
    literals = prefix + b"\0"
    match = total - len(literals) - 5 - 4
    out = bytearray([0xF0 | 0x0F])
    rest = len(literals) - 15
    while rest >= 255:
        out.append(255)
        rest -= 255
    out.append(rest)
    out += literals + struct.pack("<H", 1)
    while match >= 255:
        out.append(255)
        match -= 255
    out.append(match)
    return bytes(out) + bytes([5 << 4]) + bytes(5)


def link_message(kind, payload=b"", token=0, sequence=0, correlation=0):
    header = bytearray(33)
    header[0] = kind
    struct.pack_into("<I", header, 5, sequence)
    struct.pack_into("<Q", header, 17, correlation)
    struct.pack_into("<I", header, 25, token)
    struct.pack_into("<I", header, 29, len(payload))
    return bytes(header) + payload


def control_frame(body):
    return struct.pack("<II", 0, len(body)) + body


def record_frame(content, tag):
    return struct.pack("<II", len(content), tag) + content


def device_offer():
    r = bytearray(572)
    struct.pack_into("<HH", r, 33, 0x045E, 0x028E)
    r[37:37 + 9] = b"Microsoft"
    r[101:101 + 10] = b"Controller"
    struct.pack_into("<I", r, 165, 77)
    return bytes(r)


def descriptors():
    device = bytes([18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64]) + struct.pack("<HHH", 0x045E, 0x028E, 0x0114) + bytes([1, 2, 3, 1])
    interface = bytes([9, 4, 0, 0, 2, 0xFF, 0x5D, 0x01, 0])
    ep_in = bytes([7, 5, 0x81, 3, 32, 0, 4])
    ep_out = bytes([7, 5, 0x02, 3, 32, 0, 8])
    body = interface + ep_in + ep_out
    config = bytes([9, 2]) + struct.pack("<H", 9 + len(body)) + bytes([1, 1, 0, 0xA0, 0xFA])
    return device + config + body


def phone_event(kind, tail):
    m = bytearray(link_message(0x50, bytes(8) + bytes([kind, 0, 0, 0, 0, 0, 0, 0]) + tail))
    return bytes(m)


def binary_seeds():
    ping = link_message(0x0C, struct.pack("<I", 7))
    tick = link_message(0x0B)
    haptic = link_message(0x41, bytes(15), token=77)
    completion = link_message(0x0E, struct.pack("<i", 0) + bytes(12) + b"\x01\x02", correlation=0x54524C4B00000001)
    transfer = link_message(0x13, struct.pack("<iI", 0, 2) + bytes(4) + b"\x05\x06", correlation=0x54524C4B00000002)
    clock = link_message(0x43, struct.pack("<QQ", 1_000_000, 2_000_000))
    events = [phone_event(1, struct.pack("<hh", 5, -3)), phone_event(2, b"\x01\x01"),
              phone_event(4, bytes(13)), phone_event(8, struct.pack("<IHBB", 5000, 60, 10, 1)),
              phone_event(10, b"\x01\x00" + struct.pack("<H", 4) + b"hola"), phone_event(11, b"")]
    action = link_message(0x47, struct.pack("<I", 3) + b"play\0")
    offer = record_frame(lz4_literals(device_offer()), 572)
    details = record_frame(lz4_literals(bytes(757)), 757)
    dump_block = lz4_zero_tail(bytes(38) + descriptors(), 65911)
    dump = record_frame(dump_block, 65911)
    frames = [control_frame(m) for m in [ping, tick, haptic, completion, transfer, clock, action] + events]
    seeds = {}
    piece = bytes([16])
    seeds["link_frames"] = [piece + f for f in frames] + [piece + offer, piece + details, bytes([0]) + dump,
                                                         bytes([3]) + b"".join(frames),
                                                         piece + struct.pack("<II", 0, 0x1000001)]
    seeds["server_records"] = [lz4_literals(device_offer()), lz4_literals(bytes(757)),
                               dump_block]
    seeds["descriptors"] = [descriptors(), descriptors()[:18], descriptors() + bytes([4, 0x24, 1, 2])]
    seeds["noise_link"] = [b"\x00" + bytes(48), b"\x00" + bytes(96)] + [
        b"\x01" + bytes([1]) + struct.pack("<H", len(control_frame(m))) + control_frame(m) for m in (ping, tick, action)]

    def cmd_submit(seqnum, direction, ep, length, setup=bytes(8)):
        return struct.pack(">IIIII", 1, seqnum, 0x00010002, direction, ep) + struct.pack(">IiIII", 0, length, 0, 0, 0) + setup
    busid = b"1-1".ljust(32, b"\0")
    seeds["usbip_requests"] = [busid + cmd_submit(1, 1, 0, 18, bytes([0x80, 6, 0, 1, 0, 0, 18, 0])),
                               busid + cmd_submit(2, 0, 2, 4) + b"\x01\x02\x03\x04",
                               busid + struct.pack(">IIIII", 2, 3, 0x00010002, 0, 0) + struct.pack(">I", 2) + bytes(24)]

    def enet(commands, peer=0x0FFF):
        return struct.pack(">HH", peer | 0x8000, 0x0102) + b"".join(commands)

    def framed(datagram, kind=0):
        return bytes([kind]) + struct.pack("<H", len(datagram)) + datagram
    connect = bytes([0x82, 0xFF]) + struct.pack(">HH", 1, 7) + b"\xFF\xFF" + struct.pack(
        ">IIIIIIIIII", 1400, 32768, 4, 0, 0, 5000, 2, 2, 0xC0FFEE, 0x1235)
    ack = bytes([0x01, 0xFF]) + struct.pack(">HHH", 0, 1, 0)
    input_message = struct.pack("<HH", 0x0206, 12) + struct.pack(">I", 8) + struct.pack("<I", 7) + b"\x00\x01\x02\x03"

    def reliable(seq, data, channel=0):
        return bytes([0x86, channel]) + struct.pack(">HH", seq, len(data)) + data
    seeds["enet_datagrams"] = [b"\x00" + framed(enet([connect])),
                               b"\x01" + framed(enet([connect])) + framed(enet([ack, reliable(1, input_message)], 0)),
                               b"\x00" + framed(enet([connect])) + framed(enet([bytes([0x04, 0xFF, 0, 1])], 0), 0x40)]
    seeds["control_frames"] = [b"\x00" + bytes([0, len(input_message)]) + input_message,
                               b"\x01" + bytes([3, len(input_message)]) + input_message,
                               b"\x0b" + bytes([3, 4]) + struct.pack("<HH", 0x0302, 0)]
    # Tag bodies: a version byte, then frames (v2.3: 4-byte id, big-endian size, 2 flag bytes).

    def frame23(frame_id, data):
        return frame_id + struct.pack(">I", len(data)) + b"\0\0" + data
    apic = b"\0image/png\0\x03\0" + b"\x89PNG\r\n\x1a\n"
    seeds["id3_tags"] = [b"\x03" + frame23(b"TIT2", b"\x00Song") + frame23(b"TPE1", b"\x01\xff\xfeA\x00"),
                         b"\x04" + frame23(b"TIT2", b"\x03T\xc3\xadtulo") + frame23(b"APIC", apic),
                         b"\x02" + b"TT2" + b"\x00\x00\x05" + b"\x00Song"]
    seeds["pairing_inputs"] = [b"\x02" + b"00" * 16, b"\x03" + b"AB" * 32, b"\x04" + b"01" * 17,
                               b"\x01-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                               b"\x00" + b"-----BEGIN CERTIFICATE-----\n".hex().encode()]
    return seeds


# Text targets seeded from the literals of their tests that look like the file, plus the files
# those tests write and damaged copies of them.
filtered_sources = {
    "display_witness": (["stream-host/tests/display/display_queries_test.cpp",
                         "stream-host/tests/display/display_session_test.cpp"],
                        lambda f: b"display=" in f or b"hdr" in f and b"=" in f),
    "audio_witness": (["stream-audio/tests/audio_endpoints_test.cpp",
                       "stream-host/tests/session/sound_routing_test.cpp"],
                      lambda f: b"sink=" in f or b"prev=" in f),
}


def damaged(seeds):
    """Each seed cut in half, and with its line ends and a byte changed, as a disk or a killed
    writer may leave it."""
    out = []
    for seed in seeds:
        out += [seed[:len(seed) // 2], seed.replace(b"\n", b"\r\n"), seed[:-1] + b"\xff"]
    return out


def display_witness_seeds():
    found = []
    for source in filtered_sources["display_witness"][0]:
        found += [f for f in literals(source) if filtered_sources["display_witness"][1](f)]
    written = [b"display=\\\\.\\DISPLAY2\nprimary=\\\\.\\DISPLAY1\nparked=DELL U2720Q|1920|1080|60|0|0\n"
               b"parked=LG 27GL850|0|0|0|1920|0\n",
               b"display=\\\\.\\DISPLAY3\nparked=DELL|2560|1440|144|-2560|-300\n",
               b"hdr=\\\\.\\DISPLAY1\n", b"hdr_off=\\\\.\\DISPLAY2\n",
               b"display=V\nparked=DELL|4294967295|1080|60|2147483647|-2147483648\n",
               b"display=\xc2\xa0V\xe3\x80\x80\nprimary= \nparked= |1|1|1|+0|-0\n"]
    return written + found + damaged(written)


def audio_witness_seeds():
    found = []
    for source in filtered_sources["audio_witness"][0]:
        found += [f for f in literals(source) if filtered_sources["audio_witness"][1](f)]
    written = [b"sink=steam\nprev=speakers\n",
               b"sink=alsa_output.pci-0000_00_1f.3.analog-stereo\nprev=Steam Streaming Speakers\n"]
    return written + found + damaged(written)


def vdd_settings_seeds():
    texts = [source_bytes("testkit/displays/pantalla-virtual/vdd_settings.xml")]
    for source in ["stream-host/tests/state/virtual_display_file_test.cpp",
                   "stream-host/tests/service/nvhttp_router_routes_test.cpp",
                   "stream-host/tests/service/nvhttp_router_serverinfo_test.cpp",
                   "stream-host/tests/display/display_session_test.cpp"]:
        texts += [f for f in literals(source) if b"<" in f and (b"resolution" in f or b"width" in f)]
    texts += damaged(texts[:3])
    records = [b"", b"2560x1600\n", b"2560x1600\n1920x1200\n800x600\n2560x1600\n", b"x\n99999999999x1\n1x\r\n"]
    sizes = [(2560, 1600), (1920, 1080), (7680, 4320), (639, 480)]
    seeds = []
    for i, text in enumerate(texts):
        width, height = sizes[i % len(sizes)]
        record = records[i % len(records)]
        seeds.append(struct.pack("<HHB", width, height, len(record)) + record + text)
    return seeds


def emulated_displays_seeds():
    """State files as seed_emulated_displays writes them for the tests' PCs, a journal, and damaged
    copies."""
    import json

    def mode(w, h, r, bits=32):
        return [w, h, r, bits]

    def device(n, current, modes, attached=True, primary=False, x=0, y=0, **extra):
        d = {"device": "\\\\.\\DISPLAY%d" % n, "device_string": "Adaptador de pantalla", "attached": attached,
             "primary": primary, "x": x, "y": y, "current": current, "registry": current, "modes": modes,
             "flap_refresh": [], "flap_reads": 0, "from_virtual_driver": False}
        d.update(extra)
        return d

    def target(i, name, hdr=(True, False, False, 1000)):
        return {"id": i, "friendly_name": name, "hdr": {"supported": hdr[0], "enabled": hdr[1], "forced_off": hdr[2],
                                                       "sdr_white_level": hdr[3]}}

    def driver(enabled=False, shown=False, **extra):
        d = {"registered": True, "instance_id": "ROOT\\DISPLAY\\0000", "hardware_id": "Root\\MttVDD", "driver": True,
             "enabled": enabled, "shown": shown, "change_at_ms": 0, "delay_ms": 200, "shows_attached": True,
             "friendly_name": "VDD by MTT", "device_string": "Virtual Display Driver"}
        d.update(extra)
        return d
    tasks = [{"name": "Larkspool\\%s" % n, "command": "pnputil.exe /%s-device /deviceid Root\\MttVDD" % v,
              "run_level": "highest", "account": "PC\\usuario"}
             for n, v in (("EncenderPantallaVirtual", "enable"), ("ApagarPantallaVirtual", "disable"),
                          ("RecargarPantallaVirtual", "restart"))]
    hd = mode(1920, 1080, 60)
    demo = {"devices": [device(1, hd, [mode(1280, 720, 60), hd, mode(1920, 1080, 144)], primary=True)],
            "targets": [target(1, "Monitor genérico")], "paths": [{"source": "\\\\.\\DISPLAY1", "target_id": 1,
                                                                   "active": True, "saved": True}],
            "tasks": tasks, "other_display_devices": [], "virtual_driver": driver(),
            "faults": {"refuse": {}, "hdr_resets_mode": False, "no_admin_rights": False}, "journal_seq": 0}
    two = json.loads(json.dumps(demo))
    two["devices"].append(device(2, mode(2560, 1440, 60), [mode(2560, 1440, 60), hd], x=1920,
                                 flap_refresh=[60, 59], staged={"detach": False, "to_registry": False, "primary": True,
                                                                "write_registry": True, "mode": hd, "x": 0, "y": 0}))
    two["targets"].append(target(2, "LG", (True, True, False, 2000)))
    two["paths"].append({"source": "\\\\.\\DISPLAY2", "target_id": 2, "active": True, "saved": False})
    two["faults"]["refuse"] = {"set_display_config": [0, 31], "change_display_settings": [-1]}
    two["clock_ms"] = 5000
    pending = json.loads(json.dumps(demo))
    pending["virtual_driver"] = driver(enabled=True, change_at_ms=100)
    pending["clock_ms"] = 1000
    shown = json.loads(json.dumps(demo))
    shown["virtual_driver"] = driver(enabled=True, shown=True)
    shown["devices"].append(device(2, hd, [hd], x=1920, from_virtual_driver=True))
    shown["targets"].append(target(2, "VDD by MTT", (True, False, False, 1000)))
    shown["paths"].append({"source": "\\\\.\\DISPLAY2", "target_id": 2, "active": True, "saved": True})
    states = [json.dumps(s, indent=1, ensure_ascii=False).encode() for s in (demo, two, pending, shown)]
    journal = "\n".join(json.dumps({"seq": i, "change": c, "witness": w, "run_once": r}, ensure_ascii=False) for i, (c, w, r) in
                         enumerate([("principal pasa a \\\\.\\DISPLAY1", [], []),
                                    ("pantalla virtual aparece: \\\\.\\DISPLAY2", ["display-attached.txt"],
                                     ["LarkspoolDevolverPantallas"])], 1)).encode() + b"\n{\"seq\": 3, \"cha"
    return states + [journal] + damaged(states)


def main():
    # Every seed is made before any folder is written: a source that moved leaves the corpus as it was.
    try:
        seeds = {"display_witness": display_witness_seeds(), "audio_witness": audio_witness_seeds(),
                 "vdd_settings": vdd_settings_seeds(), "emulated_displays": emulated_displays_seeds()}
        for target, sources in literal_sources.items():
            seeds[target] = [seed for source in sources for seed in literals(source)]
    except MissingSource as missing:
        print(f"make_seeds: {missing} is missing; point the seeds at the file that holds those literals now",
              file=sys.stderr)
        return 1
    seeds.update(binary_seeds())
    for target, found in seeds.items():
        write(target, found)
    return 0


if __name__ == "__main__":
    sys.exit(main())
