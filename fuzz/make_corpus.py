#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_corpus.py. The /proc seeds come from the sysinfo test
fixtures; the zip seeds are made here, including entries with ".." and absolute names and a
symbolic link.
"""
import io
import json
import os
import pathlib
import stat
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "tests" / "fixtures" / "sysinfo"


def write(target, name, data):
    d = HERE / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def envelope(cmd_type, sub, info, request="req-1"):
    return json.dumps({"cmdType": cmd_type, "subCmdType": sub, "assetCode": "A-0001", "requestId": request,
                       "cmdInfo": info}).encode()


def control():
    # arch byte, outcome bits, the programs' output, NUL, the envelope
    seeds = {
        "pid": (0, 0, b"", envelope("pid", "", {"appId": "7", "appName": "vision"})),
        "bash": (0, 0, b"hello\n", envelope("bash", "", {"cmd": "echo hello"})),
        "bash-win": (1, 2, "\uc548\ub155\r\n".encode("cp949") + b"\xff\r\n", envelope("bash", "", {"cmd": "dir"})),
        "reboot": (0, 2, b"", envelope("bash", "", {"cmd": "reboot"})),
        "config-fix": (0, 0, b"x", envelope("config", "configFix", {"appId": "7", "appName": "vision",
                                                                     "filename": "app.json",
                                                                     "parameter": {"rate": 2.5, "name": "cam"}})),
        "config-get": (0, 1, b"", envelope("config", "get", {"appId": "7", "appName": "vision"})),
        "deploy": (0, 0, b"", envelope("deploy", "appDeploy", {"appId": "7", "appName": "vision", "app": "vision",
                                                                "fileUrl": "http://127.0.0.1/v.zip",
                                                                "fileType": "zip"})),
        "deploy-pinned": (0, 0, b"", envelope("deploy", "appDeploy", {"appId": "7", "appName": "vision",
                                                                       "app": "vision",
                                                                       "fileUrl": "http://127.0.0.1/v.zip",
                                                                       "fileType": "zip", "sha256": "E3B0C442" * 8})),
        "deploy-pinned-number": (0, 0, b"", envelope("deploy", "appDeploy", {"appId": "7", "app": "vision",
                                                                              "fileUrl": "http://127.0.0.1/v.zip",
                                                                              "fileType": "zip", "sha256": 5})),
        "deploy-start": (0, 1, b"", envelope("deploy", "appStart", {"appId": "7", "appName": "vision"})),
        "deploy-stop": (0, 0, b"", envelope("deploy", "appStop", {"appId": "7", "appName": "vision"})),
        "deploy-delete": (1, 0, b"", envelope("deploy", "appDelete", {"appId": "7", "appName": "vision"})),
        "docker-run": (0, 0, b"", envelope("docker", "", {"cmd": "run", "image": "busybox:1.36", "name": "box",
                                                           "options": {"ports": [{"hostPort": 8080,
                                                                                  "containerPort": 80,
                                                                                  "protocol": "tcp"}],
                                                                       "env": {"MODE": "test", "N": 3}}})),
        "docker-rm": (0, 1, b"", envelope("docker", "", {"cmd": "rm", "image": "x", "name": "box",
                                                          "options": {"a": 1}})),
        "systemd": (0, 0, b"active\n", envelope("systemd", "", {"cmd": "restart", "service": "edge-watch"})),
        "unknown": (0, 0, b"", envelope("shell", "", {"cmd": "ls"})),
        "wrong-form": (0, 0, b"", envelope("docker", "", {"cmd": 5, "image": None})),
        "big-number": (0, 0, b"", b'{"cmdType":"bash","cmdInfo":{"cmd":"ls","n":1e400},"requestId":12}'),
    }
    for name, (arch, outcomes, output, env) in seeds.items():
        write("fuzz_control", name, bytes([arch, outcomes]) + output + b"\0" + env)


def json_seeds():
    seeds = {
        "object": '{"b": [1, 2.50, -0, 1e21, 1E-7], "a": {"x": null, "y": true}, "s": "<tag>&\\u2028"}',
        "numbers": "[0, -1, 123456789012345678901234567890, 0.1, 5e-324, 1.7976931348623157e308]",
        "strings": '["\\ud83d\\ude00", "\\u0000", "caf\xc3\xa9", "\\"\\\\\\/\\b\\f\\n\\r\\t"]',
        "record": '{"name": "edge", "count": 3, "on": false, "ratio": 0.25, "rest": [{}]}',
        "nested": "[" * 20 + "]" * 20,
        "scalar": '"text"',
    }
    for name, text in seeds.items():
        write("fuzz_json", name, text.encode("latin-1") if name == "strings" else text)
    write("fuzz_json", "invalid-utf8", b'{"k": "\xff\xfe"}')


def config():
    device = ('{\n\t"assetcode": "A-0001",\n\t"devicetype": "gateway",\n\t"mqtturl": "tls://broker:8883",\n'
              '\t"projectcode": "proj",\n\t"reboot": "completed",\n\t"requestid": "",\n\t"weight": 1.50\n}')
    app = '{\n\t"camera": "usb0",\n\t"rate": 2.0,\n\t"count": 3,\n\t"nested": {"a": [1, 2]}\n}'
    write("fuzz_config", "device", b"\0" + device.encode() + b"\0rebooting\0req-9")
    write("fuzz_config", "device-upper", b"\0" + b'{"REBOOT": "x", "Reboot": 1}' + b"\0completed\0")
    write("fuzz_config", "device-array", b"\0[1, 2]\0rebooting\0r")
    write("fuzz_config", "app", b"\1" + app.encode() + b'\0{"rate": 3, "count": 4.5, "camera": "usb1"}\0app.json')
    write("fuzz_config", "app-bad-name", b"\1" + app.encode() + b'\0{"rate": 1}\0../app.json')
    write("fuzz_config", "app-not-object", b"\1" + b'"text"' + b'\0{"rate": 1}\0cfg.json')


def zips():
    def archive(entries, compression=zipfile.ZIP_STORED):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression) as z:
            for name, data, mode in entries:
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.compress_type = compression
                info.external_attr = mode << 16
                z.writestr(info, data)
        return buf.getvalue()

    reg = stat.S_IFREG
    write("fuzz_unzip", "app", archive([("vision/", b"", stat.S_IFDIR | 0o755),
                                         ("vision/install.sh", b"#!/bin/sh\nexit 0\n", reg | 0o755),
                                         ("vision/app.json", b'{"rate": 2.0}', reg | 0o644)]))
    write("fuzz_unzip", "dotdot", archive([("ok.txt", b"ok", reg | 0o644), ("../escape.txt", b"x", reg | 0o644)]))
    write("fuzz_unzip", "absolute", archive([("/tmp/abs.txt", b"x", reg | 0o644)]))
    write("fuzz_unzip", "backslash", archive([("dir\\..\\..\\win.txt", b"x", reg | 0o644)]))
    write("fuzz_unzip", "symlink", archive([("link", b"..", stat.S_IFLNK | 0o777),
                                             ("link/escape.txt", b"x", reg | 0o644)]))
    write("fuzz_unzip", "setuid", archive([("bin/tool", b"\x7fELF", reg | 0o4755)]))
    write("fuzz_unzip", "file-then-dir", archive([("a", b"file", reg | 0o644), ("a/b", b"x", reg | 0o644)]))
    write("fuzz_unzip", "duplicate", archive([("same.txt", b"1", reg | 0o644), ("same.txt", b"2", reg | 0o644)]))
    # Beyond the target's small limits: bytes (also declared as fewer), entries, depth and path length.
    bomb = archive([("app/zeros", bytes(2 << 20), reg | 0o644)], zipfile.ZIP_DEFLATED)
    write("fuzz_unzip", "bomb", bomb)
    local, central = 22, bomb.index(b"PK\x01\x02") + 24
    small = (100).to_bytes(4, "little")
    write("fuzz_unzip", "declared-small", bomb[:local] + small + bomb[local + 4:central] + small + bomb[central + 4:])
    write("fuzz_unzip", "many", archive([(f"app/{i}", b"", reg | 0o644) for i in range(70)]))
    write("fuzz_unzip", "deep", archive([("app/" + "d/" * 9 + "f", b"x", reg | 0o644)]))
    write("fuzz_unzip", "long", archive([("app/" + "p" * 300, b"x", reg | 0o644)]))


def project():
    seeds = {
        "change": {"ProjectCode": "newproj", "RootCA": "", "PrivateKey": "https://s3.example/k.pem?X-Sig=secret",
                   "Cert": "https://s3.example/c.pem?X-Sig=secret#frag"},
        "leave": {"ProjectCode": "no_project"},
        "traversal": {"ProjectCode": "../../etc", "PrivateKey": "http://h/k", "Cert": "http://h/c"},
        "wildcard": {"projectcode": "a+b#", "cert": 5},
        "control": {"ProjectCode": "P\nQ\u0085\u007f", "PrivateKey": "http://keyuser:KEYPASSWORD@h/k?s=1"},
    }
    for name, request in seeds.items():
        write("fuzz_project", name, json.dumps(request))
    write("fuzz_project", "text-urls", 'not json http://a/b?c=d "ftp://x#y" s3://z?q\tx')


def parsers():
    files = {0: "proc_stat.txt", 1: "meminfo.txt", 2: "net_dev.txt", 3: "mounts.txt", 4: "process_stat.txt",
             6: "serial.txt"}
    for selector, name in files.items():
        text = (FIXTURES / name).read_bytes()
        if selector == 0:  # two samples
            later = text.replace(b"10132153", b"10132900").replace(b"46828483", b"46829000")
            text = text + b"\0" + later
        write("fuzz_parsers", name.replace(".txt", ""), bytes([selector]) + text)
    write("fuzz_parsers", "uptime", b"\5" + b"350735.47 234388.90\n")
    write("fuzz_parsers", "os-release", b"\7" + b'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\n'
          b'VERSION_ID="12"\nbtime 1765800000\n')
    write("fuzz_parsers", "btime-overflow", b"\7" + b"btime 9223372036854776\n")
    write("fuzz_parsers", "interfaces", b"\x08" + b"lo 127.0.0.1/8 ::1/128\neth0 192.168.0.15/24 fe80::1/64\n"
          b"docker0 172.17.0.1/16\nham0 25.1.2.3/8\nwlan0 fe80::2/64\nztt1\n")


if __name__ == "__main__":
    control()
    json_seeds()
    config()
    zips()
    project()
    parsers()
