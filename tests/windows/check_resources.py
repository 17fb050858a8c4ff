#!/usr/bin/env python3
"""Checks the program-file resources (icon, version, manifest) in a built pl-helpdock.exe.

Usage: check_resources.py <path-to-exe>
Prints one line per failure and exits 1, or exits 0 when everything matches.
Needs wrestool (icoutils) on PATH.
"""
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_GROUP_ID = 32512
ICON_SIZES = [32, 16, 24, 48, 64, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
VERSION_STRINGS = {
    "CompanyName": "Pelloran",
    "FileDescription": "Pelloran Remote Support",
    "FileVersion": "0.1.0",
    "ProductName": "Pelloran Remote Support",
    "ProductVersion": "0.1.0",
}
ASM_NS = "{urn:schemas-microsoft-com:asm.v1}"
COMMON_CONTROLS = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}
# Anything that would change elevation, DPI or OS-compat behaviour.
FORBIDDEN_MANIFEST_ELEMENTS = {
    "trustInfo", "security", "requestedPrivileges", "requestedExecutionLevel",
    "application", "windowsSettings", "dpiAware", "dpiAwareness", "compatibility",
}

failures = []


def fail(message):
    failures.append(message)


def listing(exe, rtype):
    """Names of the resources of one type, one per (name, language) pair."""
    out = subprocess.run(["wrestool", "-l", f"--type={rtype}", exe],
                         capture_output=True, text=True).stdout
    return re.findall(r"--name=(\S+)", out)


def extract(exe, rtype, name):
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={rtype}", f"--name={name}", exe],
                          capture_output=True).stdout


def check_icons(exe):
    groups = listing(exe, RT_GROUP_ICON)
    if groups != [str(ICON_GROUP_ID)]:
        fail(f"icon groups: expected only {ICON_GROUP_ID}, found {groups}")
    data = extract(exe, RT_GROUP_ICON, ICON_GROUP_ID)
    if len(data) < 6:
        fail(f"icon group {ICON_GROUP_ID}: missing or truncated")
        return
    reserved, kind, count = struct.unpack_from("<HHH", data)
    if (reserved, kind) != (0, 1) or len(data) != 6 + 14 * count:
        fail(f"icon group: bad header or length (reserved={reserved} type={kind} count={count} len={len(data)})")
        return
    if count != len(ICON_SIZES):
        fail(f"icon group: expected {len(ICON_SIZES)} images, found {count}")
    for i in range(count):
        width, height, _colors, _res, _planes, bpp, size, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        width, height = width or 256, height or 256  # 256 is stored as 0
        want = ICON_SIZES[i] if i < len(ICON_SIZES) else None
        where = f"icon entry {i} (id {icon_id})"
        if (width, height) != (want, want):
            fail(f"{where}: size {width}x{height}, expected {want}x{want}")
        if bpp != 32:
            fail(f"{where}: {bpp} bpp, expected 32")
        image = extract(exe, RT_ICON, icon_id)
        if len(image) != size:
            fail(f"{where}: group says {size} bytes, RT_ICON holds {len(image)}")
        if not image.startswith(PNG_SIGNATURE) or image[12:16] != b"IHDR":
            fail(f"{where}: not PNG-encoded")
            continue
        png_w, png_h = struct.unpack_from(">II", image, 16)
        if (png_w, png_h) != (width, height):
            fail(f"{where}: PNG is {png_w}x{png_h}, group entry says {width}x{height}")


def align4(n):
    return (n + 3) & ~3


def parse_node(data, pos):
    """One VS_VERSIONINFO-style node: (key, wType, value bytes, children, end)."""
    length, value_len, value_type = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_end = pos + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos + 6:key_end].decode("utf-16-le")
    value_start = align4(key_end + 2)
    # Text lengths count UTF-16 units, binary ones bytes.
    value_bytes = value_len * 2 if value_type == 1 else value_len
    value = data[value_start:min(value_start + value_bytes, end)]
    children = []
    child = align4(value_start + value_bytes)
    while child + 6 <= end:
        node = parse_node(data, child)
        children.append(node)
        child = align4(node[4])
    return key, value_type, value, children, end


def text(value):
    return value.decode("utf-16-le").split("\0", 1)[0]


def check_version(exe):
    names = listing(exe, RT_VERSION)
    if len(names) != 1:
        fail(f"version resources: expected one, found {names}")
    data = extract(exe, RT_VERSION, names[0] if names else 1)
    if len(data) < 6:
        fail("version resource: missing")
        return
    try:
        key, _, fixed, children, _ = parse_node(data, 0)
    except (struct.error, UnicodeDecodeError, IndexError) as e:
        fail(f"version resource: malformed ({e})")
        return
    if key != "VS_VERSION_INFO":
        fail(f"version resource: root key {key!r}")
    if len(fixed) != 52:
        fail(f"VS_FIXEDFILEINFO: {len(fixed)} bytes, expected 52")
        return
    (signature, _struc, file_ms, file_ls, prod_ms, prod_ls, _mask, flags, file_os,
     file_type, _subtype, _date_ms, _date_ls) = struct.unpack("<13I", fixed)
    if signature != 0xFEEF04BD:
        fail(f"VS_FIXEDFILEINFO: signature {signature:#x}")
    for what, ms, ls in (("file", file_ms, file_ls), ("product", prod_ms, prod_ls)):
        got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        if got != (0, 1, 0, 0):
            fail(f"VS_FIXEDFILEINFO: {what} version {'.'.join(map(str, got))}, expected 0.1.0.0")
    if file_type != 1:
        fail(f"VS_FIXEDFILEINFO: fileType {file_type}, expected 1 (VFT_APP)")
    if file_os != 0x00040004:
        fail(f"VS_FIXEDFILEINFO: fileOS {file_os:#010x}, expected 0x00040004")
    if flags != 0:
        fail(f"VS_FIXEDFILEINFO: fileFlags {flags:#x}, expected 0")

    by_key = {}
    for child in children:
        by_key.setdefault(child[0], []).append(child)
    if sorted(by_key) != ["StringFileInfo", "VarFileInfo"] or any(len(v) != 1 for v in by_key.values()):
        fail(f"version resource: children {[c[0] for c in children]}, expected StringFileInfo and VarFileInfo")

    for sfi in by_key.get("StringFileInfo", [])[:1]:
        tables = [t[0] for t in sfi[3]]
        if tables != ["000004b0"]:
            fail(f"StringFileInfo: tables {tables}, expected ['000004b0']")
        for table in sfi[3]:
            strings = {}
            for entry in table[3]:
                if entry[0] in strings:
                    fail(f"string table {table[0]}: {entry[0]} appears twice")
                strings[entry[0]] = text(entry[2])
            for name in sorted(strings.keys() | VERSION_STRINGS.keys()):
                got, want = strings.get(name), VERSION_STRINGS.get(name)
                if got != want:
                    fail(f"string table {table[0]}: {name} is {got!r}, expected {want!r}")

    for vfi in by_key.get("VarFileInfo", [])[:1]:
        vars_ = [(v[0], v[2]) for v in vfi[3]]
        if vars_ != [("Translation", struct.pack("<HH", 0x0000, 0x04B0))]:
            shown = [f"{k} " + " ".join(f"{w:#06x}" for w in struct.unpack(f"<{len(v) // 2}H", v[:len(v) // 2 * 2]))
                     for k, v in vars_]
            fail(f"VarFileInfo: {shown}, expected Translation 0x0000 0x04b0")


def check_manifest(exe):
    names = listing(exe, RT_MANIFEST)
    if names != ["1"]:
        fail(f"manifests: expected only id 1, found {names}")
    data = extract(exe, RT_MANIFEST, 1)
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        fail(f"manifest: not well-formed XML ({e})")
        return
    if root.tag != ASM_NS + "assembly":
        fail(f"manifest: root element {root.tag}")
    for element in root.iter():
        local = element.tag.rsplit("}", 1)[-1]
        if local in FORBIDDEN_MANIFEST_ELEMENTS:
            fail(f"manifest: unexpected <{local}>")
    dependents = list(root.iter(ASM_NS + "dependentAssembly"))
    if len(dependents) != 1:
        fail(f"manifest: {len(dependents)} dependentAssembly elements, expected 1")
        return
    identities = dependents[0].findall(ASM_NS + "assemblyIdentity")
    if len(identities) != 1 or identities[0].attrib != COMMON_CONTROLS:
        fail(f"manifest: dependency {[i.attrib for i in identities]}, expected {COMMON_CONTROLS}")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    exe = sys.argv[1]
    try:
        with open(exe, "rb") as f:
            if f.read(2) != b"MZ":
                print(f"{exe}: not a PE file")
                return 1
    except OSError as e:
        print(f"{exe}: {e}")
        return 1
    check_icons(exe)
    check_version(exe)
    check_manifest(exe)
    for message in failures:
        print(message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
